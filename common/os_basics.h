// Small operating-system services without a facility of their own: wiping
// memory so that the compiler may not drop the writes (a secret's last
// copy), the local calendar time of a moment, and random bytes fit for
// secrets. One implementation file per platform.
//
// Thread-safe; nothing here fails except as said.
#pragma once

#include <cstddef>
#include <ctime>

namespace trova {

// Overwrites `size` bytes at `data` with zeros; never optimised away.
void SecureZero(void* data, std::size_t size);

// The local calendar time of `moment` into *out; false when it cannot be
// converted (*out is then unspecified).
bool ToLocalTime(std::time_t moment, std::tm* out);

// Fills `size` bytes at `data` from the system's cryptographically secure
// random source (getrandom on Linux, BCryptGenRandom on Windows); false when
// the source fails (the bytes are then unspecified and must not be used).
bool FillRandomBytes(void* data, std::size_t size);

}  // namespace trova
