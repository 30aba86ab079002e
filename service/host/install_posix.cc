#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/folder.h"
#include "common/text.h"
#include "service/host/install.h"

extern char** environ;

namespace trova {
namespace {

constexpr char kDefaultUnitFolder[] = "/etc/systemd/system";
constexpr char kUnitFileName[] = "trovasync.service";
// Long enough for a cycle under way to finish its current step.
constexpr char kStopTimeout[] = "15min";
// The target an enabled service starts with at boot.
constexpr char kStartAtBootTarget[] = "multi-user.target";

// The folder that receives the unit file, without a trailing separator.
std::string ServiceUnitFolder() {
  const char* env = std::getenv("TROVA_UNIT_DIR");
  std::string folder = env != nullptr && env[0] != '\0' ? env : kDefaultUnitFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool IsValidUtf8(std::string_view text) {
  return EncodeUtf8(DecodeUtf8(text)) == text;
}

// `value` in double quotes as systemd reads it back: backslash and quote
// escaped, '%' doubled (specifier), '$' doubled where the line expands
// variables. Control characters and text that is not UTF-8 cannot be written
// into a unit file safely: false.
bool QuoteForUnit(std::string_view value, bool expandsVariables, std::string* out) {
  if (!IsValidUtf8(value)) return false;
  std::string quoted = "\"";
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    if (c == '$' && expandsVariables) quoted += '$';
    quoted += c;
  }
  *out = quoted + "\"";
  return true;
}

// A comment line cannot end early except at a line break: those become blanks.
std::string CommentText(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

// The base folder when it was chosen through TROVA_BASE_DIR, as an absolute
// path: the service starts in "/" and must find the same files.
std::optional<std::string> ChosenBaseFolder() {
  const char* env = std::getenv("TROVA_BASE_DIR");
  if (env == nullptr || env[0] == '\0') return std::nullopt;
  std::string base = NarrowText(ResolveProgramFilesFolder());
  if (!base.empty() && base[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) base = std::string(cwd) + "/" + base;
  }
  return base;
}

std::string UnitFileText(const std::string& execStart,
                         const std::optional<std::string>& environment,
                         const std::string& contact) {
  std::string text = "# " + CommentText(ServiceDescriptionText(contact)) + "\n";
  text += "[Unit]\n";
  text += std::string("Description=") + kServiceDisplayName + "\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + execStart + "\n";
  if (environment) text += "Environment=" + *environment + "\n";
  text += std::string("TimeoutStopSec=") + kStopTimeout + "\n";
  // What `systemctl enable` links the unit into; installing it enables
  // nothing, so the service still starts only when asked. It stands here and
  // not in a drop-in: systemctl would read it there too, but Debian's
  // packaging helpers look for it only in the unit file, and without it they
  // would leave an administrator's enablement behind at purge.
  text += "\n[Install]\n";
  text += std::string("WantedBy=") + kStartAtBootTarget + "\n";
  return text;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Has the manager that reads `folder` load its unit files again. Only a
// running systemd has something to reload; its answer is not examined.
void ReloadServiceManager(const std::string& folder) {
  struct stat st {};
  if (stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<const char*> args = {"systemctl"};
  if (EndsWith(folder, "/systemd/user")) {
    args.push_back("--user");
  } else if (!EndsWith(folder, "/systemd/system")) {
    return;  // a folder no manager reads
  }
  args.push_back("daemon-reload");
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr,
                                   const_cast<char* const*>(args.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void PrintInstallLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void InstallService() {
  const std::string contact = LoadSupportContact();

  // 1. The program's own full path.
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) {
    PrintServiceActionFailure(ServiceAction::kInstall, 1, static_cast<uint32_t>(errno), contact);
    return;
  }
  // The program's path is not subject to variable expansion (only its
  // arguments are), so a '$' in it stays single; '%' specifiers apply.
  std::string execStart;
  if (!QuoteForUnit(std::string_view(self, static_cast<size_t>(length)), false, &execStart)) {
    PrintServiceActionFailure(ServiceAction::kInstall, 1, static_cast<uint32_t>(EINVAL), contact);
    return;
  }

  // 2. The unit folder must take a file: the new unit is written to a
  // temporary file there first, so that no half-written unit is ever seen.
  const std::string folder = ServiceUnitFolder();
  std::string temporary = folder + "/." + kUnitFileName + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    PrintServiceActionFailure(ServiceAction::kInstall, 2, static_cast<uint32_t>(errno), contact);
    return;
  }

  // 3. The unit file. Linking the finished file to its name fails when a
  // unit of that name exists: an installed service is never overwritten.
  int error = 0;
  std::optional<std::string> environment;
  if (const std::optional<std::string> base = ChosenBaseFolder()) {
    environment.emplace();
    if (!QuoteForUnit("TROVA_BASE_DIR=" + *base, false, &*environment)) error = EINVAL;
  }
  if (error == 0) {
    const std::string text = UnitFileText(execStart, environment, contact);
    if (fchmod(fd, 0644) != 0 || !WriteAll(fd, text) || fsync(fd) != 0) error = errno;
  }
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && link(temporary.c_str(), (folder + "/" + kUnitFileName).c_str()) != 0) {
    error = errno;
  }
  unlink(temporary.c_str());
  if (error != 0) {
    PrintServiceActionFailure(ServiceAction::kInstall, 3, static_cast<uint32_t>(error), contact);
    return;
  }

  // 4. The description is part of the unit file; the manager picks it up.
  ReloadServiceManager(folder);
  PrintInstallLine("Servico instalado com sucesso.");
}

void UninstallService() {
  const std::string contact = LoadSupportContact();

  // 1. The unit folder, which must allow its entries to be removed.
  const std::string folder = ServiceUnitFolder();
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    PrintServiceActionFailure(ServiceAction::kRemove, 1, static_cast<uint32_t>(errno), contact);
    return;
  }

  // 2. The unit file of the service.
  const std::string unit = folder + "/" + kUnitFileName;
  struct stat st {};
  if (lstat(unit.c_str(), &st) != 0) {
    PrintServiceActionFailure(ServiceAction::kRemove, 2, static_cast<uint32_t>(errno), contact);
    return;
  }

  // 3. Deleting it. A running service keeps running until it stops.
  if (unlink(unit.c_str()) != 0) {
    PrintServiceActionFailure(ServiceAction::kRemove, 3, static_cast<uint32_t>(errno), contact);
    return;
  }
  ReloadServiceManager(folder);
  PrintInstallLine("Servico desinstalado com sucesso.");
}

}  // namespace trova
