// Standard streams that carry the programs' UTF-8 texts unchanged to the
// administrator's console: on Windows the streams are put in binary mode
// (no CR added before an LF, none taken out of input), a console's output
// code page is UTF-8 while the object lives, and console output is buffered
// so that a character of several bytes reaches the console in one write.
// On POSIX the terminal takes UTF-8 as it is and nothing changes.
// One implementation file per platform.
//
// Make one at the start of main and keep it for the program's life; not
// thread-safe (it changes process-wide settings).
#pragma once

namespace trova {

class Utf8StandardStreams {
 public:
  Utf8StandardStreams();
  // Flushes the streams and puts the console's code page back.
  ~Utf8StandardStreams();
  Utf8StandardStreams(const Utf8StandardStreams&) = delete;
  Utf8StandardStreams& operator=(const Utf8StandardStreams&) = delete;

 private:
  unsigned savedOutputCodePage_ = 0;  // Windows: the code page before; 0 when unchanged
};

}  // namespace trova
