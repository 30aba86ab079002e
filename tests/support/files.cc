#include "tests/support/files.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/ini_file.h"
#include "common/trusted_file.h"

namespace trova::testkit {

std::string ScratchRoot() {
  // CA files that tests write must pass the programs' own trust check, so
  // their folders may not sit below one that others can write (a checkout
  // below /tmp, say); then a root-owned folder of the system serves.
  static const std::string root = [] {
    const std::string preferred = TROVA_TEST_SCRATCH_DIR;
    const std::string parent = std::filesystem::path(preferred).parent_path().string();
    return CheckTrustedFolder(parent).ok() ? preferred : std::string("/var/lib/trova-test-scratch");
  }();
  if (::mkdir(root.c_str(), 0755) == 0) {
    ::chmod(root.c_str(), 0755);  // whatever the umask says
  } else if (errno != EEXIST) {
    throw std::runtime_error("mkdir " + root);
  }
  return root;
}

TempDir::TempDir() {
  std::string pattern = ScratchRoot() + "/trova-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, so removal works.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteBytes(const std::string& path, const std::string& bytes, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {

// Hands `folder` and everything below it to `owner`; false on the first
// refusal.
bool ChownTree(const std::string& folder, uid_t owner) {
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
    if (result.empty() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      result = "cannot drop to nobody";
    }
    // A folder below a private one (a build tree in root's home) cannot be
    // reached by "nobody": that says nothing about the code under test.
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
  if (!ChownTree(folder, 0)) return "chown back failed";
  if (result == "ok") return "";
  return result.empty() ? "the unprivileged child ended without a word" : result;
}

std::string IniValue(const std::string& path, std::string_view section, std::string_view key) {
  std::string value;
  const Status read = ReadIniValue(path, section, key, &value);
  if (read.ok() || read.errorNumber() == ENOENT) return value;
  return "<ilegível: " + read.ToString() + ">";
}

}  // namespace trova::testkit
