// trovasync under a real systemd: a user manager started by the test in a
// private mount namespace (a tmpfs on /run/systemd with an empty `system`
// folder, so the manager and the install see "systemd runs" without touching
// the machine's own manager), with its own runtime and configuration folders.
// The program is installed there from a folder whose name has a space, with a
// base folder whose name has a space and a '%', started, seen running with
// its status text, stopped, and removed.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/host/service_run.h"

namespace trova {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::WaitUntil;

const std::string kProgram = TROVASYNC_PATH;
constexpr char kManager[] = "/lib/systemd/systemd";

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class UserManager {
 public:
  UserManager(const testing::TempDir& top)
      : runtime_(top / "run"), config_(top / "config"), output_(top / "manager.out") {
    std::filesystem::create_directories(config_ + "/systemd/user");
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    env_ = {{"XDG_RUNTIME_DIR", runtime_}, {"XDG_CONFIG_HOME", config_}};
    manager_ = std::make_unique<testing::Child>(
        std::vector<std::string>{
            "/usr/bin/env", "-u", "NOTIFY_SOCKET", "-u", "DBUS_SESSION_BUS_ADDRESS",
            "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec " +
                std::string(kManager) + " --user"},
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
        testing::kStartLimit);
    if (up && !Ended()) {
      running_ = true;
      return "";
    }
    const auto out = testing::ReadBytes(output_);
    return "the user manager did not come up (" + Trimmed(state) + "): " +
           Trimmed(out.value_or(""));
  }

  // Runs a command inside the manager's mount namespace.
  int Run(const std::vector<std::string>& command, std::string* output, const Env& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/nsenter", "--target",
                                     std::to_string(manager_->pid()), "--mount", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    Env env = env_;
    env.insert(extra.begin(), extra.end());
    return testing::RunCommand(argv, env, output, nullptr, testing::kStopLimit);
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
  std::unique_ptr<testing::Child> manager_;
  bool running_ = false;
  bool ended_ = false;
};

TEST(SystemdManagerTest, InstallStartStatusStopRemove) {
  for (const char* tool : {kManager, "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/env"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root (unshare --mount)";

  testing::TempDir top;
  const std::string base = top / "base 100%";
  testing::MakeProductFolders(base, true);
  testing::WriteDeploymentFile(base);
  const std::string program = top / "bin dir/trovasync";
  std::filesystem::create_directories(top / "bin dir");
  std::filesystem::copy_file(kProgram, program);

  UserManager manager(top);
  if (const std::string why = manager.WaitUntilUp(); !why.empty()) GTEST_SKIP() << why;

  const Env install = {{"TROVA_UNIT_DIR", manager.UnitFolder()}, {"TROVA_BASE_DIR", base}};
  std::string output;
  ASSERT_EQ(manager.Run({program, "-i"}, &output, install), 0);
  ASSERT_EQ(output, "Servico instalado com sucesso.\n");
  // Installed on demand: loaded (the install had the manager reload), not running.
  EXPECT_EQ(manager.Property("LoadState"), "loaded");
  EXPECT_EQ(manager.Property("UnitFileState"), "static");
  EXPECT_EQ(manager.Property("ActiveState"), "inactive");

  // Type=notify: start returns once the service has reported running.
  ASSERT_EQ(manager.Run({"systemctl", "--user", "start", "trovasync.service"}, &output), 0)
      << output;
  EXPECT_EQ(manager.Property("ActiveState"), "active");
  EXPECT_EQ(manager.Property("StatusText").rfind("Em execução", 0), 0u);

  // After the first cycle (about 10 s after the start) the status tells its
  // outcome; without a directory the group query fails.
  ASSERT_TRUE(WaitUntil([&] { return manager.Property("StatusText").find("Último ciclo") !=
                                     std::string::npos; },
                        testing::kStartLimit))
      << manager.Property("StatusText");
  ASSERT_EQ(manager.Run({"systemctl", "--user", "status", "--no-pager", "trovasync.service"},
                        &output),
            0);
  EXPECT_NE(output.find("Integração do Active Directory com os HSMs da Orvane Networks"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Active: active (running)"), std::string::npos) << output;
  EXPECT_NE(output.find("Status: \"Em execução. Último ciclo "), std::string::npos) << output;
  EXPECT_NE(output.find("bin dir/trovasync"), std::string::npos) << output;

  ASSERT_EQ(manager.Run({"systemctl", "--user", "stop", "trovasync.service"}, &output), 0)
      << output;
  EXPECT_EQ(manager.Property("ActiveState"), "inactive");
  EXPECT_EQ(manager.Property("Result"), "success");

  const auto log = testing::LogMessages(testing::LogPathBelow(base));
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), testing::ClosingLines());
  for (const char* line : {"Info|Servico iniciado", "Info|Inicio da requisicao para termino do servico",
                           "Info|Todas as funcoes foram notificadas para termino do servico",
                           "Info|Servico em modo de encerramento",
                           "Info|As pesquisas no AD foram canceladas"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }

  ASSERT_EQ(manager.Run({program, "-d"}, &output, install), 0);
  EXPECT_EQ(output, "Servico desinstalado com sucesso.\n");
  EXPECT_EQ(manager.Property("LoadState"), "not-found");
}

}  // namespace
}  // namespace trova
