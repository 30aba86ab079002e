#include <cstdlib>
#include <string_view>

#include "common/folder.h"
#include "common/text.h"

#ifndef TROVA_DEFAULT_BASE_DIR
#define TROVA_DEFAULT_BASE_DIR "/opt"
#endif
#ifndef TROVA_DEFAULT_CA_DIR
#define TROVA_DEFAULT_CA_DIR "/etc/trovasync"
#endif

namespace trova {

std::u16string ResolveProgramFilesFolder() {
  std::string_view base = TROVA_DEFAULT_BASE_DIR;
  const char* env = std::getenv("TROVA_BASE_DIR");
  if (env != nullptr && env[0] != '\0') base = env;
  // Keep the documented limit of the original buffer (259 units, no trailing
  // separator). A longer folder falls back to the default rather than being cut
  // into a different, wrong folder.
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.size() > 259) base = TROVA_DEFAULT_BASE_DIR;
  return WidenText(base);
}

std::u16string PathBelow(const std::u16string& base, std::u16string_view relative) {
  return base + std::u16string(relative);
}

std::string ResolveCaCopyFolder() {
  std::string_view folder = TROVA_DEFAULT_CA_DIR;
  const char* env = std::getenv("TROVA_CA_DIR");
  if (env != nullptr && env[0] != '\0') folder = env;
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

}  // namespace trova
