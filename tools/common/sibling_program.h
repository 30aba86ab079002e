// Running another program of the system that lies in the same folder as the
// running one (the package and the build put trovactl and trovasync side by
// side), with this program's standard input, output and error, and waiting
// for its end. One implementation file per platform.
//
// Blocks until the program ends; meant for the tool's one thread.
#pragma once

#include <string>
#include <vector>

namespace trova {

struct SiblingOutcome {
  // The file that was run (POSIX: its bytes; Windows: UTF-8); the bare name
  // when the running program's own folder is unknown.
  std::string program;
  // Not empty when the program could not be started: why, in words, with
  // the system's error.
  std::string startFailure;
  // It ended by itself with `exitCode` (POSIX: not ended by a signal).
  bool exited = false;
  int exitCode = -1;
};

// Runs `name` (Windows: `name`.exe) from the running program's folder with
// `args` after its name.
SiblingOutcome RunSiblingProgram(const std::string& name, const std::vector<std::string>& args);

}  // namespace trova
