/*
 * Starts programs by fork and exec and ends them together with their process groups. Spawn
 * prepares the argument and environment arrays and gives the child its descriptors; RunProcess
 * connects it to pipes and moves data with poll until they close, Child sends output to files, and
 * TerminalChild puts the program on a pseudo-terminal drained by a reader thread. All of them
 * finish in ReapWithGroup, which may succeed only once per child, because afterwards the process
 * number can belong to another program; Child remembers that in reaped_.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace trova::testkit {
namespace {

// What the child's standard descriptors become: open descriptors of the
// parent, or the pseudo-terminal at `terminal` (opened after setsid, so it
// becomes the controlling terminal).
struct Plan {
  int in = -1, out = -1, err = -1;
  std::string terminal;
};

// A map holds each name once, so a variable in extra replaces the inherited one. Only the first
// '=' splits: "A=b=c" gives the name A and the value "b=c".
std::vector<std::string> MergedEnvironment(const Env& extra) {
  Env all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Starts `argv` in a process group (with a terminal: a session) of its own.
// Everything the child needs is prepared before fork, so that the child only
// makes async-signal-safe calls before exec.
pid_t Spawn(const std::vector<std::string>& argv, const Env& env, const Plan& plan) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::vector<std::string> argStrings = argv;
  std::vector<char*> args;
  for (auto& a : argStrings) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStrings = MergedEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool onTerminal = !plan.terminal.empty();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid == 0) {
    if (onTerminal) {
      ::setsid();
      int tty = ::open(plan.terminal.c_str(), O_RDWR);
      // The child cannot throw to the caller, so it reports through its exit code: 126 when the
      // terminal does not open, 127 below when exec fails. Spawn has returned a pid all the same.
      if (tty < 0) ::_exit(126);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      if (tty > 2) ::close(tty);
    } else {
      ::setpgid(0, 0);
      ::dup2(plan.in, 0);
      ::dup2(plan.out, 1);
      ::dup2(plan.err, 2);
    }
    // The test process may block or ignore signals (SIGPIPE, say); the
    // program starts as it would from a shell.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, hence the reset. The calls for SIGKILL and SIGSTOP
    // fail, which changes nothing.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Also here, so that the group exists before anyone signals it.
  if (!onTerminal) ::setpgid(pid, pid);
  return pid;
}

int OpenOrThrow(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

// Exit status 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int StatusCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reaps `pid` once it has ended (waiting for that when `block`). Whatever is
// left of its group is killed first, while the ended program still holds the
// group's number, so that the number cannot have gone to someone else.
// True when reaped, with the exit code in *code.
bool ReapWithGroup(pid_t pid, bool block, int* code) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
  } while (rc != 0 && errno == EINTR);
  // With WNOHANG and the program still running, waitid returns 0 and si_pid stays 0, so only the
  // pid tells that case from an ended program.
  if (rc != 0 || info.si_pid != pid) return false;
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  *code = StatusCode(status);
  return true;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  ProcessResult result;
  // Writing to a program that has already gone must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps these ends out of the child apart from the copies dup2 makes; a stray
  // write end there could keep the loop below from seeing the end of the output.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  // Without a pipe of its own, standard error shares out's write end and has no read end. From
  // here on err[1] may equal out[1], so the later closes compare them to avoid closing one
  // descriptor twice.
  if (options.mergeErrors || ::pipe2(err, O_CLOEXEC) != 0) {
    err[0] = -1;
    err[1] = out[1];
  }
  pid_t pid;
  try {
    pid = Spawn(argv, options.env, Plan{in[0], out[1], err[1], ""});
  } catch (const std::exception&) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0]}) ::close(fd);
    if (err[1] != out[1]) ::close(err[1]);
    return result;
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent must drop its own write ends, or read would never report the end of the output.
  if (err[1] != out[1]) ::close(err[1]);

  // Non-blocking, because a program stuck on a full output pipe may stop reading its input; a
  // blocking write here would then leave both sides waiting.
  int inFd = in[1];
  ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (options.input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  std::string* sinks[2] = {&result.out, &result.err};
  int readFds[2] = {out[0], err[0]};
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool killed = false;
  while (readFds[0] >= 0 || readFds[1] >= 0 || inFd >= 0) {
    // poll skips entries with a negative descriptor and sets their revents to 0, so closed pipes
    // can stay in the array.
    pollfd fds[3] = {{readFds[0], POLLIN, 0}, {readFds[1], POLLIN, 0}, {inFd, POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!killed && left.count() <= 0) {
      // The deadline: the whole group goes; the pipes then close.
      ::kill(-pid, SIGKILL);
      killed = true;
      if (inFd >= 0) ::close(inFd);
      inFd = -1;
      continue;
    }
    int ready =
        ::poll(fds, 3, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (readFds[i] < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(readFds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(readFds[i]);
        readFds[i] = -1;
      }
    }
    if (inFd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(inFd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  int code = -1;
  ReapWithGroup(pid, true, &code);
  // A run cut off at the deadline gives -1, not the 137 of its SIGKILL, so a caller can tell it
  // from a program that another signal ended.
  result.exitCode = killed ? -1 : code;
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const Env& env,
                         const std::string& input) {
  RunOptions options;
  options.env = env;
  options.input = input;
  return RunProcess(argv, options);
}

int RunCommand(const std::vector<std::string>& argv, const Env& env, std::string* output,
               std::string* errors, std::chrono::milliseconds limit) {
  RunOptions options;
  options.env = env;
  options.mergeErrors = errors == nullptr;
  options.limit = limit;
  ProcessResult r = RunProcess(argv, options);
  if (output != nullptr) *output = std::move(r.out);
  if (errors != nullptr) *errors = std::move(r.err);
  return r.exitCode;
}

Child::Child(const std::vector<std::string>& argv, const Env& env, const std::string& outputFile,
             const std::string& errorFile, bool append) {
  const int mode = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  int in = OpenOrThrow("/dev/null", O_RDONLY);
  int out = -1, err = -1;
  try {
    out = OpenOrThrow(outputFile, mode);
    // One shared descriptor also shares the file position, so even without append the two streams
    // do not overwrite each other.
    err = errorFile.empty() ? out : OpenOrThrow(errorFile, mode);
    pid_ = Spawn(argv, env, Plan{in, out, err, ""});
  } catch (...) {
    ::close(in);
    if (out >= 0) ::close(out);
    if (err >= 0 && err != out) ::close(err);
    throw;
  }
  ::close(in);
  ::close(out);
  if (err != out) ::close(err);
}

Child::~Child() {
  Kill();
}

void Child::Signal(int sig) {
  // An ended program counts as running until Wait or Kill reaps it; until then its number stays
  // reserved, so the signal cannot reach another process.
  if (running()) ::kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The state is checked before the deadline, so a limit of 0 still reports a program that has
  // ended. Once it is reaped, later calls return the stored status.
  for (;;) {
    if (!reaped_) reaped_ = ReapWithGroup(pid_, false, &status_);
    if (reaped_) return status_;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Child::Kill() {
  // A terminal child gets its group only when its own setsid runs, so right after the start the
  // group kill may find nothing; the second kill reaches the program itself.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  reaped_ = ReapWithGroup(pid_, true, &status_);
}

TerminalChild::Terminal::Terminal() {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    if (master >= 0) ::close(master);
    throw std::runtime_error("pty");
  }
  slavePath = name;
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ::close(master);
    throw std::runtime_error("pty " + slavePath);
  }
}

TerminalChild::Terminal::~Terminal() {
  if (slave >= 0) ::close(slave);
  ::close(master);
}

// terminal_ is declared before child_, so its path exists when Spawn needs it, and it is destroyed
// after the members that use it.
TerminalChild::TerminalChild(const std::vector<std::string>& argv, const Env& env)
    : child_(Child::Adopt{}, Spawn(argv, env, Plan{-1, -1, -1, terminal_.slavePath})) {
  reader_ = std::thread([this] {
    for (;;) {
      pollfd p{terminal_.master, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0) break;
      // POLLIN is tested first, since a hang-up can be reported while output is still unread.
      if (p.revents & POLLIN) {
        char buf[4096];
        ssize_t n = ::read(terminal_.master, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> guard(mutex_);
        output_.append(buf, static_cast<size_t>(n));
      } else if (p.revents & (POLLHUP | POLLERR)) {
        break;
      }
      if (stop_) break;
    }
  });
}

TerminalChild::~TerminalChild() {
  child_.Kill();
  // An idle reader sees this after at most the 100 ms of its poll. The join must come before
  // terminal_ closes the master it reads from.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

void TerminalChild::Type(const std::string& bytes) {
  ssize_t n = ::write(terminal_.master, bytes.data(), bytes.size());
  (void)n;
}

int TerminalChild::Wait(std::chrono::milliseconds limit) {
  const int rc = child_.Wait(limit);
  if (rc != -1 && terminal_.slave >= 0) {
    // The program has ended: once its last output is read, the terminal
    // hangs up and the reader ends.
    ::close(terminal_.slave);
    terminal_.slave = -1;
    if (reader_.joinable()) reader_.join();
  }
  return rc;
}

std::string TerminalChild::Output() {
  std::lock_guard<std::mutex> guard(mutex_);
  return output_;
}

}  // namespace trova::testkit
