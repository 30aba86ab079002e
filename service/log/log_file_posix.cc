#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "service/log/log_file.h"

namespace trova::logfile {
namespace {

int OpenLocked(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return -1;
  // "No sharing while open": another holder of the lock (a second service
  // instance, an administrator's tool) makes this line fail rather than wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool AppendLocked(const std::string& path, std::string_view bytes) {
  int fd = OpenLocked(path);
  if (fd < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::fdatasync(fd);
  ::close(fd);  // also releases the lock
  return true;
}

bool Probe(const std::string& path) {
  int fd = OpenLocked(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void EchoToConsole(std::string_view utf8) {
  while (!utf8.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    utf8.remove_prefix(static_cast<size_t>(n));
  }
}

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

LocalTime Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return LocalTime{tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace trova::logfile
