// Small helpers shared by the tests of the common layer and of the log: a
// private temporary folder per test, whole-file reads and writes, and a scoped
// environment variable. Test-only; not thread-safe (tests set them up on the
// main thread before starting any thread of their own).
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace trova::testing {

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it when
// the object goes away. Unique per process and call, so tests may run in
// parallel.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trova-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, so removal works.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes, unsigned mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(path.c_str(), mode);
}

inline std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// Sets (or, with nullopt, removes) an environment variable for the lifetime
// of the object and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The folder that holds the settings and deployment files below `base`.
inline std::string ProductFolder(const std::string& base) {
  return base + "/Orvane Networks/HSM Orvane";
}

// Creates <base>/Orvane Networks/HSM Orvane (and data/ when asked).
inline void MakeProductFolders(const std::string& base, bool withData) {
  std::filesystem::create_directories(ProductFolder(base) + (withData ? "/data" : ""));
}

// What RunUnprivileged gives when "nobody" cannot reach the folder; the
// caller skips its test then.
inline constexpr char kCannotRunUnprivileged[] = "cannot run unprivileged here";

// Runs `body` without root's power to bypass permissions: directly when the
// process is not root, else in a forked child that hands `folder` (and what
// is in it) to the user "nobody" (65534) and drops to that user. `body`
// returns an empty text when all is well, else what went wrong; the same
// text comes back to the caller.
inline std::string RunUnprivileged(const std::string& folder,
                                   const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(out[0]);
    std::string result;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) result = "chown failed";
    }
    if (::chown(folder.c_str(), kNobody, kNobody) != 0) result = "chown failed";
    if (result.empty() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      result = "cannot drop to nobody";
    }
    // A folder below a private one (TMPDIR in root's home) cannot be reached
    // by "nobody": that says nothing about the code under test.
    if (result.empty() && ::access(folder.c_str(), X_OK) != 0) result = kCannotRunUnprivileged;
    if (result.empty()) result = body();
    if (result.empty()) result = "ok";
    ssize_t ignored = ::write(out[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Give the folder back so the caller can clean it up.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), 0, 0) != 0) break;
  }
  if (::chown(folder.c_str(), 0, 0) != 0) return "chown back failed";
  if (result == "ok") return "";
  return result.empty() ? "the unprivileged child ended without a word" : result;
}

}  // namespace trova::testing
