// A systemd user manager of a test's own: started in a private mount
// namespace (a tmpfs on /run/systemd with an empty `system` folder, so the
// manager and trovasync's install see "systemd runs" without touching the
// machine's own manager), with its own runtime and configuration folders, and
// driven with systemctl inside that namespace. Needs root (unshare --mount).
// Test-only.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace trova::testing {

using namespace std::chrono_literals;

inline constexpr char kManager[] = "/lib/systemd/systemd";

// Run by /bin/sh in the new mount namespace, with the manager's path as $1.
// A manager moves every process it finds in its own cgroup into its
// "init.scope": it gets a fresh child cgroup (in the systemd and in the
// unified hierarchy, whichever exist), so that only the manager is there and
// nothing of the machine is moved. Once the manager has ended, the script
// leaves that cgroup and removes it.
inline constexpr char kManagerScript[] = R"sh(
set -u
made=""
own_cgroup() {
  dir="$1$2/trova-user-manager-$$"
  mkdir "$dir" && echo $$ > "$dir/cgroup.procs" || {
    echo "no cgroup of its own for the user manager below $1$2"; exit 90; }
  made="$made $1$2|$dir"
}
legacy=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
unified=$(sed -n 's/^0:://p' /proc/self/cgroup)
if [ -n "$legacy" ]; then own_cgroup /sys/fs/cgroup/systemd "${legacy%/}"; fi
if [ -n "$unified" ]; then
  root=/sys/fs/cgroup; [ -d /sys/fs/cgroup/unified ] && root=/sys/fs/cgroup/unified
  own_cgroup "$root" "${unified%/}"
fi
mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system || exit 91
"$1" --user &
manager=$!
trap 'kill -TERM $manager' TERM INT
wait $manager; wait $manager
for pair in $made; do
  echo $$ > "${pair%%|*}/cgroup.procs"
  find "${pair#*|}" -depth -type d -exec rmdir {} \; 2>/dev/null
done
)sh";

// Why a user manager cannot be tried here at all; empty when it can.
inline std::string UserManagerUnavailable() {
  for (const char* tool : {kManager, "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/env"}) {
    if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  if (geteuid() != 0) return "a private mount namespace needs root (unshare --mount)";
  return "";
}

inline std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class UserManager {
 public:
  // Keeps its folders below `top`.
  explicit UserManager(const std::string& top)
      : runtime_(top + "/run"), config_(top + "/config"), output_(top + "/manager.out") {
    std::filesystem::create_directories(config_ + "/systemd/user");
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    env_ = {{"XDG_RUNTIME_DIR", runtime_}, {"XDG_CONFIG_HOME", config_}};
    manager_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/env", "-u", "NOTIFY_SOCKET", "-u",
                                 "DBUS_SESSION_BUS_ADDRESS", "/usr/bin/unshare", "--mount",
                                 "--propagation", "private", "/bin/sh", "-c", kManagerScript,
                                 "user-manager", kManager},
        env_, output_);
  }
  ~UserManager() {
    if (running_ && !Ended()) {
      Run({"systemctl", "--user", "exit"}, nullptr);
      manager_->Wait(60s);
    }
  }

  // Empty when the manager is up; else why it is not.
  std::string WaitUntilUp() {
    std::string state;
    const bool up = WaitUntil(
        [&] {
          if (Ended()) return true;
          return Run({"systemctl", "--user", "is-system-running"}, &state) != -1 &&
                 (Trimmed(state) == "running" || Trimmed(state) == "degraded");
        },
        kStartLimit);
    if (up && !Ended()) {
      running_ = true;
      return "";
    }
    const std::string out = ReadBytes(output_).value_or("");
    return "the user manager did not come up (" + Trimmed(state) + "): " + Trimmed(out);
  }

  // Runs a command inside the manager's mount namespace (the namespace of
  // the script that started it).
  int Run(const std::vector<std::string>& command, std::string* output, const Env& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/nsenter", "--target",
                                     std::to_string(manager_->pid()), "--mount", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    Env env = env_;
    env.insert(extra.begin(), extra.end());
    return RunCommand(argv, env, output, nullptr, kStopLimit);
  }

  std::string Property(const std::string& name) {
    std::string value;
    Run({"systemctl", "--user", "show", "-p", name, "--value", "trovasync.service"}, &value);
    return Trimmed(value);
  }

  std::string UnitFolder() const { return config_ + "/systemd/user"; }

 private:
  bool Ended() {
    if (!ended_ && manager_->Wait(0ms) != -1) ended_ = true;
    return ended_;
  }

  std::string runtime_, config_, output_;
  Env env_;
  std::unique_ptr<Child> manager_;
  bool running_ = false;
  bool ended_ = false;
};

}  // namespace trova::testing
