/*
 * Gives the test file helpers their POSIX form: folders, files with an exact mode, environment
 * variables and permission checks. The part that needs care is running a test body as an ordinary
 * user. When the process is root, a forked child takes over the folder, drops its rights and sends
 * a text back through a pipe, and the parent then returns the folder to root.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/files.h"
#include "tests/support/files_platform.h"

namespace trova::testkit {
namespace files_platform {

std::string FallbackScratchRoot() {
  return "/var/lib/trova-test-scratch";
}

void MakeSharedFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    ::chmod(path.c_str(), 0755);  // whatever the umask says
  } else if (errno != EEXIST) {
    throw std::runtime_error("mkdir " + path);
  }
}

std::string MakeUniqueFolder(const std::string& prefix) {
  // mkdtemp overwrites the six X in place, so afterwards this string holds the name of the folder
  // made.
  std::string pattern = prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  return pattern;
}

void WriteWithMode(const std::string& path, const std::string& bytes, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // The mode is set once the stream has closed, so one without write permission, such as 0400,
  // cannot hinder the write before it.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::runtime_error("cannot chmod " + path);
  }
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace files_platform

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  // Drops the file type and keeps the set-id and sticky bits: 0100640 gives 0640.
  return st.st_mode & 07777;
}

namespace {

// Hands `folder` and everything below it to `owner`; false on the first
// refusal.
bool ChownTree(const std::string& folder, uid_t owner) {
  // A refused entry does not end the walk; it is remembered, and the folder itself is still handed
  // over last.
  bool ok = true;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), owner, owner) != 0) ok = false;
  }
  return ::chown(folder.c_str(), owner, owner) == 0 && ok;
}

}  // namespace

std::string RunUnprivileged(const std::string& folder, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(out[0]);
    std::string result;
    if (!ChownTree(folder, kNobody)) result = "chown failed";
    // The groups go first and the user last, because after setuid the process no longer has the
    // right to change its groups.
    if (result.empty() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      result = "cannot drop to nobody";
    }
    // A folder below a private one (a build tree in root's home) cannot be
    // reached by "nobody": that says nothing about the code under test.
    if (result.empty() && ::access(folder.c_str(), X_OK) != 0) result = kCannotRunUnprivileged;
    if (result.empty()) result = body();
    // Success travels as a word, so that an empty pipe can only mean that the child ended before
    // reporting.
    if (result.empty()) result = "ok";
    ssize_t ignored = ::write(out[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(out[1]);
  // Reading until end of file comes before waitpid, so a child with a text larger than the pipe
  // holds is not left blocked. End of file needs the parent's own write end closed first.
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Give the folder back so the caller can clean it up.
  if (!ChownTree(folder, 0)) return "chown back failed";
  if (result == "ok") return "";
  return result.empty() ? "the unprivileged child ended without a word" : result;
}

}  // namespace trova::testkit
