#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "service/log/log_file.h"

namespace trova::logfile {
namespace {

// The open, locked file; -1 with the cause in *status. A symlink is refused
// (O_NOFOLLOW) so that nobody can point the service's writes elsewhere;
// O_NONBLOCK keeps a FIFO from holding the open until a reader comes.
int OpenLocked(const std::string& path, Status* status) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0640);
  if (fd < 0) {
    *status = errno == ELOOP ? Status::Invalid(path, "é um link simbólico")
                             : Status::PosixError(path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *status = Status::Invalid(path, "não é um arquivo comum");
    ::close(fd);
    return -1;
  }
  // "No sharing while open": another holder of the lock (a second service
  // instance, an administrator's tool) makes this line fail rather than wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *status = Status::PosixError(path, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool AppendLocked(const std::string& path, std::string_view bytes) {
  Status status;
  int fd = OpenLocked(path, &status);
  if (fd < 0) return false;
  // Under the lock nobody else appends: the size now is where this line begins.
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  bool whole = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // A file system that allocates late reports the full disk at the flush:
  // that line is not on disk either. (EINVAL: no flush on this file system.)
  if (whole && ::fdatasync(fd) != 0 && errno != EINVAL) whole = false;
  // A fragment would glue the next line to it: take it back.
  // A failed truncation leaves the fragment; the line is reported lost
  // either way, and nothing more can be done about it here.
  if (!whole && sized && ::ftruncate(fd, st.st_size) == 0) ::fdatasync(fd);
  ::close(fd);  // also releases the lock
  return whole;
}

Status Probe(const std::string& path) {
  Status status;
  int fd = OpenLocked(path, &status);
  if (fd < 0) return status;
  ::close(fd);
  return Status::Ok();
}

namespace {

void WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void EchoToConsole(std::string_view utf8) {
  WriteAllTo(STDOUT_FILENO, utf8);
}

void EchoToErrors(std::string_view utf8) {
  WriteAllTo(STDERR_FILENO, utf8);
}

uint64_t CurrentThreadId() {
  return static_cast<uint64_t>(::syscall(SYS_gettid));
}

LocalTime Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return LocalTime{tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace trova::logfile
