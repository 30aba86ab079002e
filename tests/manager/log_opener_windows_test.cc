// "Abrir o LOG" starts the system folder's Notepad with the service log's
// full path as its one argument, and Notepad opens that file: the test
// finds the editor among its own child processes, reads the command line
// it was started with (from the process's environment block, through
// NtQueryInformationProcess and ReadProcessMemory), its program file, and
// the windows it shows (the log's name in the title; for a missing log,
// the editor's own message naming the path), then ends it.
//
// Needs a window driver: under wine without a display, the wine prefix must
// name the null driver as a fallback (scripts/windows-test.sh does).

#include <windows.h>

#include <gtest/gtest.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <set>
#include <string>
#include <vector>

#include "common/windows_util.h"
#include "manager/win32/log_opener.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"
#include "tests/support/windows_process.h"

namespace trova {
namespace {

using testkit::WaitUntil;

// The pids of the Notepad processes this test process started.
std::set<DWORD> OwnEditors() {
  std::set<DWORD> pids;
  win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.ok()) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        CompareStringOrdinal(entry.szExeFile, -1, L"notepad.exe", -1, TRUE) == CSTR_EQUAL) {
      pids.insert(entry.th32ProcessID);
    }
  }
  return pids;
}

// The command line another process was started with, read from its
// process parameters; empty when they cannot be read.
std::wstring CommandLineOf(HANDLE process) {
  using QueryInformation = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<QueryInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return {};
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) return {};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr)) {
    return {};
  }
  std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(),
                         parameters.CommandLine.Length, nullptr)) {
    return {};
  }
  return text;
}

// The words of a command line as programs read them.
std::vector<std::wstring> Words(const std::wstring& commandLine) {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(commandLine.c_str(), &count);
  if (words == nullptr) return {};
  std::vector<std::wstring> result(words, words + count);
  LocalFree(words);
  return result;
}

std::wstring ProgramFileOf(HANDLE process) {
  wchar_t path[32768] = {};
  DWORD size = 32768;
  return QueryFullProcessImageNameW(process, 0, path, &size) ? std::wstring(path, size)
                                                             : std::wstring();
}

// The texts of a process's top-level windows and of their children.
std::vector<std::wstring> WindowTextsOf(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<std::wstring> texts;
  } search{pid, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != s->pid) return TRUE;
        wchar_t text[1024] = {};
        GetWindowTextW(window, text, 1024);
        if (text[0] != L'\0') s->texts.push_back(text);
        EnumChildWindows(
            window,
            [](HWND child, LPARAM texts) -> BOOL {
              wchar_t childText[1024] = {};
              GetWindowTextW(child, childText, 1024);
              if (childText[0] != L'\0') {
                reinterpret_cast<std::vector<std::wstring>*>(texts)->push_back(childText);
              }
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&s->texts));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.texts;
}

bool AnyContains(const std::vector<std::wstring>& texts, const std::wstring& part) {
  for (const std::wstring& text : texts) {
    if (text.find(part) != std::wstring::npos) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::wstring>& texts) {
  std::string all;
  for (const std::wstring& text : texts) all += "[" + win::Utf8FromWide(text) + "] ";
  return all;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::wstring SystemNotepad() {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, n) + L"\\notepad.exe";
}

// Whether this session can show windows at all (wine without a display
// and without the null driver cannot).
bool WindowsCanBeMade() {
  HWND window = CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return false;
  DestroyWindow(window);
  return true;
}

class LogOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WindowsCanBeMade())
        << "no window driver: under wine without a display, set "
           "HKCU\\Software\\Wine\\Drivers Graphics=x11,null in the prefix";
  }
  // Ends every editor the test started.
  void TearDown() override {
    for (DWORD pid : OwnEditors()) {
      win::Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
      if (!process.ok()) continue;
      TerminateProcess(process.get(), 0);
      WaitForSingleObject(process.get(), 10000);
    }
  }

  // The editor OpenLogInNotepad started (waits for it to appear); 0 when
  // none did.
  DWORD OpenAndFindEditor() {
    const std::set<DWORD> before = OwnEditors();
    OpenLogInNotepad();
    DWORD started = 0;
    WaitUntil(
        [&] {
          for (DWORD pid : OwnEditors()) {
            if (before.count(pid) == 0) started = pid;
          }
          return started != 0;
        },
        testkit::kStartLimit);
    return started;
  }

  testkit::TempDir dir_;
};

// The base folder as administrators have it (blanks and parentheses), one
// only a made-up setting has (starting like one of Notepad's switches),
// each with and without a log yet.
TEST_F(LogOpenerTest, StartsSystemNotepadOnTheLogsFullPath) {
  struct Case {
    const char* name;
    std::wstring base;  // below the test folder; a leading "/p " stays in front
    bool logExists;
  };
  const std::wstring root = testkit::WindowsPath(dir_.path());
  const Case kCases[] = {
      {"blanks, log present", root + L"\\Program Files (x86)", true},
      {"blanks, no log yet", root + L"\\Arquivos de Programas (x86)", false},
      {"a switch in front", L"/p " + root + L"\\switch", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv base("TROVA_BASE_DIR", win::Utf8FromWide(c.base));
    // What the editor must be given: the full path, backslashes only.
    wchar_t expected[MAX_PATH] = {};
    ASSERT_NE(
        GetFullPathNameW((c.base + L"\\Orvane Networks\\HSM Orvane\\data\\trovasync.log").c_str(),
                         MAX_PATH, expected, nullptr),
        0u);
    ASSERT_NE(expected[0], L'/');
    if (c.logExists) {
      const std::wstring data = c.base + L"\\Orvane Networks\\HSM Orvane\\data";
      ASSERT_EQ(SHCreateDirectoryExW(nullptr, data.c_str(), nullptr), ERROR_SUCCESS);
      win::Handle log(CreateFileW(expected, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(log.ok());
    }

    const DWORD pid = OpenAndFindEditor();
    ASSERT_NE(pid, 0u) << "no Notepad was started";
    win::Handle editor(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    ASSERT_TRUE(editor.ok());
    EXPECT_TRUE(SamePath(ProgramFileOf(editor.get()), SystemNotepad()))
        << win::Utf8FromWide(ProgramFileOf(editor.get()));
    const std::wstring commandLine = CommandLineOf(editor.get());
    const std::vector<std::wstring> words = Words(commandLine);
    ASSERT_EQ(words.size(), 2u) << win::Utf8FromWide(commandLine);
    EXPECT_EQ(words[1], expected) << win::Utf8FromWide(commandLine);

    // What the editor made of it: the log's name in its title, or its own
    // message that the file (named in full) does not exist.
    const std::wstring shown = c.logExists ? std::wstring(L"trovasync.log") : expected;
    std::vector<std::wstring> texts;
    EXPECT_TRUE(WaitUntil(
        [&] {
          texts = WindowTextsOf(pid);
          return AnyContains(texts, shown);
        },
        testkit::kStartLimit))
        << Joined(texts);
    TearDown();
  }
}

// A program called notepad.exe in the current folder is not the one run.
TEST_F(LogOpenerTest, NotepadInTheCurrentFolderIsNotRun) {
  const std::wstring folder = testkit::WindowsPath(dir_.path());
  ASSERT_TRUE(CopyFileW(SystemNotepad().c_str(), (folder + L"\\notepad.exe").c_str(), TRUE));
  testkit::ScopedEnv base("TROVA_BASE_DIR", win::Utf8FromWide(folder));
  wchar_t previous[MAX_PATH] = {};
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(folder.c_str()));
  const DWORD pid = OpenAndFindEditor();
  SetCurrentDirectoryW(previous);
  ASSERT_NE(pid, 0u);
  win::Handle editor(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  ASSERT_TRUE(editor.ok());
  EXPECT_TRUE(SamePath(ProgramFileOf(editor.get()), SystemNotepad()))
      << win::Utf8FromWide(ProgramFileOf(editor.get()));
}

// A base folder with a quotation mark cannot name a Windows file; nothing
// is started for it (a started editor exists once ShellExecuteW returns).
TEST_F(LogOpenerTest, PathWithAQuoteStartsNothing) {
  testkit::ScopedEnv base("TROVA_BASE_DIR",
                          win::Utf8FromWide(testkit::WindowsPath(dir_.path())) + "\\a\" b");
  const std::set<DWORD> before = OwnEditors();
  OpenLogInNotepad();
  EXPECT_EQ(OwnEditors(), before);
}

}  // namespace
}  // namespace trova
