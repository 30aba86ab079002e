#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

#include "common/standard_streams.h"

namespace trova {

Utf8StandardStreams::Utf8StandardStreams() {
  // Bytes pass unchanged, as on POSIX: no CR before each LF written (the log
  // has its own CR LF), and no LF or Ctrl+Z taken out of data read from
  // standard input (orvtool write OBJECT -).
  for (std::FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  // Only a console has a code page; output to a file or a pipe stays bytes.
  const UINT current = GetConsoleOutputCP();
  if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    savedOutputCodePage_ = current;
  }
  // The C library writes an unbuffered stream one byte at a time, and a
  // console decodes each write on its own: a character of several UTF-8
  // bytes would show as several wrong ones. Buffered, each flush is one
  // write.
  for (std::FILE* stream : {stdout, stderr}) {
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)))) == FILE_TYPE_CHAR) {
      std::setvbuf(stream, nullptr, _IOFBF, 1 << 16);
    }
  }
}

Utf8StandardStreams::~Utf8StandardStreams() {
  // What is still buffered is decoded with the code page it was written for.
  std::fflush(stdout);
  std::fflush(stderr);
  if (savedOutputCodePage_ != 0) SetConsoleOutputCP(savedOutputCodePage_);
}

}  // namespace trova
