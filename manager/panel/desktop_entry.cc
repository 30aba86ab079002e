/*
 * Finds whose desktop should get the launcher, works out that user's desktop folder and writes the
 * entry there. The owner's home leads to the folder, and the owner's uid must match the folder's
 * before anything is created in it. The new file is completed under a temporary name and then
 * renamed, so a failure on the way leaves an older entry as it was.
 */
#include "manager/panel/desktop_entry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

namespace trova {
namespace {

// The carriage return is cut at the end only, so the closing quote is still the last character in
// a file with CRLF line ends.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// One argument of Exec=: always in double quotes, with the four characters
// that stay special inside them escaped; then the value-level escape of the
// backslash and the field code character.
std::string ExecArgument(const std::string& path) {
  // Two passes, in this order, because the second must also double the backslashes that the first
  // adds: a$b becomes "a\$b" and then "a\\$b", and one backslash in the path ends up as four.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

// A short write goes on from where it stopped and an interrupted one is repeated; a write of 0
// bytes counts as failure, or the loop might never end.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<DesktopOwner> DesktopOwnerOfSession() {
  uid_t uid = ::getuid();
  // Who asked for root: pkexec and sudo each name the user they were run
  // by. Only root's own environment is asked (a user's could say anything,
  // and the launcher goes to the user's own desktop then).
  static constexpr const char* kCallerVariables[] = {"PKEXEC_UID", "SUDO_UID"};
  for (const char* name : kCallerVariables) {
    // An empty variable counts as unset, and the first one with text decides: SUDO_UID is not read
    // when PKEXEC_UID has a value.
    const char* text = uid == 0 ? std::getenv(name) : nullptr;
    if (text == nullptr || *text == '\0') continue;
    unsigned long value = 0;  // NOLINT(runtime/int)
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    // The whole text must be a number: "1000x" stops at the x and gives no owner, rather than
    // falling back to the next variable or to root.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    uid = static_cast<uid_t>(value);
    break;
  }
  // Holds the strings that `entry` points to, so the home folder is copied into the result before
  // this goes. A record that does not fit makes getpwuid_r fail, which gives no owner.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return DesktopOwner{found->pw_dir, found->pw_uid, found->pw_gid};
}

std::string DesktopFolderOf(const std::string& home) {
  std::ifstream in(home + "/.config/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    const std::string key = "XDG_DESKTOP_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    // With home /home/u, "$HOME/Area" gives /home/u/Area; 5 is the length of "$HOME". A value that
    // is neither this nor absolute is passed over and the reading goes on to the next line.
    if (unescaped.rfind("$HOME", 0) == 0) return home + unescaped.substr(5);
    if (!unescaped.empty() && unescaped.front() == '/') return unescaped;
  }
  return home + "/Desktop";
}

std::string DesktopEntryText(const std::string& executable) {
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Version=1.0\n" +
         "Name=" + kDesktopEntryDescription + "\n" + "Comment=" + kDesktopEntryDescription + "\n" +
         "Exec=" + ExecArgument(executable) + "\n" + "Terminal=false\n";
}

bool WriteDesktopShortcut(const DesktopOwner& owner, const std::string& executable) {
  if (executable.empty()) return false;
  const std::string folder = DesktopFolderOf(owner.home);
  // The folder stays open and the later steps work relative to this descriptor, so replacing the
  // path after the owner check cannot move the writing elsewhere.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st {};
  if (::fstat(dir, &st) != 0 || st.st_uid != owner.uid) {
    ::close(dir);
    return false;
  }
  std::random_device random;
  const std::string temp = ".trovapanel-" + std::to_string(random()) + ".tmp";
  const int fd =
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    ::close(dir);
    return false;
  }
  // Launchers are trusted by desktops only when executable and owned by
  // the user whose desktop shows them.
  bool ok = WriteAll(fd, DesktopEntryText(executable)) && ::fchmod(fd, 0755) == 0 &&
            ::fchown(fd, owner.uid, owner.gid) == 0 && ::fsync(fd) == 0;
  // Closes even when an earlier step failed, and counts a failed close as a failure, since a write
  // error may show only here.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::renameat(dir, temp.c_str(), dir, kDesktopEntryFileName) == 0;
  if (!ok) ::unlinkat(dir, temp.c_str(), 0);
  ::close(dir);
  return ok;
}

std::string OwnExecutablePath() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path without an error and adds no terminator, so a result that fills the
  // buffer may be incomplete and counts as unknown; 4095 bytes is the longest accepted.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return "";
  return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace trova
