// Programs run from a Windows test: a path CMake gave as a Windows path,
// and a run on a console of its own with standard output and error in
// files. Test-only; for the thread that runs the test.
#pragma once

#include <string>

namespace trova::testkit {

// A path CMake gave (a Unix path when cross-built) as a Windows path that
// holds from any current folder: wine shows the Unix root as drive Z:.
std::wstring WindowsPath(const std::string& path);

struct WindowsRun {
  int exitCode = -1;  // -1 when it could not be started
  std::string out;    // when it could not be started: which call failed, and its code
  std::string err;    // empty when merged into `out`
};

// Runs a whole command line (the program first, quoted) on a new console
// without a window, with no standard input and its standard output and
// error in files (the error into the output, in order, with `mergeErrors`);
// a program still running after a minute is ended with exit code 99.
WindowsRun RunWindowsProgram(std::wstring commandLine, bool mergeErrors = false);

}  // namespace trova::testkit
