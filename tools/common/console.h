// What the command-line tools (trovactl, orvtool) need of the operating
// system beyond the common seams: their command line and environment as
// UTF-8, the administrator's terminal (is there one, a password asked
// without echo) and Ctrl+C while a command follows a file. One
// implementation file per platform (console_posix.cc, console_windows.cc).
//
// Texts are UTF-8 throughout, as a Linux terminal gives and takes them; on
// Windows they are converted from and to the wide text of the console and
// of the process's command line and environment.
//
// Thread safety: meant for the tool's one thread. ReadHiddenLine and
// InterruptWatch change process-wide settings (signal dispositions or
// console control handlers) while they run; use one at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/standard_streams.h"

namespace trova {

// The program's arguments as UTF-8 (POSIX: argv as it is; Windows: the
// process's wide command line, split by CommandLineToArgvW), and
// console output that shows UTF-8 (Windows: the console's output code page
// is UTF-8 while the object lives), and standard streams that pass bytes
// unchanged (Windows: binary mode, no CR added before LF, no LF or Ctrl+Z
// taken from input). Built once at the start of main.
class ToolCommandLine {
 public:
  ToolCommandLine(int argc, char** argv);
  // Windows: puts the console's output code page back (Utf8StandardStreams).
  ~ToolCommandLine();
  ToolCommandLine(const ToolCommandLine&) = delete;
  ToolCommandLine& operator=(const ToolCommandLine&) = delete;

  int argc() const { return static_cast<int>(args_.size()); }
  // Valid while the object lives; argv()[argc()] is null.
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
  Utf8StandardStreams streams_;
};

// A file path given on the command line (UTF-8) as the file helpers take
// paths (common/atomic_file.h): the same bytes on POSIX, the program's 8-bit
// text on Windows.
std::string FilePathOfArgument(const std::string& argument);

// A file path given on the command line (UTF-8) as the standard library's
// file streams take it: the same bytes on POSIX, the UTF-16 name on Windows,
// so a name beyond the 8-bit text (any the console can pass) is found.
std::filesystem::path FileSystemPathOfArgument(const std::string& argument);

// The value of an environment variable as UTF-8; empty optional when it is
// not set.
std::optional<std::string> EnvironmentText(const std::string& name);

// True when standard input is a terminal (Windows: a console), so a prompt
// is answered by a person rather than by a script's pipe.
bool StandardInputIsTerminal();

// Shows `prompt` on the terminal (POSIX: /dev/tty; Windows: the console,
// whatever standard input and output are) and reads one line with echo off,
// then ends the line on screen. The line comes back without its line end.
// Empty optional when there is no terminal, or when the reading failed or
// was interrupted. The terminal's echo is restored on every path: after the
// line, after a failure, and when Ctrl+C (or, on POSIX, SIGTERM, SIGHUP or
// SIGQUIT) ends the program in the middle of the prompt.
std::optional<std::string> ReadHiddenLine(const std::string& prompt);

// While it lives, Ctrl+C (POSIX: SIGINT and SIGTERM; Windows: Ctrl+C,
// Ctrl+Break and closing the console window) no longer ends the program but
// is a request that Wait sees. The program's earlier handling comes back
// when it goes.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Waits up to `limit`; true when a request came (now or before the call).
  bool Wait(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace trova
