#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "service/host/platform.h"

namespace trova::host {
namespace {

struct TerminalState {
  bool changed = false;
  termios saved{};
};
TerminalState g_terminal;

void PrintLine(const char* utf8) {
  std::fputs(utf8, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::atomic<bool> g_signalStop{false};
std::thread g_signalThread;

}  // namespace

void SetUpConsole() {
  // Brazilian Portuguese when the system has it; the run goes on without it.
  const char* locale = std::setlocale(LC_ALL, "pt_BR.UTF-8");
  if (locale == nullptr) locale = std::setlocale(LC_ALL, "pt_BR");
  if (locale == nullptr) locale = std::setlocale(LC_ALL, "");
  const char* current = std::setlocale(LC_ALL, nullptr);
  // A terminal has no console font to choose, so the font line is never shown.
  PrintLine("");
  PrintLine("Orvane Networks - Serviço TROVASYNC executando em modo console.");
  PrintLine("");
  std::printf("Página de Código: %s\n", current != nullptr ? current : "C");
  std::fflush(stdout);
  PrintLine("");
  PrintLine("Todo o LOG mostrado será salvo normalmente no arquivo de LOGs.");
  PrintLine("");
  // Keep the byte-wise C conventions for everything the program computes.
  std::setlocale(LC_CTYPE, "C");
  std::setlocale(LC_NUMERIC, "C");

  // A background job of the terminal ("trovasync -c &") leaves it alone:
  // changing it would stop the process with SIGTTOU, and the Escape key is
  // the foreground's anyway. (A terminal that is not the controlling one
  // has no foreground group and sends no SIGTTOU.)
  const pid_t foreground = isatty(STDIN_FILENO) ? tcgetpgrp(STDIN_FILENO) : -1;
  const bool background = foreground != -1 && foreground != getpgrp();
  if (isatty(STDIN_FILENO) && !background && tcgetattr(STDIN_FILENO, &g_terminal.saved) == 0) {
    termios raw = g_terminal.saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
      g_terminal.changed = true;
      std::atexit(RestoreConsole);
    }
  }
}

void RestoreConsole() {
  if (g_terminal.changed) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.saved);
    g_terminal.changed = false;
  }
}

bool EscapeKeyHeld() {
  if (!g_terminal.changed) return false;
  // The rest of a key's sequence arrives with it or right after it; an
  // Escape that ends the input is given this long to be followed.
  constexpr int kSequenceGapMs = 30;
  std::string input;
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int timeout = ScanForLoneEscape(input) == EscapeScan::kPending ? kSequenceGapMs : 0;
    if (poll(&p, 1, timeout) <= 0 || (p.revents & POLLIN) == 0) break;
    char buf[64];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    input.append(buf, static_cast<size_t>(n));
    if (input.size() > 4096) input.erase(0, input.size() - 64);  // a flood of keys
  }
  return ScanForLoneEscape(input) != EscapeScan::kNone;
}

void IgnoreBrokenPipe() {
  signal(SIGPIPE, SIG_IGN);
}

bool LowerProcessPriority() {
  // Ten steps below the current priority, at most to the lowest: an
  // administrator who started the service lower than that keeps it (an
  // absolute value would raise such a process). On Linux the nice value
  // belongs to the thread; set before any other thread exists, every later
  // thread inherits it.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return false;
  const int lowered = std::min(current + 10, 19);
  if (lowered <= current) return true;
  return setpriority(PRIO_PROCESS, 0, lowered) == 0;
}

void StartSignalThread(std::function<void(const char* name)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_signalStop = false;
  g_signalThread = std::thread([set, onSignal = std::move(onSignal)] {
    while (!g_signalStop.load()) {
      timespec timeout{0, 200 * 1000 * 1000};
      int sig = sigtimedwait(&set, nullptr, &timeout);
      if (sig == SIGINT) onSignal("SIGINT");
      if (sig == SIGTERM) onSignal("SIGTERM");
    }
  });
}

void StopSignalThread() {
  g_signalStop = true;
  if (g_signalThread.joinable()) g_signalThread.join();
}

}  // namespace trova::host
