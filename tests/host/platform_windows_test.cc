// The host's console, Escape key, console events and priority on Windows.
// The console cases run in a second copy of this program, alone on a
// console of its own without a window: a Ctrl+C sent to a console reaches
// every process attached to it, and the test runner must not be one of
// them. The parent starts the child with one case (ConsoleChild.*, left out
// of CTest's list by the test's filter, and skipped in a parent run by hand)
// and reads its exit code and its output.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/windows_util.h"
#include "service/host/platform.h"
#include "tests/support/windows_process.h"

namespace trova {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kChildVariable[] = L"TROVA_PLATFORM_TEST_CHILD";

bool IsChild() {
  return GetEnvironmentVariableW(kChildVariable, nullptr, 0) != 0;
}

struct ChildRun {
  int exitCode = -1;
  std::string output;  // standard output and error
};

// Runs this program again with only `test`, on a new console without a
// window, standard output and error into a file.
ChildRun RunOnAConsoleOfItsOwn(const std::string& test) {
  wchar_t self[MAX_PATH] = {};
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return {};
  SetEnvironmentVariableW(kChildVariable, L"1");
  const testkit::WindowsRun run = testkit::RunWindowsProgram(
      L"\"" + std::wstring(self) + L"\" --gtest_filter=" + win::WideFromUtf8(test), true);
  SetEnvironmentVariableW(kChildVariable, nullptr);
  return {run.exitCode, run.out};
}

// In the child: its console's input as standard input (the parent gave
// none), and console events not ignored, whatever the parent had.
HANDLE TakeConsoleInput() {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  SetStdHandle(STD_INPUT_HANDLE, in);
  SetConsoleCtrlHandler(nullptr, FALSE);
  return in;
}

// Puts key events into the console's input, as if typed.
void Type(HANDLE in, std::vector<std::pair<WORD, bool>> keys) {
  std::vector<INPUT_RECORD> records;
  for (const auto& [key, down] : keys) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = key;
    r.Event.KeyEvent.uChar.UnicodeChar = key == VK_ESCAPE ? 0x1B : static_cast<wchar_t>(key);
    records.push_back(r);
  }
  DWORD written = 0;
  WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written);
}

#define CHILD_ONLY() \
  if (!IsChild()) GTEST_SKIP() << "runs as the child of a ConsoleTest case"

TEST(ConsoleChild, SetUpAndRestore) {
  CHILD_ONLY();
  HANDLE in = TakeConsoleInput();
  const DWORD before = ENABLE_EXTENDED_FLAGS | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                       ENABLE_PROCESSED_INPUT | ENABLE_QUICK_EDIT_MODE | ENABLE_MOUSE_INPUT;
  ASSERT_TRUE(SetConsoleMode(in, before));
  ASSERT_TRUE(SetConsoleOutputCP(850));
  host::SetUpConsole();
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(in, &mode));
  EXPECT_EQ(
      mode & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE | ENABLE_MOUSE_INPUT),
      0u)
      << std::hex << mode;
  EXPECT_NE(mode & ENABLE_PROCESSED_INPUT, 0u) << "Ctrl+C must stay a console event";
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  host::RestoreConsole();
  ASSERT_TRUE(GetConsoleMode(in, &mode));
  EXPECT_EQ(mode & ~static_cast<DWORD>(ENABLE_EXTENDED_FLAGS),
            before & ~static_cast<DWORD>(ENABLE_EXTENDED_FLAGS))
      << std::hex << mode;
  EXPECT_EQ(GetConsoleOutputCP(), 850u);
}

TEST(ConsoleChild, EscapeKey) {
  CHILD_ONLY();
  HANDLE in = TakeConsoleInput();
  Type(in, {{VK_ESCAPE, true}});
  EXPECT_FALSE(host::EscapeKeyHeld()) << "before the console is set up";
  host::SetUpConsole();
  FlushConsoleInputBuffer(in);
  struct Case {
    const char* name;
    std::vector<std::pair<WORD, bool>> keys;
    bool held;
  };
  const Case cases[] = {
      {"nothing typed", {}, false},
      {"other keys", {{'A', true}, {'A', false}, {VK_UP, true}, {VK_UP, false}}, false},
      {"escape released only", {{VK_ESCAPE, false}}, false},
      {"escape pressed", {{VK_ESCAPE, true}}, true},
      {"escape among other keys",
       {{'A', true}, {VK_ESCAPE, true}, {VK_ESCAPE, false}, {'B', true}},
       true},
      {"already taken by the last sample", {}, false},
  };
  for (const Case& c : cases) {
    Type(in, c.keys);
    EXPECT_EQ(host::EscapeKeyHeld(), c.held) << c.name;
  }
  // Many events at once are all taken, and an Escape at their end counts.
  std::vector<std::pair<WORD, bool>> many(500, {'X', true});
  many.push_back({VK_ESCAPE, true});
  Type(in, many);
  EXPECT_TRUE(host::EscapeKeyHeld());
  EXPECT_FALSE(host::EscapeKeyHeld());
  host::RestoreConsole();
}

TEST(ConsoleChild, ConsoleEvents) {
  CHILD_ONLY();
  TakeConsoleInput();
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::string> names;
  std::vector<std::thread::id> threads;
  host::StartSignalThread([&](const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    names.push_back(name);
    threads.push_back(std::this_thread::get_id());
    arrived.notify_all();
  });
  // The thread is stopped on every way out of the test.
  struct StopAtEnd {
    bool stopped = false;
    void Stop() {
      if (!stopped) host::StopSignalThread();
      stopped = true;
    }
    ~StopAtEnd() { Stop(); }
  } stopAtEnd;
  auto waitFor = [&](size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, 30s, [&] { return names.size() >= count; });
  };
  // (Wine's GenerateConsoleCtrlEvent sends only CTRL_C_EVENT.)
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ASSERT_TRUE(waitFor(1));
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ASSERT_TRUE(waitFor(2));
  stopAtEnd.Stop();
  // After the stop the program is ending: a Ctrl+C neither ends the
  // process nor reaches the program.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(names, (std::vector<std::string>{"CTRL_C_EVENT", "CTRL_C_EVENT"}));
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]) << "one thread of the program delivers them";
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

// The console set-up prints the banner in UTF-8 to a file, changes the
// console's input mode and output code page, and gives them back.
TEST(ConsoleTest, BannerInUtf8AndTheConsoleGivenBack) {
  const ChildRun run = RunOnAConsoleOfItsOwn("ConsoleChild.SetUpAndRestore");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("\nOrvane Networks - Servi\xC3\xA7o TROVASYNC executando em modo "
                            "console.\n\nP\xC3\xA1gina de C\xC3\xB3"
                            "digo: "),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("\n\nTodo o LOG mostrado ser\xC3\xA1 salvo normalmente no arquivo de "
                            "LOGs.\n\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// Only a press of the Escape key counts, once, and the input is taken
// without waiting.
TEST(ConsoleTest, OnlyAnEscapeKeyPressCounts) {
  const ChildRun run = RunOnAConsoleOfItsOwn("ConsoleChild.EscapeKey");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// Ctrl+C reaches the program on a thread of its own, by name, and leaves
// the process running.
TEST(ConsoleTest, CtrlCReachesTheProgramOnItsOwnThread) {
  const ChildRun run = RunOnAConsoleOfItsOwn("ConsoleChild.ConsoleEvents");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// The below-normal class from any class above it; a process already there
// or lower keeps its class. The test process gets its own class back.
TEST(LowerProcessPriority, BelowNormalAndNeverUp) {
  HANDLE self = GetCurrentProcess();
  const DWORD original = GetPriorityClass(self);
  struct Case {
    DWORD start;
    DWORD expected;
  };
  const Case cases[] = {
      {NORMAL_PRIORITY_CLASS, BELOW_NORMAL_PRIORITY_CLASS},
      {ABOVE_NORMAL_PRIORITY_CLASS, BELOW_NORMAL_PRIORITY_CLASS},
      {BELOW_NORMAL_PRIORITY_CLASS, BELOW_NORMAL_PRIORITY_CLASS},
      {IDLE_PRIORITY_CLASS, IDLE_PRIORITY_CLASS},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetPriorityClass(self, c.start));
    EXPECT_TRUE(host::LowerProcessPriority()) << std::hex << c.start;
    EXPECT_EQ(GetPriorityClass(self), c.expected) << std::hex << c.start;
  }
  SetPriorityClass(self, original);
}

}  // namespace
}  // namespace trova
