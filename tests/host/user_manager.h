// A systemd user manager of a test's own: started in a private mount
// namespace (a tmpfs on /run/systemd with an empty `system` folder, so the
// manager and trovasync's install see "systemd runs" without touching the
// machine's own manager; scripts/lib/user-manager.sh), with its own runtime
// and configuration folders, and driven with systemctl inside that
// namespace. Needs root (unshare --mount).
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

namespace trova::testkit {

using namespace std::chrono_literals;

inline constexpr char kManager[] = "/lib/systemd/systemd";

// The script that starts the manager in the new mount namespace (shared
// with scripts/screenshots.sh): it takes the manager's path as $1.
inline const std::string kManagerScript = std::string(TROVA_SCRIPTS_DIR) + "/lib/user-manager.sh";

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
                                 "--propagation", "private", "/bin/sh", kManagerScript, kManager},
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

}  // namespace trova::testkit
