#include <windows.h>

#include <sddl.h>
#include <sys/stat.h>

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

void WriteWithMode(const std::string& path, const std::string& bytes, unsigned mode) {
  // A fresh file whose access list is given at creation (the only one wine
  // maps faithfully onto the Unix mode bits): owner, SYSTEM and the
  // Administrators group, and Everyone may read when group or other bits
  // are set (the account wine can show; a real Windows treats it alike).
  const std::wstring wide = win::WideFromNarrow(path);
  if (!DeleteFileW(wide.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    throw std::runtime_error("cannot replace " + path + ": " + std::to_string(GetLastError()));
  }
  const wchar_t* sddl = (mode & 077) != 0 ? L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)"
                                          : L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    throw std::runtime_error("security descriptor: " + std::to_string(GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  win::Handle file(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD createError = GetLastError();
  LocalFree(descriptor);
  if (!file.ok())
    throw std::runtime_error("cannot write " + path + ": " + std::to_string(createError));
  DWORD written = 0;
  if (!bytes.empty() &&
      (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
       written != bytes.size())) {
    throw std::runtime_error("cannot write " + path + ": " + std::to_string(GetLastError()));
  }
  if ((mode & 0200) == 0) {
    file.Reset();
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY);
  }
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
