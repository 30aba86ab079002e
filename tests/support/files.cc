#include "tests/support/files.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/ini_file.h"
#include "common/trusted_file.h"
#include "tests/support/files_platform.h"

namespace trova::testkit {

std::string ScratchRoot() {
  // CA files that tests write must pass the programs' own trust check, so
  // their folders may not sit below one that others can write (a checkout
  // below /tmp, say); then a folder of the system serves.
  static const std::string root = [] {
    const std::string preferred = TROVA_TEST_SCRATCH_DIR;
    const std::string parent = std::filesystem::path(preferred).parent_path().string();
    return CheckTrustedFolder(parent).ok() ? preferred : files_platform::FallbackScratchRoot();
  }();
  files_platform::MakeSharedFolder(root);
  return root;
}

TempDir::TempDir() : path_(files_platform::MakeUniqueFolder(ScratchRoot() + "/trova-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, so removal works.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteBytes(const std::string& path, const std::string& bytes, unsigned mode) {
  files_platform::WriteWithMode(path, bytes, mode);
}

std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  files_platform::SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() {
  files_platform::SetEnv(name_, old_);
}

std::string IniValue(const std::string& path, std::string_view section, std::string_view key) {
  std::string value;
  const Status read = ReadIniValue(path, section, key, &value);
  if (read.ok() || read.errorNumber() == ENOENT) return value;
  return "<ilegível: " + read.ToString() + ">";
}

}  // namespace trova::testkit
