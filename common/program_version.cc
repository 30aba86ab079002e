/*
 * Joins the program's name and the four version macros, separated by dots, into one line.
 */
#include "common/program_version.h"

namespace trova {

std::string VersionLine(const char* program) {
  return std::string(program) + " " + std::to_string(TROVA_VERSION_MAJOR) + "." +
         std::to_string(TROVA_VERSION_MINOR) + "." + std::to_string(TROVA_VERSION_PATCH) + "." +
         std::to_string(TROVA_VERSION_TWEAK) + "\n";
}

}  // namespace trova
