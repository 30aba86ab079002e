#include <windows.h>

#include "common/os_basics.h"

namespace trova {

void SecureZero(void* data, std::size_t size) {
  SecureZeroMemory(data, size);
}

bool ToLocalTime(std::time_t moment, std::tm* out) {
  return localtime_s(out, &moment) == 0;
}

}  // namespace trova
