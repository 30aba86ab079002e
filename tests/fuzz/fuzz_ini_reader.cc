// The INI reader over arbitrary file bytes: never crashes, and every value it
// gives back is at most 255 bytes with neither a line feed nor a zero byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "common/ini_file.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void CheckValue(const trova::IniText& ini, const std::string& section, const std::string& key) {
  auto value = ini.Find(section, key);
  if (!value) return;
  FUZZ_CHECK(value->size() <= trova::kMaxIniValueLength);
  FUZZ_CHECK(value->find('\n') == std::string::npos);
  FUZZ_CHECK(value->find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Names to look for come from the input too, then the file's bytes.
  const std::string section = in.ConsumeRandomLengthString(32);
  const std::string key = in.ConsumeRandomLengthString(32);
  const trova::IniText ini(in.ConsumeRemainingBytesAsString());
  static const char* const kNames[][2] = {
      {"activedirectory", "host"},  {"activedirectory", "pwd"},
      {"activedirectory", "group"}, {"hsm", "usr"},
      {"hsm", "removeusers"},       {"deployment", "passwordkey"},
  };
  for (const auto& n : kNames) CheckValue(ini, n[0], n[1]);
  CheckValue(ini, section, key);
  return 0;
}
