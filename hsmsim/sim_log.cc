/*
 * Builds each log line whole before taking the lock, then writes it to standard error, going on
 * after a partial write, so lines from concurrent threads don't mix.
 */
#include "hsmsim/sim_log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace orvsim {

void LogLine(const std::string& message) {
  static std::mutex mu;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%d/%m/%Y %H:%M:%S", &local);
  std::string line = std::string(stamp) + " orvhsmd: " + message + "\n";
  std::lock_guard lock(mu);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace orvsim
