// A sibling program on POSIX: the running program's folder from
// /proc/self/exe, posix_spawn with this process's environment and standard
// files, waitpid for its end.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tools/common/sibling_program.h"

// Starts a program that lies beside the running executable and reports its end as a start failure,
// an exit code, or neither when a signal ended it.
extern char** environ;

namespace trova {
namespace {

std::string ProgramBeside(const std::string& name) {
  std::vector<char> self(4096);
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  // readlink cuts a long path silently, so a result filling all 4096 bytes counts as truncated and
  // the bare name is returned.
  if (n <= 0 || static_cast<size_t>(n) >= self.size()) return name;
  return (std::filesystem::path(std::string(self.data(), static_cast<size_t>(n))).parent_path() /
          name)
      .string();
}

}  // namespace

SiblingOutcome RunSiblingProgram(const std::string& name, const std::vector<std::string>& args) {
  SiblingOutcome outcome;
  outcome.program = ProgramBeside(name);
  std::vector<std::string> words = {name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must stay unchanged until the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned =
      ::posix_spawn(&child, outcome.program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not read.
  if (spawned != 0) {
    outcome.startFailure = std::strerror(spawned);
    return outcome;
  }
  int status = 0;
  // A child exiting with 3 gives exitCode 3; a failed wait leaves exited false and exitCode -1.
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exitCode = WEXITSTATUS(status);
  }
  return outcome;
}

}  // namespace trova
