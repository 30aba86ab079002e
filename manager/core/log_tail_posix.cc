// LogTailFile on POSIX: open without waiting, fstat for identity and size,
// pread at offsets (the file's own position is never used).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "manager/core/log_tail.h"

namespace trova {

LogTailFile::~LogTailFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

LogTailState LogTailFile::Open(const std::string& path, int* error) {
  // O_NONBLOCK: a FIFO under the log's name would otherwise hold the
  // reading thread until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return errno == ENOENT || errno == ENOTDIR ? LogTailState::kMissing : LogTailState::kUnreadable;
  }
  handle_ = fd;
  *error = 0;
  return LogTailState::kShown;
}

bool LogTailFile::Stat(Facts* facts, int* error) const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    *error = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = 0;  // not a regular file
    return false;
  }
  facts->identity[0] = static_cast<uint64_t>(st.st_dev);
  facts->identity[1] = static_cast<uint64_t>(st.st_ino);
  facts->size = static_cast<uint64_t>(st.st_size);
  return true;
}

int64_t LogTailFile::ReadAt(uint64_t offset, char* buffer, size_t n) const {
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(handle_), buffer, n, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

}  // namespace trova
