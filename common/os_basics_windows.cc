/*
 * Provides the same three services through the Windows API and C runtime, keeping no state between
 * calls.
 */
#include <windows.h>

#include <bcrypt.h>

#include <climits>

#include "common/os_basics.h"

namespace trova {

void SecureZero(void* data, std::size_t size) {
  SecureZeroMemory(data, size);
}

bool ToLocalTime(std::time_t moment, std::tm* out) {
  return localtime_s(out, &moment) == 0;
}

bool FillRandomBytes(void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    // BCryptGenRandom takes its length as a ULONG, so a larger request is split into pieces.
    const ULONG chunk = static_cast<ULONG>(size < ULONG_MAX ? size : ULONG_MAX);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace trova
