/*
 * Wipes memory, converts a time and gathers random bytes through the C library, keeping no state
 * between calls.
 */
#include <string.h>
#include <sys/random.h>

#include <cerrno>

#include "common/os_basics.h"

namespace trova {

void SecureZero(void* data, std::size_t size) {
  explicit_bzero(data, size);
}

bool ToLocalTime(std::time_t moment, std::tm* out) {
  return localtime_r(&moment, out) != nullptr;
}

bool FillRandomBytes(void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    // Blocks only until the kernel's pool is first initialised.
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may give fewer bytes than asked, so the next round continues where this one
    // stopped.
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace trova
