#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/atomic_file.h"

namespace trova {

PrivacyRules PlatformPrivacyRules() {
  return PrivacyRules::kUnixModes;
}

namespace {

mode_t ModeFor(FileAccess access) {
  return access == FileAccess::kPrivate ? 0600 : 0644;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status ReadFileBytes(const std::string& path, std::string* content, size_t maxBytes) {
  content->clear();
  // Non-blocking, so that a FIFO in place of the file is refused below
  // instead of holding the caller until some writer opens it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::PosixError(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Status failed = Status::PosixError(path, errno);
    ::close(fd);
    return failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Invalid(path, "não é um arquivo comum");
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return Status::Invalid(path, "arquivo grande demais");
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Status failed = Status::PosixError(path, errno);
      ::close(fd);
      content->clear();
      return failed;
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
    if (content->size() > maxBytes) {  // grew while being read
      ::close(fd);
      content->clear();
      return Status::Invalid(path, "arquivo grande demais");
    }
  }
  ::close(fd);
  return Status::Ok();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Whether the open file is a regular file of the effective user.
Status CheckOwnFlag(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::PosixError(path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Invalid(path, "não é um arquivo comum");
  if (st.st_uid != ::geteuid()) return Status::Invalid(path, "pertence a outro usuário");
  return Status::Ok();
}

}  // namespace

Status CreateOwnFlagFile(const std::string& path) {
  const mode_t mode = ModeFor(FileAccess::kPrivate);
  // O_EXCL never follows a symlink: one in the way (even a dangling one)
  // answers EEXIST and is looked at below without being followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  const bool created = fd >= 0;
  if (!created) {
    if (errno != EEXIST) return Status::PosixError(path, errno);
    // Read-only and non-blocking: a FIFO or a device in its place is looked
    // at, not waited on or written to.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      return errno == ELOOP ? Status::Invalid(path, "é um link simbólico")
                            : Status::PosixError(path, errno);
    }
  }
  Status result = CheckOwnFlag(fd, path);
  // A file system that gives new files another owner (root squashed on NFS)
  // would leave a flag that counts for nobody.
  if (!result.ok() && created) ::unlink(path.c_str());
  if (result.ok() && created && ::fchmod(fd, mode) != 0) {
    result = Status::PosixError(path, errno);
  }
  if (result.ok() && !created && ::futimens(fd, nullptr) != 0) {
    result = Status::PosixError(path, errno);
  }
  ::close(fd);
  return result;
}

Status RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? Status::Ok() : Status::PosixError(path, errno);
}

Status FileFactsOf(const std::string& path, FileFacts* facts) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Status::PosixError(path, errno);
  facts->ownedBySelf = st.st_uid == ::geteuid();
  facts->othersHaveAccess = (st.st_mode & 077) != 0;
  facts->symlink = S_ISLNK(st.st_mode);
  facts->regular = S_ISREG(st.st_mode);
  facts->modifiedAt = static_cast<int64_t>(st.st_mtim.tv_sec);
  return Status::Ok();
}

namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Flushes the folder's entries (a rename or a link) to disk.
void SyncFolder(const std::string& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// A temporary file beside `path` (*tmpl names it) holding `content`, flushed
// and closed; `prepare` runs on its descriptor before the write (mode,
// owner) and returns 0 or an errno. Returns 0 or the errno of the first step
// that failed; -1 when no temporary file could be made (errno tells why).
template <typename Prepare>
int WriteTemporary(const std::string& path, std::string_view content, std::string* tmpl,
                   Prepare prepare) {
  *tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl->data());
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  int failure = prepare(fd);
  if (failure == 0 && !WriteAll(fd, content)) failure = errno;
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  return failure;
}

// The temporary file, flushed, renamed over `path`, and the folder flushed.
// With `keepExisting` an existing file's mode (and, when allowed, owner)
// carry over; otherwise the new file has `newFileMode` and the process's
// user.
Status Replace(const std::string& path, std::string_view content, mode_t newFileMode,
               bool keepExisting) {
  const std::string folder = FolderOf(path);
  std::string tmpl;
  int failure = WriteTemporary(path, content, &tmpl, [&](int fd) {
    struct stat st {};
    mode_t mode = newFileMode;
    if (keepExisting && ::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      // Keep the owner too when we are allowed to (root editing a file of another user).
      if (::fchown(fd, st.st_uid, st.st_gid) != 0 && geteuid() == 0) return errno;
    }
    return ::fchmod(fd, mode) != 0 ? errno : 0;
  });
  if (failure < 0) return Status::PosixError(folder, errno);
  if (failure == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(tmpl.c_str());
    return Status::PosixError(path, failure);
  }
  SyncFolder(folder);
  return Status::Ok();
}

}  // namespace

Status ReplaceFileAtomically(const std::string& path, std::string_view content,
                             FileAccess newFileAccess) {
  return Replace(path, content, ModeFor(newFileAccess), true);
}

Status WriteFileAtomically(const std::string& path, std::string_view content, FileAccess access) {
  return Replace(path, content, ModeFor(access), false);
}

Status CreateFileAtomically(const std::string& path, std::string_view content, FileAccess access) {
  const std::string folder = FolderOf(path);
  std::string tmpl;
  int failure = WriteTemporary(
      path, content, &tmpl, [&](int fd) { return ::fchmod(fd, ModeFor(access)) != 0 ? errno : 0; });
  if (failure < 0) return Status::PosixError(folder, errno);
  // A hard link never replaces what is there: it fails with EEXIST.
  if (failure == 0 && ::link(tmpl.c_str(), path.c_str()) != 0) failure = errno;
  ::unlink(tmpl.c_str());
  if (failure != 0) return Status::PosixError(path, failure);
  SyncFolder(folder);
  return Status::Ok();
}

Status CreateFolder(const std::string& path, FileAccess access) {
  // Search permission wherever read is given.
  const mode_t mode = ModeFor(access) | (access == FileAccess::kPrivate ? 0100 : 0111);
  if (::mkdir(path.c_str(), mode) != 0) {
    return errno == EEXIST ? Status::Ok() : Status::PosixError(path, errno);
  }
  // The mode without the umask's say.
  if (::chmod(path.c_str(), mode) != 0) return Status::PosixError(path, errno);
  return Status::Ok();
}

}  // namespace trova
