// The line every program of the project prints for --version: its name and
// the project's four-part version (CMake's project version, compiled in).
// Pure; thread-safe.
#pragma once

#include <string>

namespace trova {

// "<program> a.b.c.d\n".
std::string VersionLine(const char* program);

}  // namespace trova
