// The service under a real systemd user manager doing real work: the Samba
// test DC holds the watched group, a private orvhsmd is the HSM, and
// `systemctl status` shows the last cycle's outcome with its counts.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/host/user_manager.h"
#include "tests/support/world.h"

namespace trova {
namespace {

using testkit::UserManager;
using testkit::WaitUntil;

const std::string kProgram = TROVASYNC_PATH;

TEST(SystemdE2ETest, StatusShowsTheLastCycle) {
  // A machine that cannot run a user manager skips the test; a world that is not ready, below,
  // fails it.
  if (const std::string why = testkit::UserManagerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::World world;
  if (!world.ready()) GTEST_FAIL() << world.why();

  // The tag goes into the user and group names, so that they stay apart from entries of other
  // runs.
  const std::string tag = testkit::UniqueTag();
  auto& directory = world.directory();
  const auto ana = directory.AddUser("svc " + tag + " Ana", "S" + tag + "ana");
  const auto bia = directory.AddUser("svc " + tag + " Bia", "S" + tag + "bia");
  world.Configure(directory.AddGroup("svc " + tag + " Grupo", {ana.dn, bia.dn}), "no");

  // Declared before the manager and so destroyed after it: the manager's destructor still runs
  // systemctl against the runtime folder below this one.
  testkit::TempDir top;
  UserManager manager(top.path());
  if (const std::string why = manager.WaitUntilUp(); !why.empty()) GTEST_SKIP() << why;
  // Passed again to the removal at the end, which must look in the same unit folder as the
  // install.
  const testkit::Env install = {{"TROVA_UNIT_DIR", manager.UnitFolder()},
                                {"TROVA_BASE_DIR", world.base()}};
  std::string output;
  ASSERT_EQ(manager.Run({kProgram, "-i"}, &output, install), 0);
  ASSERT_EQ(output, "Servico instalado com sucesso.\n");
  ASSERT_EQ(manager.Run({"systemctl", "--user", "start", "trovasync.service"}, &output), 0)
      << output;

  // The first cycle creates both members in the HSM.
  ASSERT_TRUE(WaitUntil(
      [&] { return manager.Property("StatusText").find("Último ciclo") != std::string::npos; },
      std::chrono::seconds(120)))
      << manager.Property("StatusText");
  ASSERT_EQ(
      manager.Run({"systemctl", "--user", "status", "--no-pager", "trovasync.service"}, &output),
      0);
  EXPECT_NE(output.find("Active: active (running)"), std::string::npos) << output;
  EXPECT_NE(output.find("Status: \"Em execução. Último ciclo "), std::string::npos) << output;
  // Both group members are new to the HSM, hence 2 members and 2 created, with every other count
  // 0.
  EXPECT_NE(output.find(": 2 membros, 2 criados, 0 desbloqueados, 0 bloqueados, 0 removidos, "
                        "0 falhas\""),
            std::string::npos)
      << output;
  // Asks the HSM itself, so the test does not rest on the counts the service reports.
  const auto users = world.HsmUsers();
  EXPECT_EQ(users.count(ana.hsmId), 1u);
  EXPECT_EQ(users.count(bia.hsmId), 1u);

  ASSERT_EQ(manager.Run({"systemctl", "--user", "stop", "trovasync.service"}, &output), 0)
      << output;
  // systemctl stop returns once the stop job is done, so the state is read without polling.
  EXPECT_EQ(manager.Property("ActiveState"), "inactive");
  const auto lines = world.Lines();
  // Only the last three lines are compared, as the earlier ones vary with the cycles; with fewer
  // than three, end() - 3 would point before the start.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Info|Servico parado", "Info|Variaveis finalizadas",
                                      "Info|Log parado"}));
  EXPECT_EQ(manager.Run({kProgram, "-d"}, &output, install), 0);
}

}  // namespace
}  // namespace trova
