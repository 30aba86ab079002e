// trovasync under a real systemd: a user manager started by the test in a
// private mount namespace (a tmpfs on /run/systemd with an empty `system`
// folder, so the manager and the install see "systemd runs" without touching
// the machine's own manager), with its own runtime and configuration folders.
// The program is installed there from a folder whose name has a space, with a
// base folder whose name has a space and a '%', started, seen running with
// its status text, stopped, and removed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/host/service_run.h"
#include "tests/host/user_manager.h"

namespace trova {
namespace {

using namespace std::chrono_literals;
using namespace testkit;

const std::string kProgram = TROVASYNC_PATH;

TEST(SystemdManagerTest, InstallStartStatusStopRemove) {
  if (const std::string why = testkit::UserManagerUnavailable(); !why.empty()) GTEST_SKIP() << why;

  testkit::TempDir top;
  const std::string base = top / "base 100%";
  testkit::MakeProductFolders(base, true);
  testkit::WriteDeploymentFile(base);
  const std::string program = top / "bin dir/trovasync";
  std::filesystem::create_directories(top / "bin dir");
  std::filesystem::copy_file(kProgram, program);

  UserManager manager(top.path());
  if (const std::string why = manager.WaitUntilUp(); !why.empty()) GTEST_SKIP() << why;

  const Env install = {{"TROVA_UNIT_DIR", manager.UnitFolder()}, {"TROVA_BASE_DIR", base}};
  std::string output;
  ASSERT_EQ(manager.Run({program, "-i"}, &output, install), 0);
  ASSERT_EQ(output, "Servico instalado com sucesso.\n");
  // Installed on demand: loaded (the install had the manager reload), not
  // running, and not enabled ("disabled": it could be, having [Install]).
  EXPECT_EQ(manager.Property("LoadState"), "loaded");
  EXPECT_EQ(manager.Property("UnitFileState"), "disabled");
  EXPECT_EQ(manager.Property("ActiveState"), "inactive");

  // Type=notify: start returns once the service has reported running.
  ASSERT_EQ(manager.Run({"systemctl", "--user", "start", "trovasync.service"}, &output), 0)
      << output;
  EXPECT_EQ(manager.Property("ActiveState"), "active");
  EXPECT_EQ(manager.Property("StatusText").rfind("Em execução", 0), 0u);

  // After the first cycle (about 10 s after the start) the status tells its
  // outcome; without a directory the group query fails.
  ASSERT_TRUE(WaitUntil(
      [&] { return manager.Property("StatusText").find("Último ciclo") != std::string::npos; },
      testkit::kStartLimit))
      << manager.Property("StatusText");
  ASSERT_EQ(
      manager.Run({"systemctl", "--user", "status", "--no-pager", "trovasync.service"}, &output),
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

  const auto log = testkit::LogMessages(testkit::LogPathBelow(base));
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), testkit::ClosingLines());
  for (const char* line :
       {"Info|Servico iniciado", "Info|Inicio da requisicao para termino do servico",
        "Info|Todas as funcoes foram notificadas para termino do servico",
        "Info|Servico em modo de encerramento", "Info|As pesquisas no AD foram canceladas"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }

  ASSERT_EQ(manager.Run({program, "-d"}, &output, install), 0);
  EXPECT_EQ(output, "Servico desinstalado com sucesso.\n");
  EXPECT_EQ(manager.Property("LoadState"), "not-found");
}

}  // namespace
}  // namespace trova
