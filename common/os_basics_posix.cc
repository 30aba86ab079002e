#include <string.h>

#include "common/os_basics.h"

namespace trova {

void SecureZero(void* data, std::size_t size) {
  explicit_bzero(data, size);
}

bool ToLocalTime(std::time_t moment, std::tm* out) {
  return localtime_r(&moment, out) != nullptr;
}

}  // namespace trova
