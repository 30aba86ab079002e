// The tools' console on POSIX: arguments and environment are the bytes the
// system gives (UTF-8 in the locales the system runs under), the prompt
// goes through the controlling terminal /dev/tty, and the interrupt watch
// blocks SIGINT and SIGTERM and takes them with sigtimedwait.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "tools/common/console.h"

namespace trova {
namespace {

// The signals that end a program at the prompt: the handler puts the
// terminal's echo back first. SIGTSTP only suspends it, and the shell puts
// its own terminal settings back when it takes the terminal.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal the prompt has changed and its settings before; read by the
// handler, written only while no handler is installed.
int g_promptTerminal = -1;
termios g_promptSaved{};

void RestoreEchoAndEnd(int sig) {
  // tcsetattr and raise are async-signal-safe. The disposition is back to
  // the default already (SA_RESETHAND), so the signal raised again ends the
  // program as it would have without the prompt once this handler returns.
  ::tcsetattr(g_promptTerminal, TCSANOW, &g_promptSaved);
  ::raise(sig);
}

// Installs the restoring handler for every ending signal the program does
// not ignore, and puts the earlier handling back when it goes.
class RestoreOnSignals {
 public:
  RestoreOnSignals() {
    struct sigaction action {};
    action.sa_handler = RestoreEchoAndEnd;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction previous {};
      if (::sigaction(kEndingSignals[i], nullptr, &previous) != 0) continue;
      // An ignored signal (nohup, a shell's background job) stays ignored.
      if (previous.sa_handler == SIG_IGN) continue;
      installed_[i] = ::sigaction(kEndingSignals[i], &action, &previous_[i]) == 0;
    }
  }
  ~RestoreOnSignals() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  RestoreOnSignals(const RestoreOnSignals&) = delete;
  RestoreOnSignals& operator=(const RestoreOnSignals&) = delete;

 private:
  bool installed_[std::size(kEndingSignals)] = {};
  struct sigaction previous_[std::size(kEndingSignals)] = {};
};

}  // namespace

ToolCommandLine::ToolCommandLine(int argc, char** argv) : args_(argv, argv + argc) {
  for (std::string& arg : args_) pointers_.push_back(arg.data());
  pointers_.push_back(nullptr);
}

ToolCommandLine::~ToolCommandLine() = default;

std::string FilePathOfArgument(const std::string& argument) {
  return argument;
}

std::filesystem::path FileSystemPathOfArgument(const std::string& argument) {
  return std::filesystem::path(argument);
}

std::optional<std::string> EnvironmentText(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool StandardInputIsTerminal() {
  return ::isatty(STDIN_FILENO) != 0;
}

std::optional<std::string> ReadHiddenLine(const std::string& prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  termios old{};
  if (::tcgetattr(fd, &old) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  g_promptTerminal = fd;
  g_promptSaved = old;
  std::string line;
  bool complete = false;
  {
    const RestoreOnSignals restore;
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH: what was typed before the prompt is not taken as its answer.
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    for (;;) {
      char c;
      const ssize_t got = ::read(fd, &c, 1);
      if (got == 1 && c != '\n') {
        line += c;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        complete = got == 1 || got == 0;  // a line end, or the end of input
        break;
      }
    }
    ::tcsetattr(fd, TCSAFLUSH, &old);
  }
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  if (!complete) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct InterruptWatch::State {
  sigset_t stop;
  sigset_t previous;
};

InterruptWatch::InterruptWatch() : state_(new State) {
  sigemptyset(&state_->stop);
  sigaddset(&state_->stop, SIGINT);
  sigaddset(&state_->stop, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &state_->stop, &state_->previous);
}

InterruptWatch::~InterruptWatch() {
  // Requests still pending are taken here: unblocked, they would end the
  // program after it has stopped following.
  const timespec now{0, 0};
  while (::sigtimedwait(&state_->stop, nullptr, &now) > 0) {
  }
  ::sigprocmask(SIG_SETMASK, &state_->previous, nullptr);
}

bool InterruptWatch::Wait(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  const timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  return ::sigtimedwait(&state_->stop, nullptr, &pause) > 0;
}

}  // namespace trova
