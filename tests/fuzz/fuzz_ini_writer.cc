// The INI writer over arbitrary existing files: a write either is refused and
// leaves the file alone, or reads back exactly as the same write into an empty
// file would, and leaves every other probed value as it was.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/atomic_file.h"
#include "common/ini_file.h"
#include "common/text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// One private folder per fuzzing process, removed at exit.
struct Scratch {
  Scratch() {
    // Each write flushes to disk: prefer a memory file system for speed.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp ? tmp : "/tmp";
    if ((tmp == nullptr || !*tmp) && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string tmpl = base + "/trova-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    folder = tmpl;
    file = folder + "/trovasync.ini";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::string folder, file;
};

// Names are matched without their surrounding blanks.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void Put(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  FuzzedDataProvider in(data, size);
  const std::string section = in.ConsumeRandomLengthString(24);
  const std::string key = in.ConsumeRandomLengthString(24);
  const std::string value = in.ConsumeRandomLengthString(300);
  const std::string before = in.ConsumeRemainingBytesAsString();
  Put(scratch.file, before);

  static const char* const kProbes[][2] = {
      {"activedirectory", "host"},
      {"activedirectory", "usr"},
      {"hsm", "host"},
      {"hsm", "pwd"},
      {"s", "k"},
      {"S", "K2"},
  };
  const trova::IniText old(before);
  const bool stored = trova::WriteIniValue(scratch.file, section, key, value).ok();
  std::string after;
  FUZZ_CHECK(trova::ReadWholeFile(scratch.file, &after).ok());
  if (!stored) {
    FUZZ_CHECK(after == before);
    return 0;
  }
  const trova::IniText now(after);
  // Reads back as the same write into an empty file would.
  const trova::IniText fresh("[" + section + "]\r\n" + key + "=" + value + "\r\n");
  FUZZ_CHECK(now.Find(section, key) == fresh.Find(section, key));
  FUZZ_CHECK(now.Find(section, key).has_value());
  for (const auto& p : kProbes) {
    if (trova::AsciiEqualsIgnoreCase(p[0], Trim(section)) &&
        trova::AsciiEqualsIgnoreCase(p[1], Trim(key))) {
      continue;
    }
    FUZZ_CHECK(now.Find(p[0], p[1]) == old.Find(p[0], p[1]));
  }
  return 0;
}
