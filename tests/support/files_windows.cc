#include <sys/stat.h>
#include <windows.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "common/windows_util.h"
#include "tests/support/files.h"
#include "tests/support/files_platform.h"

namespace trova::testkit {
namespace files_platform {

// The build tree of a Windows test run is reached through wine's drive
// mapping and has no better place to fall back to.
std::string FallbackScratchRoot() {
  return TROVA_TEST_SCRATCH_DIR;
}

void MakeSharedFolder(const std::string& path) {
  if (!CreateDirectoryW(win::WideFromNarrow(path).c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    throw std::runtime_error("CreateDirectory " + path + ": " + std::to_string(GetLastError()));
  }
}

std::string MakeUniqueFolder(const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path =
        prefix + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random() % 1000000);
    if (CreateDirectoryW(win::WideFromNarrow(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("CreateDirectory " + prefix + ": " + std::to_string(GetLastError()));
}

bool SetMode(const std::string& path, unsigned mode) {
  return _wchmod(win::WideFromNarrow(path).c_str(),
                 (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD) == 0;
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // _putenv_s changes the C library's copy and the process's block alike;
  // an empty value removes the variable.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace files_platform

unsigned ModeOf(const std::string& path) {
  struct _stat st {};
  if (_wstat(win::WideFromNarrow(path).c_str(), &st) != 0) return 0xFFFFFFFF;
  return static_cast<unsigned>(st.st_mode) & 0777;
}

// A Windows administrator has no power to pass over a file's access list
// (backup and restore privileges are off unless a program enables them), so
// the body runs as it is.
std::string RunUnprivileged(const std::string&, const std::function<std::string()>& body) {
  return body();
}

}  // namespace trova::testkit
