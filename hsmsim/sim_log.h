// The simulator's log: one line per event on standard error,
// "dd/mm/yyyy hh:mm:ss orvhsmd: message", written whole under a lock.
// Messages never contain passwords.
#pragma once

#include <string>

namespace orvsim {

void LogLine(const std::string& message);

}  // namespace orvsim
