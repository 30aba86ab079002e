// Running the project's programs as child processes in end-to-end tests:
// spawn with an environment, capture output, send signals, wait with a
// deadline. Test-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace trova::testing {

using Env = std::map<std::string, std::string>;

// The current environment with `extra` laid over it.
inline std::vector<std::string> MergedEnvironment(const Env& extra) {
  std::map<std::string, std::string> all;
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

// A child process; killed (SIGKILL) and reaped when the object goes away.
class Child {
 public:
  // stdout goes to `outputFile`; stderr to `errorFile`, or to the same file when empty.
  Child(const std::vector<std::string>& argv, const Env& env, const std::string& outputFile,
        const std::string& errorFile = "") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings = MergedEnvironment(env);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errorFile.empty()) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Exit status (or 128 + signal); -1 when still running at the deadline.
  int Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

inline std::string SlurpAndRemove(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  ::unlink(path.c_str());
  return out;
}

inline std::string TempFileName() {
  char tmpl[] = "/tmp/trova-cmd-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  return tmpl;
}

// Runs a command to its end (at most `limit`); returns its exit status (-1
// when it had to be killed), with stdout in `output` and stderr in `errors`
// (merged into `output` when `errors` is null).
inline int RunCommand(const std::vector<std::string>& argv, const Env& env, std::string* output,
                      std::string* errors = nullptr,
                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const std::string out = TempFileName();
  const std::string err = errors != nullptr ? TempFileName() : std::string();
  int status;
  {
    Child child(argv, env, out, err);
    status = child.Wait(limit);
  }
  std::string o = SlurpAndRemove(out);
  if (output != nullptr) *output = std::move(o);
  if (errors != nullptr) *errors = SlurpAndRemove(err);
  return status;
}

}  // namespace trova::testing
