// LogTailFile on Windows: the log opened for reading while the service
// keeps it open for appending (and may rename or delete it), the volume's
// serial number and the file index as its identity, reads at offsets (the
// handle's own position is never used).
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "common/windows_util.h"
#include "manager/core/log_tail.h"

namespace trova {
namespace {

HANDLE HandleOf(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

LogTailFile::~LogTailFile() {
  if (HandleOf(handle_) != INVALID_HANDLE_VALUE) CloseHandle(HandleOf(handle_));
}

LogTailState LogTailFile::Open(const std::string& path, int* error) {
  // Every sharing mode: the service writes the log and a rotation renames
  // or deletes it while the window reads. A folder opens too (backup
  // semantics), so that Stat says what it is rather than a refused access.
  const HANDLE file = CreateFileW(win::WideFromNarrow(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = win::ErrnoOf(GetLastError());
    return *error == ENOENT || *error == ENOTDIR ? LogTailState::kMissing
                                                 : LogTailState::kUnreadable;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  *error = 0;
  return LogTailState::kShown;
}

bool LogTailFile::Stat(Facts* facts, int* error) const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(HandleOf(handle_)) != FILE_TYPE_DISK) {
    *error = 0;  // a device or a pipe, not a regular file
    return false;
  }
  if (!GetFileInformationByHandle(HandleOf(handle_), &info)) {
    *error = win::ErrnoOf(GetLastError());
    return false;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = 0;  // not a regular file
    return false;
  }
  facts->identity[0] = info.dwVolumeSerialNumber;
  facts->identity[1] = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  facts->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

int64_t LogTailFile::ReadAt(uint64_t offset, char* buffer, size_t n) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  DWORD got = 0;
  if (ReadFile(HandleOf(handle_), buffer, want, &got, &at)) return got;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

}  // namespace trova
