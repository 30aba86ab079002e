#include "manager/win32/desktop_shortcut.h"

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

#include "common/windows_util.h"

namespace trova {
namespace {

// Owns one reference to a COM interface; releases it when it goes.
template <typename Interface>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  Interface* operator->() const { return p_; }
  void** Out() { return reinterpret_cast<void**>(&p_); }

 private:
  Interface* p_ = nullptr;
};

// The link's file: the user's current desktop folder and the fixed name;
// empty when the shell does not name the folder.
std::wstring ShortcutFile() {
  wchar_t desktop[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT,
                              desktop)) ||
      desktop[0] == L'\0') {
    return {};
  }
  std::wstring file(desktop);
  if (file.back() != L'\\') file += L'\\';
  return file + kDesktopShortcutFileName;
}

// Builds the link in memory and saves it over `file`. A link whose target
// or description could not be set is not saved: it would replace a
// working shortcut with a broken one.
void SaveLink(const std::wstring& file, const std::wstring& target) {
  ComRef<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              link.Out()))) {
    return;
  }
  if (FAILED(link->SetPath(target.c_str())) ||
      FAILED(link->SetDescription(kDesktopShortcutDescription))) {
    return;
  }
  ComRef<IPersistFile> persist;
  if (FAILED(link->QueryInterface(IID_IPersistFile, persist.Out()))) return;
  // TRUE: the link now belongs to that file. Save replaces a file of the
  // same name.
  persist->Save(file.c_str(), TRUE);
}

}  // namespace

void WriteDesktopShortcut() {
  const std::wstring file = ShortcutFile();
  if (file.empty()) return;
  const std::wstring target = win::OwnProgramPath();
  if (target.empty()) return;
  if (FAILED(CoInitialize(nullptr))) return;
  SaveLink(file, target);
  CoUninitialize();
}

}  // namespace trova
