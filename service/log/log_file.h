// The platform part of the log: appending one line to the file under an
// exclusive lock, and the identifiers a line carries. One implementation file
// per platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace trova::logfile {

// Opens the file (append-only, created when missing, never truncated; a
// symlink or other reparse point, a FIFO, a device or anything but a
// regular file is refused without waiting) with an exclusive non-blocking
// lock, writes `bytes` as they are (no line-end translation), flushes them
// to disk and closes it. Readers may keep the file open meanwhile. A line
// is written whole or not at all: when the write comes up short or the
// flush fails (a full disk), the file is cut back to where the line began.
// False when the file could not be opened or locked, or the line was not
// written.
bool AppendLocked(const std::string& path, std::string_view bytes);

// Opens the file as AppendLocked does and closes it again; the failure says
// why (the errno, or what kind of file is in the way).
Status Probe(const std::string& path);

// Writes UTF-8 text to standard output, or to standard error, at once (no
// stdio buffer). A Windows console gets it as UTF-16, so that accents show
// whatever its code page; a file or pipe gets the bytes.
void EchoToConsole(std::string_view utf8);
void EchoToErrors(std::string_view utf8);

uint64_t CurrentThreadId();

struct LocalTime {
  int day, month, year, hour, minute, second;
};
LocalTime Now();

}  // namespace trova::logfile
