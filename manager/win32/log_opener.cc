#include "manager/win32/log_opener.h"

#include <windows.h>

#include <shellapi.h>

#include <string>

#include "common/folder.h"

namespace trova {
namespace {

// The log's absolute path with backslashes (GetFullPathNameW turns the
// relative path's slashes into them); empty when it cannot be had whole.
std::wstring LogFilePath() {
  const std::u16string path = ResolveProgramFilesFolder() + kLogRelativePath;
  const std::wstring relative(path.begin(), path.end());
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(relative.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return {};
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    // Too small: n is the room the whole path needs, its zero included.
    full.resize(n);
  }
}

// Notepad in the Windows system folder; empty when the folder is unknown.
std::wstring EditorPath() {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(folder, n) + L"\\notepad.exe";
}

}  // namespace

void OpenLogInNotepad() {
  const std::wstring log = LogFilePath();
  if (log.empty() || log.find(L'"') != std::wstring::npos) return;
  const std::wstring editor = EditorPath();
  if (editor.empty()) return;
  const std::wstring parameters = L"\"" + log + L"\"";
  ShellExecuteW(nullptr, L"open", editor.c_str(), parameters.c_str(), nullptr, SW_SHOW);
}

}  // namespace trova
