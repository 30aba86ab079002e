#include <windows.h>

#include <algorithm>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "service/host/platform.h"
#include "service/log/log_file.h"
#include "service/log/run_mode.h"

namespace trova::host {
namespace {

// What SetUpConsole changed, for RestoreConsole to put back. Written by the
// main thread only (at start and at the end of a console run).
struct ConsoleState {
  bool inputIsConsole = false;
  bool inputModeChanged = false;
  DWORD savedInputMode = 0;
  bool codePageChanged = false;
  UINT savedCodePage = 0;
  bool restoreAtExit = false;
};
ConsoleState g_console;

// The banner goes the way the log's echo goes (UTF-16 to a console, the
// UTF-8 bytes to a file or pipe, unbuffered), so it shows its accents and
// keeps its place before the first line.
void PrintLine(const std::string& utf8) {
  logfile::EchoToConsole(utf8 + "\n");
}

// Console input as the host loop reads it: key events only (no mouse, no
// window events), no line editing or echo, Ctrl+C still a signal, and no
// quick edit: a mouse selection in the window would hold every write to the
// console until it ends, and with it the log's lock and every thread that
// logs.
void PrepareConsoleInput(HANDLE in) {
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return;
  g_console.inputIsConsole = true;
  DWORD raw = mode | ENABLE_EXTENDED_FLAGS | ENABLE_PROCESSED_INPUT;
  raw &= ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT |
                             ENABLE_WINDOW_INPUT | ENABLE_QUICK_EDIT_MODE |
                             ENABLE_VIRTUAL_TERMINAL_INPUT);
  if (SetConsoleMode(in, raw)) {
    g_console.savedInputMode = mode;
    g_console.inputModeChanged = true;
  }
}

}  // namespace

void SetUpConsole() {
  // The program's texts are UTF-8; a console shows what stdio writes to it
  // (usage texts, error messages) in its output code page.
  if (const UINT codePage = GetConsoleOutputCP(); codePage != 0 && codePage != CP_UTF8) {
    if (SetConsoleOutputCP(CP_UTF8)) {
      g_console.savedCodePage = codePage;
      g_console.codePageChanged = true;
    }
  }
  // Brazilian Portuguese when the system has it; the run goes on without it.
  const char* locale = std::setlocale(LC_ALL, "portuguese-brazilian");
  if (locale == nullptr) locale = std::setlocale(LC_ALL, "Portuguese_Brazil");
  if (locale == nullptr) locale = std::setlocale(LC_ALL, "");
  const char* currentName = std::setlocale(LC_ALL, nullptr);
  const std::string current = currentName != nullptr ? currentName : "C";
  // The console's font is left as the user has it: the consoles of today
  // start with a TrueType face that shows every character of the texts (the
  // raster fonts of old did not), a terminal window ignores the request, and
  // wine's console on a terminal fails on it. So, as on Linux, the banner
  // has no font line.

  PrintLine("");
  PrintLine("Orvane Networks - Serviço TROVASYNC executando em modo console.");
  PrintLine("");
  PrintLine("Página de Código: " + current);
  PrintLine("");
  PrintLine("Todo o LOG mostrado será salvo normalmente no arquivo de LOGs.");
  PrintLine("");
  // Keep the byte-wise C conventions for everything the program computes.
  std::setlocale(LC_CTYPE, "C");
  std::setlocale(LC_NUMERIC, "C");

  PrepareConsoleInput(GetStdHandle(STD_INPUT_HANDLE));
  if ((g_console.inputModeChanged || g_console.codePageChanged) && !g_console.restoreAtExit) {
    g_console.restoreAtExit = true;
    std::atexit(RestoreConsole);
  }
}

void RestoreConsole() {
  // The console is usually the command prompt's that started the program:
  // it gets back what it had.
  if (g_console.inputModeChanged) {
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), g_console.savedInputMode);
    g_console.inputModeChanged = false;
  }
  if (g_console.codePageChanged) {
    SetConsoleOutputCP(g_console.savedCodePage);
    g_console.codePageChanged = false;
  }
}

bool EscapeKeyHeld() {
  if (!g_console.inputIsConsole) return false;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  // The zero wait tells whether events are pending without blocking (and
  // under wine it is what makes the console take in what the terminal
  // sent). Reading only what is counted keeps ReadConsoleInputW from
  // waiting; the rounds are bounded so that a flood of events cannot keep
  // the host loop here.
  bool pressed = false;
  for (int round = 0; round < 64 && WaitForSingleObject(in, 0) == WAIT_OBJECT_0; ++round) {
    DWORD pending = 0;
    if (!GetNumberOfConsoleInputEvents(in, &pending) || pending == 0) break;
    INPUT_RECORD records[64];
    DWORD read = 0;
    const DWORD want = std::min<DWORD>(pending, static_cast<DWORD>(std::size(records)));
    if (!ReadConsoleInputW(in, records, want, &read) || read == 0) break;
    for (DWORD i = 0; i < read; ++i) {
      const INPUT_RECORD& r = records[i];
      if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown &&
          r.Event.KeyEvent.wVirtualKeyCode == VK_ESCAPE) {
        pressed = true;
      }
    }
  }
  return pressed;
}

void IgnoreBrokenPipe() {
  // Windows raises no signal for a closed pipe: the write fails
  // (ERROR_NO_DATA) and the echo ignores it.
}

bool LowerProcessPriority() {
  // The below-normal class, never a raise: a process an administrator
  // started in the idle class stays there.
  HANDLE self = GetCurrentProcess();
  const DWORD current = GetPriorityClass(self);
  if (current == 0) return false;
  if (current == BELOW_NORMAL_PRIORITY_CLASS || current == IDLE_PRIORITY_CLASS) return true;
  return SetPriorityClass(self, BELOW_NORMAL_PRIORITY_CLASS) != FALSE;
}

namespace {

// The console events that ask the program to end. `ends`: Windows ends the
// process once the handler has returned, whatever it returns.
struct ConsoleEvent {
  DWORD type;
  const char* name;
  bool ends;
};
constexpr ConsoleEvent kConsoleEvents[] = {
    {CTRL_C_EVENT, "CTRL_C_EVENT", false},
    {CTRL_BREAK_EVENT, "CTRL_BREAK_EVENT", false},
    {CTRL_CLOSE_EVENT, "CTRL_CLOSE_EVENT", true},
    {CTRL_LOGOFF_EVENT, "CTRL_LOGOFF_EVENT", true},
    {CTRL_SHUTDOWN_EVENT, "CTRL_SHUTDOWN_EVENT", true},
};

// Between the system's handler threads and the program's signal thread.
// Never destroyed: a handler thread may still run while the process ends.
struct SignalState {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<const char*> pending;  // names not yet delivered
  bool delivering = false;          // a signal thread takes the events
  bool stopRequested = false;
  bool handlerInstalled = false;  // main thread only
};
SignalState& Signals() {
  static SignalState* state = new SignalState;
  return *state;
}
std::thread g_signalThread;

// Runs on a thread the system creates for each event. The event is handed
// to the signal thread; nothing of the program runs here.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  const ConsoleEvent* event = nullptr;
  for (const ConsoleEvent& e : kConsoleEvents) {
    if (e.type == type) event = &e;
  }
  if (event == nullptr) return FALSE;
  // A service receives the logoff of any user leaving the machine; the
  // service is not asked to end by it (and returning TRUE keeps the
  // default handler from ending the process).
  if (type == CTRL_LOGOFF_EVENT && CurrentRunMode() == RunMode::Service) return TRUE;
  SignalState& s = Signals();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.delivering) {
      s.pending.push_back(event->name);
      s.changed.notify_all();
    }
  }
  if (!event->ends) return TRUE;
  // Returning would end the process now, in the middle of the clean stop
  // (the worker's last step, the closing lines of the log). This thread
  // waits instead: the process ends when the program returns from main
  // (ExitProcess also ends this thread), or when the system's limit for the
  // event runs out.
  for (;;) Sleep(INFINITE);
}

}  // namespace

void StartSignalThread(std::function<void(const char* name)> onSignal) {
  SignalState& s = Signals();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.pending.clear();
    s.stopRequested = false;
    s.delivering = true;
  }
  // Installed once and kept to the end: after StopSignalThread a Ctrl+C is
  // ignored and a close waits for the end, so the closing lines are written
  // whatever the user does meanwhile.
  if (!s.handlerInstalled)
    s.handlerInstalled = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
  g_signalThread = std::thread([onSignal = std::move(onSignal)] {
    SignalState& state = Signals();
    std::unique_lock<std::mutex> lock(state.lock);
    for (;;) {
      state.changed.wait(lock, [&state] { return state.stopRequested || !state.pending.empty(); });
      if (state.stopRequested) return;
      const char* name = state.pending.front();
      state.pending.pop_front();
      lock.unlock();
      onSignal(name);
      lock.lock();
    }
  });
}

void StopSignalThread() {
  SignalState& s = Signals();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.stopRequested = true;
    s.delivering = false;
    s.pending.clear();
  }
  s.changed.notify_all();
  if (g_signalThread.joinable()) g_signalThread.join();
}

}  // namespace trova::host
