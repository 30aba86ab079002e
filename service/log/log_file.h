// The platform part of the log: appending one line to the file under an
// exclusive lock, and the identifiers a line carries. One implementation file
// per platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trova::logfile {

// Opens the file (append-only, created when missing, never truncated) with an
// exclusive non-blocking lock, writes `bytes` in one write, flushes it to
// disk and closes it. False when the file could not be opened or locked.
bool AppendLocked(const std::string& path, std::string_view bytes);

// Opens the file as AppendLocked does and closes it again.
bool Probe(const std::string& path);

// Writes bytes to the terminal (standard output) and flushes.
void EchoToConsole(std::string_view utf8);

uint64_t CurrentThreadId();

struct LocalTime {
  int day, month, year, hour, minute, second;
};
LocalTime Now();

}  // namespace trova::logfile
