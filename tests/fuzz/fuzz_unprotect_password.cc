// Password protection over arbitrary stored values and passwords: reading
// never crashes and never gives more than 31 bytes or a zero byte; case does
// not matter; protecting then unprotecting gives the password back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "common/credential.h"
#include "common/text.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  trova::PasswordKey key{};
  for (auto& b : key) b = in.ConsumeIntegral<uint8_t>();
  const std::string plain = in.ConsumeRandomLengthString(40);
  const std::string stored = in.ConsumeRemainingBytesAsString();

  const std::string read = trova::UnprotectPassword(stored, key);
  FUZZ_CHECK(read.size() <= trova::kMaxPlainPasswordLength);
  FUZZ_CHECK(read.find('\0') == std::string::npos);
  const std::string text = stored.substr(0, stored.find('\0'));
  if (text.size() > trova::kMaxStoredPasswordLength) FUZZ_CHECK(read.empty());
  FUZZ_CHECK(read.size() <= text.size() / 2);
  FUZZ_CHECK(trova::HexDecodePairs(text).size() == (text.size() + 1) / 2);
  FUZZ_CHECK(trova::UnprotectPassword(trova::AsciiLower(stored), key) == read);

  const std::string p = plain.substr(0, plain.find('\0'));
  if (p.size() <= trova::kMaxPlainPasswordLength) {
    const std::string protectedForm = trova::ProtectPassword(p, key);
    FUZZ_CHECK(protectedForm.size() == 2 * p.size());
    FUZZ_CHECK(protectedForm.find_first_not_of("0123456789ABCDEF") == std::string::npos);
    FUZZ_CHECK(trova::UnprotectPassword(protectedForm, key) == p);
  }
  return 0;
}
