// trovactl's password prompt on a Windows console: trovactl runs on a
// console of its own, which the test joins (AttachConsole) to type into it
// and read its screen. What is typed never shows, and the console's echo is
// back afterwards, also when Ctrl+C ends trovactl in the middle of the
// prompt: the console mode belongs to the console, which outlives the
// program (here the test keeps it alive; at a command prompt, the shell).

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/windows_util.h"
#include "tests/manager/windows_base.h"
#include "tests/support/files.h"
#include "tests/support/product_base.h"
#include "tests/support/wait.h"
#include "tests/support/windows_process.h"

namespace trova {
namespace {

using testkit::WaitUntil;

// The first lines of the console's screen, as text.
std::wstring Screen(HANDLE output) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(output, &info)) return L"";
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * 25;
  std::wstring text(cells, L' ');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(output, text.data(), cells, COORD{0, 0}, &read);
  text.resize(read);
  return text;
}

void Type(HANDLE input, const std::wstring& keys) {
  std::vector<INPUT_RECORD> records;
  for (const wchar_t key : keys) {
    for (const BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD r{};
      r.EventType = KEY_EVENT;
      r.Event.KeyEvent.bKeyDown = down;
      r.Event.KeyEvent.wRepeatCount = 1;
      r.Event.KeyEvent.wVirtualKeyCode = key == L'\r' ? VK_RETURN : LOBYTE(VkKeyScanW(key));
      r.Event.KeyEvent.uChar.UnicodeChar = key;
      records.push_back(r);
    }
  }
  DWORD written = 0;
  WriteConsoleInputW(input, records.data(), static_cast<DWORD>(records.size()), &written);
}

// trovactl apply-hsm on a new console (without a window) that this process
// joins; the console is left when the object goes.
class TrovactlOnAConsole {
 public:
  TrovactlOnAConsole() {
    FreeConsole();
    std::wstring command = L"\"" + testkit::WindowsPath(TROVACTL_PATH) +
                           L"\" apply-hsm --host 127.0.0.1 --user operador";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
      return;
    }
    child_ = win::Handle(process.hProcess);
    CloseHandle(process.hThread);
    attached_ = WaitUntil([&] { return AttachConsole(process.dwProcessId) != FALSE; },
                          std::chrono::seconds(30));
    if (!attached_) return;
    // Ctrl+C sent to the console reaches this process too: it stays.
    SetConsoleCtrlHandler(nullptr, TRUE);
    input_ = win::Handle(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
    output_ = win::Handle(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
  }
  ~TrovactlOnAConsole() {
    if (child_.ok() && WaitForSingleObject(child_.get(), 0) != WAIT_OBJECT_0) {
      TerminateProcess(child_.get(), 99);
    }
    input_.Reset();
    output_.Reset();
    if (attached_) {
      SetConsoleCtrlHandler(nullptr, FALSE);
      FreeConsole();
    }
  }
  TrovactlOnAConsole(const TrovactlOnAConsole&) = delete;
  TrovactlOnAConsole& operator=(const TrovactlOnAConsole&) = delete;

  bool ready() const { return attached_ && input_.ok() && output_.ok(); }
  HANDLE input() const { return input_.get(); }
  std::wstring screen() const { return Screen(output_.get()); }
  // The exit code once ended; -1 when still running after a minute.
  int Wait() const {
    if (WaitForSingleObject(child_.get(), 60000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(child_.get(), &code);
    return static_cast<int>(code);
  }
  DWORD mode() const {
    DWORD mode = 0;
    GetConsoleMode(input_.get(), &mode);
    return mode;
  }

 private:
  win::Handle child_;
  bool attached_ = false;
  win::Handle input_;
  win::Handle output_;
};

TEST(TrovactlConsoleTest, PasswordPromptHidesTheTypingAndGivesTheEchoBack) {
  testkit::ProductBase base;
  ASSERT_TRUE(testkit::WritePrivateDeployment(base));
  testkit::ScopedEnv useBase("TROVA_BASE_DIR", base.path());
  const std::wstring secret = L"segredo-digitado";
  struct Case {
    const char* name;
    bool interrupt;
    std::vector<int> exitCodes;
  };
  const Case cases[] = {
      // The HSM's CA file holds no certificate: refused after the prompt.
      {"typed", false, {1}},
      // Ended by the console's default handling of Ctrl+C, not by the
      // program: STATUS_CONTROL_C_EXIT on Windows, 0 under wine.
      {"Ctrl+C", true, {static_cast<int>(STATUS_CONTROL_C_EXIT), 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrovactlOnAConsole run;
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(WaitUntil([&] { return run.screen().find(L"Senha: ") != std::wstring::npos; },
                          testkit::kStartLimit))
        << win::Utf8FromWide(run.screen());
    const DWORD asked = run.mode();
    EXPECT_EQ(asked & ENABLE_ECHO_INPUT, 0u) << std::hex << asked;
    if (c.interrupt) {
      Type(run.input(), L"segredo");  // half typed
      ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    } else {
      Type(run.input(), secret + L"\r");
    }
    const int exitCode = run.Wait();
    EXPECT_NE(std::find(c.exitCodes.begin(), c.exitCodes.end(), exitCode), c.exitCodes.end())
        << exitCode;
    const std::wstring shown = run.screen();
    EXPECT_EQ(shown.find(L"segredo"), std::wstring::npos) << win::Utf8FromWide(shown);
    EXPECT_NE(run.mode() & ENABLE_ECHO_INPUT, 0u) << std::hex << run.mode();
  }
}

}  // namespace
}  // namespace trova
