// Small pieces every Windows platform file needs: the program's 8-bit and
// UTF-8 texts as the wide text of the W functions and back, the program's
// own path, owned handles (kernel objects, the service control manager's),
// and the errno that stands for a Windows error. Included only by
// Windows-only files (*_windows.cc and the manager's Win32 folder).
//
// Header-only; every function is thread-safe (all but OwnProgramPath pure).
#pragma once

#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/text.h"

namespace trova::win {

// The program's 8-bit text (paths, settings values: one byte per UTF-16
// unit, see text.h) as wide text.
inline std::wstring WideFromNarrow(std::string_view bytes) {
  const std::u16string wide = WidenText(bytes);
  return std::wstring(wide.begin(), wide.end());
}

// UTF-8 text (messages, service names and descriptions) as wide text.
inline std::wstring WideFromUtf8(std::string_view utf8) {
  const std::u16string wide = DecodeUtf8(utf8);
  return std::wstring(wide.begin(), wide.end());
}

// Wide text as UTF-8.
inline std::string Utf8FromWide(std::wstring_view wide) {
  return EncodeUtf8(std::u16string(wide.begin(), wide.end()));
}

// Wide text as the program's 8-bit text (units above one byte become '?').
inline std::string NarrowFromWide(std::wstring_view wide) {
  return NarrowText(std::u16string(wide.begin(), wide.end()));
}

// The running program's full path (GetModuleFileNameW, grown until the
// whole path fits, up to the longest path Windows has); empty when it cannot
// be read whole.
inline std::wstring OwnProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // A full buffer holds a cut path, never a shorter one.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

// Owns a kernel handle (file, event, process); closes it when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.Release();
    }
    return *this;
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset() {
    if (ok()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Owns a handle of the service control manager (the manager or one
// service); closes it when it goes.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() { Reset(); }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ServiceHandle(ServiceHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  ServiceHandle& operator=(ServiceHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  bool ok() const { return h_ != nullptr; }
  SC_HANDLE get() const { return h_; }
  void Reset() {
    if (h_ != nullptr) CloseServiceHandle(h_);
    h_ = nullptr;
  }

 private:
  SC_HANDLE h_ = nullptr;
};

// The errno that stands for a Windows error, so that callers read a missing
// file, a refused access or a busy file the same way on every platform.
inline int ErrnoOf(DWORD error) {
  struct Row {
    DWORD error;
    int errnoValue;
  };
  static constexpr Row kRows[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},
      {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_INVALID_NAME, ENOENT},
      {ERROR_ACCESS_DENIED, EACCES},
      {ERROR_SHARING_VIOLATION, EBUSY},
      {ERROR_LOCK_VIOLATION, EBUSY},
      {ERROR_FILE_EXISTS, EEXIST},
      {ERROR_ALREADY_EXISTS, EEXIST},
      {ERROR_DISK_FULL, ENOSPC},
      {ERROR_HANDLE_DISK_FULL, ENOSPC},
      {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
      {ERROR_OUTOFMEMORY, ENOMEM},
      {ERROR_WRITE_PROTECT, EROFS},
      {ERROR_DIRECTORY, ENOTDIR},
      {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
  };
  for (const Row& row : kRows) {
    if (row.error == error) return row.errnoValue;
  }
  return EIO;
}

}  // namespace trova::win
