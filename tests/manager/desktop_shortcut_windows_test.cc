// The manager's desktop shortcut, written by WriteDesktopShortcut into the
// user's desktop folder and read back through the shell's own link object
// (IShellLinkW loaded with IPersistFile::Load): its target is the running
// program and its description the manager's, whatever stood under that name
// before, and the folder holds that one file afterwards.
//
// The user's desktop folder is pointed at a test folder (with blanks and
// letters outside ASCII) through the user's shell folder setting, which the
// shell reads at each call; the old setting is put back at the end. Under
// wine the real desktop folder is a link into the Unix home folder, which a
// test must not write.

#include <windows.h>

#include <gtest/gtest.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/windows_util.h"
#include "manager/win32/desktop_shortcut.h"
#include "tests/support/files.h"
#include "tests/support/windows_process.h"

namespace trova {
namespace {

constexpr wchar_t kShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Points the user's desktop folder at `folder` while it lives; puts the
// old setting (or its absence) back when it goes.
class RedirectedDesktop {
 public:
  explicit RedirectedDesktop(const std::wstring& folder) {
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                        nullptr, &key_, nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD size = 0;
    if (RegQueryValueExW(key_, L"Desktop", nullptr, &oldType_, nullptr, &size) == ERROR_SUCCESS) {
      std::vector<BYTE> data(size);
      if (RegQueryValueExW(key_, L"Desktop", nullptr, &oldType_, data.data(), &size) ==
          ERROR_SUCCESS) {
        data.resize(size);
        old_ = data;
      }
    }
    set_ = RegSetValueExW(
               key_, L"Desktop", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
               static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~RedirectedDesktop() {
    if (key_ == nullptr) return;
    if (old_) {
      RegSetValueExW(key_, L"Desktop", 0, oldType_, old_->data(), static_cast<DWORD>(old_->size()));
    } else {
      RegDeleteValueW(key_, L"Desktop");
    }
    RegCloseKey(key_);
  }
  RedirectedDesktop(const RedirectedDesktop&) = delete;
  RedirectedDesktop& operator=(const RedirectedDesktop&) = delete;

  bool ok() const { return set_; }

 private:
  HKEY key_ = nullptr;
  DWORD oldType_ = REG_EXPAND_SZ;
  std::optional<std::vector<BYTE>> old_;
  bool set_ = false;
};

// COM for the test's own thread.
class ComScope {
 public:
  ComScope() : ok_(SUCCEEDED(CoInitialize(nullptr))) {}
  ~ComScope() {
    if (ok_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool ok_;
};

struct LinkContent {
  std::wstring target;
  std::wstring description;
};

// A link file as the shell reads it; nullopt when it does not load as one.
std::optional<LinkContent> ReadLink(const std::wstring& file) {
  ComScope com;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return std::nullopt;
  }
  std::optional<LinkContent> content;
  IPersistFile* persist = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
    wchar_t target[32768] = {};
    wchar_t description[INFOTIPSIZE] = {};
    if (SUCCEEDED(persist->Load(file.c_str(), STGM_READ)) &&
        SUCCEEDED(link->GetPath(target, 32768, nullptr, SLGP_RAWPATH)) &&
        SUCCEEDED(link->GetDescription(description, INFOTIPSIZE))) {
      content = LinkContent{target, description};
    }
    persist->Release();
  }
  link->Release();
  return content;
}

// Saves a link of the test's own (another program, another description).
bool WriteForeignLink(const std::wstring& file) {
  ComScope com;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return false;
  }
  bool saved = false;
  IPersistFile* persist = nullptr;
  if (SUCCEEDED(link->SetPath(L"C:\\windows\\system32\\notepad.exe")) &&
      SUCCEEDED(link->SetDescription(L"atalho mudado pelo usuario")) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
    saved = SUCCEEDED(persist->Save(file.c_str(), TRUE));
    persist->Release();
  }
  link->Release();
  return saved;
}

// The names in a folder (without "." and "..").
std::vector<std::wstring> NamesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

class DesktopShortcutTest : public ::testing::Test {
 protected:
  DesktopShortcutTest()
      : desktop_(testkit::WindowsPath(dir_.path()) + L"\\\u00c1rea de Trabalho"),
        redirect_(desktop_) {}

  // The shell names a desktop folder only once it exists.
  void SetUp() override {
    ASSERT_TRUE(redirect_.ok()) << "the user's desktop folder could not be redirected";
    ASSERT_TRUE(CreateDirectoryW(desktop_.c_str(), nullptr));
    wchar_t named[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, named),
              S_OK);
    ASSERT_TRUE(SamePath(named, desktop_)) << win::Utf8FromWide(named);
  }

  std::wstring ShortcutFile() const { return desktop_ + L"\\" + kDesktopShortcutFileName; }

  testkit::TempDir dir_;
  const std::wstring desktop_;
  RedirectedDesktop redirect_;
};

// Whatever stood under the shortcut's name before, one call leaves exactly
// the manager's link there.
TEST_F(DesktopShortcutTest, LeavesOneLinkToTheRunningProgramWhateverWasThere) {
  struct Case {
    const char* name;
    std::function<bool(const std::wstring& file)> before;
  };
  const Case kCases[] = {
      {"nothing", [](const std::wstring&) { return true; }},
      {"the manager's own link (second opening)",
       [](const std::wstring&) {
         WriteDesktopShortcut();
         return true;
       }},
      {"a link the user pointed elsewhere", WriteForeignLink},
      {"a file that is no link",
       [](const std::wstring& file) {
         HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         DWORD written = 0;
         const bool ok = WriteFile(h, "not a link", 10, &written, nullptr) != 0;
         CloseHandle(h);
         return ok;
       }},
  };
  const std::wstring program = win::OwnProgramPath();
  ASSERT_FALSE(program.empty());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.before(ShortcutFile()));

    WriteDesktopShortcut();

    EXPECT_EQ(NamesIn(desktop_), std::vector<std::wstring>{kDesktopShortcutFileName});
    const std::optional<LinkContent> link = ReadLink(ShortcutFile());
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(SamePath(link->target, program))
        << win::Utf8FromWide(link->target) << " vs " << win::Utf8FromWide(program);
    EXPECT_EQ(link->description, kDesktopShortcutDescription);

    ASSERT_TRUE(DeleteFileW(ShortcutFile().c_str()));
  }
}

// A desktop folder that does not exist (removed after the shell was
// pointed at it) is not made, and nothing is written, thrown or shown.
TEST_F(DesktopShortcutTest, MissingDesktopFolderIsLeftAlone) {
  ASSERT_TRUE(RemoveDirectoryW(desktop_.c_str()));
  WriteDesktopShortcut();
  EXPECT_EQ(GetFileAttributesW(desktop_.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(NamesIn(testkit::WindowsPath(dir_.path())), std::vector<std::wstring>{});
}

}  // namespace
}  // namespace trova
