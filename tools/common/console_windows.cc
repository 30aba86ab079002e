// The tools' console on Windows: the wide command line and environment as
// UTF-8, the prompt on the console itself (CONIN$ and CONOUT$, whatever the
// standard handles are) with its echo turned off through the console mode,
// and the interrupt watch as a console control handler.
// shellapi.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "common/os_basics.h"
#include "common/text.h"
#include "common/windows_util.h"
#include "tools/common/console.h"

namespace trova {
namespace {

// The console input the prompt has changed and its mode before; read by
// the control handler (which runs on a thread of its own), written only
// while that handler is not registered.
HANDLE g_promptInput = INVALID_HANDLE_VALUE;
DWORD g_promptMode = 0;

// Ctrl+C, Ctrl+Break or a closed window in the middle of the prompt: the
// console mode outlives the process (it belongs to the console, which the
// shell keeps using), so the echo is put back before the default handling
// ends the program.
BOOL WINAPI RestoreEchoOnInterrupt(DWORD) {
  SetConsoleMode(g_promptInput, g_promptMode);
  return FALSE;
}

HANDLE g_interruptEvent = nullptr;

BOOL WINAPI NoteInterrupt(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  SetEvent(g_interruptEvent);
  return TRUE;
}

win::Handle OpenConsole(const wchar_t* name) {
  return win::Handle(CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
}

void WriteToConsole(HANDLE output, const std::wstring& text) {
  DWORD written = 0;
  WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

ToolCommandLine::ToolCommandLine(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) args_.push_back(win::Utf8FromWide(wide[i]));
    LocalFree(wide);
  } else {
    args_.assign(argv, argv + argc);  // the C runtime's split, in the ANSI code page
  }
  for (std::string& arg : args_) pointers_.push_back(arg.data());
  pointers_.push_back(nullptr);
}

ToolCommandLine::~ToolCommandLine() = default;

std::string FilePathOfArgument(const std::string& argument) {
  return Utf8ToNarrow(argument);
}

std::filesystem::path FileSystemPathOfArgument(const std::string& argument) {
  return std::filesystem::path(win::WideFromUtf8(argument));
}

std::optional<std::string> EnvironmentText(const std::string& name) {
  const std::wstring wideName = win::WideFromUtf8(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return win::Utf8FromWide(value);
    }
    value.assign(n, L'\0');  // n counts the terminating null here
  }
}

bool StandardInputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> ReadHiddenLine(const std::string& prompt) {
  const win::Handle input = OpenConsole(L"CONIN$");
  const win::Handle output = OpenConsole(L"CONOUT$");
  DWORD mode = 0;
  if (!input.ok() || !output.ok() || !GetConsoleMode(input.get(), &mode)) return std::nullopt;
  WriteToConsole(output.get(), win::WideFromUtf8(prompt));
  g_promptInput = input.get();
  g_promptMode = mode;
  SetConsoleCtrlHandler(RestoreEchoOnInterrupt, TRUE);
  // Line input (the console edits the line and gives it at Enter) and
  // processed input (Ctrl+C reaches the control handler), without echo.
  SetConsoleMode(input.get(), (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                                  ENABLE_PROCESSED_INPUT);
  std::wstring line;
  bool complete = false;
  wchar_t piece[256];
  for (;;) {
    DWORD got = 0;
    // No characters means the read was cut short (Ctrl+C ends it that way).
    if (!ReadConsoleW(input.get(), piece, static_cast<DWORD>(std::size(piece)), &got, nullptr) ||
        got == 0) {
      break;
    }
    line.append(piece, got);
    if (line.find(L'\n') != std::wstring::npos) {
      complete = true;
      break;
    }
  }
  SecureZero(piece, sizeof piece);
  SetConsoleMode(input.get(), mode);
  SetConsoleCtrlHandler(RestoreEchoOnInterrupt, FALSE);
  WriteToConsole(output.get(), L"\r\n");
  std::optional<std::string> answer;
  if (complete) answer = win::Utf8FromWide(line.substr(0, line.find_first_of(L"\r\n")));
  SecureZero(line.data(), line.size() * sizeof(wchar_t));
  return answer;
}

struct InterruptWatch::State {
  win::Handle event;
};

InterruptWatch::InterruptWatch() : state_(new State) {
  state_->event = win::Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  g_interruptEvent = state_->event.get();
  SetConsoleCtrlHandler(NoteInterrupt, TRUE);
}

InterruptWatch::~InterruptWatch() {
  SetConsoleCtrlHandler(NoteInterrupt, FALSE);
  g_interruptEvent = nullptr;
}

bool InterruptWatch::Wait(std::chrono::milliseconds limit) {
  return WaitForSingleObject(state_->event.get(), static_cast<DWORD>(limit.count())) ==
         WAIT_OBJECT_0;
}

}  // namespace trova
