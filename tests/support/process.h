// Programs as child processes in tests. Every child starts in a process
// group of its own (a terminal child in a session of its own) with an
// unblocked signal mask and default signal dispositions; when a deadline
// passes or the owning object goes away, the whole group is killed, so
// nothing a test started outlives it. Test-only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trova::testkit {

// Variables laid over the test's own environment.
using Env = std::map<std::string, std::string>;

struct ProcessResult {
  // The exit status, 128 + signal when a signal ended it, -1 when it was not
  // started or had to be killed at the deadline.
  int exitCode = -1;
  std::string out;
  std::string err;  // empty when merged into `out`
};

struct RunOptions {
  // Not an aggregate, so that a braced list of variables given to RunProcess
  // means the environment.
  RunOptions() {}
  Env env;
  std::string input;         // written to standard input, which is then closed
  bool mergeErrors = false;  // standard error into `out`, in order
  std::chrono::milliseconds limit = std::chrono::seconds(120);
};

// Runs a program (found on PATH when the name has no slash) to its end,
// killing its whole group at the deadline.
ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options);
// The same with `env` and `input`, standard error apart, two minutes at most.
ProcessResult RunProcess(const std::vector<std::string>& argv, const Env& env = {},
                         const std::string& input = "");

// RunProcess with standard error in `errors`, or merged into `output` when
// `errors` is null; returns the exit code.
int RunCommand(const std::vector<std::string>& argv, const Env& env, std::string* output,
               std::string* errors = nullptr,
               std::chrono::milliseconds limit = std::chrono::seconds(120));

// A program running in the background, standard input from /dev/null.
class Child {
 public:
  // Standard output goes to `outputFile`; standard error to `errorFile`, or
  // to the same file when empty. With `append` the files are added to, not
  // emptied.
  Child(const std::vector<std::string>& argv, const Env& env, const std::string& outputFile,
        const std::string& errorFile = "", bool append = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` to the program itself (not its group).
  void Signal(int sig);
  // Exit status (or 128 + signal); -1 when still running at the deadline.
  int Wait(std::chrono::milliseconds limit);
  // Kills the whole group and reaps the program (nothing when it has ended).
  void Kill();
  bool running() const { return pid_ > 0 && !reaped_; }

 private:
  friend class TerminalChild;
  struct Adopt {};
  Child(Adopt, pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// A program on a pseudo-terminal of its own (standard input, output and
// error; the terminal is its controlling terminal, so Ctrl+C typed into it
// reaches it as SIGINT). Its output is read on a thread of its own so that
// the program never blocks on a full terminal.
class TerminalChild {
 public:
  TerminalChild(const std::vector<std::string>& argv, const Env& env);
  ~TerminalChild();
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  pid_t pid() const { return child_.pid(); }
  void Type(const std::string& bytes);
  // As Child::Wait; once the program has ended, Output() holds all it wrote.
  int Wait(std::chrono::milliseconds limit);
  std::string Output();

 private:
  struct Terminal {
    Terminal();
    ~Terminal();
    int master = -1;
    int slave = -1;  // kept open here until the program ends, so no early hang-up
    std::string slavePath;
  };
  Terminal terminal_;
  Child child_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

}  // namespace trova::testkit
