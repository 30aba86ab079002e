// The administrator's one-time removal allowance against real cycles (the
// Samba AD test DC, orvhsmd, trovactl and trovasync as processes): the next
// cycle that reaches the removal policy takes it whether or not the guard
// would have held, one granted more than 24 hours ago is discarded unused, and
// the dry run says an allowance is armed without taking it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ini_file.h"
#include "tests/support/process.h"
#include "tests/support/world.h"

namespace trova::testkit {
namespace {

ProcessResult Trovactl(World& world, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TROVACTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, Env{{"TROVA_BASE_DIR", world.base()}});
}

// How many lines start with `prefix` ("Label|message").
size_t CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Moves the file's modification time `hours` into the past.
void AgeBy(const std::string& path, int hours) {
  const timespec when[2] = {{std::time(nullptr) - hours * 3600, 0},
                            {std::time(nullptr) - hours * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(RemovalAllowanceE2E, NextCycleTakesItNeededOrNotAndAnOldOneIsDiscarded) {
  World world;
  if (!world.ready()) GTEST_FAIL() << world.why();
  const std::string tag = UniqueTag();
  Directory& d = world.directory();
  const TestUser stay = d.AddUser("lib " + tag + " Fica", "L" + tag + "fica");
  const TestUser first = d.AddUser("lib " + tag + " Sai1", "L" + tag + "sai1");
  const TestUser second = d.AddUser("lib " + tag + " Sai2", "L" + tag + "sai2");
  const std::string group = d.AddGroup("lib " + tag + " Grupo", {stay.dn, first.dn, second.dn});
  world.Configure(group, "block");
  // One managed user may leave per cycle; two are a mass removal.
  ASSERT_TRUE(WriteIniValue(world.productFolder() + "/deployment.ini", "deployment",
                            "removalthreshold", "1")
                  .ok());
  world.RunOneCycle();
  for (const TestUser* u : {&stay, &first, &second}) {
    ASSERT_EQ(world.HsmUsers().count(u->hsmId), 1u) << u->logon;
  }
  const std::string flag = world.productFolder() + "/data/allow-removals";

  // A cycle within the threshold takes the allowance all the same.
  ProcessResult granted = Trovactl(world, {"allow-removals"});
  ASSERT_EQ(granted.exitCode, 0) << granted.err;
  ASSERT_TRUE(std::filesystem::is_regular_file(flag));
  d.RemoveMember(group, first.dn);
  std::vector<std::string> lines = world.RunOneCycle();
  EXPECT_TRUE(world.HsmUsers()[first.hsmId]);  // blocked: one is within the threshold
  EXPECT_FALSE(std::filesystem::exists(flag)) << "an unused allowance lingered";
  EXPECT_EQ(CountStarting(lines, "Info|Liberacao unica do administrador nao foi necessaria"), 1u)
      << ::testing::PrintToString(lines);

  // Granted 25 hours ago: the next mass removal is held back and the
  // allowance is discarded.
  granted = Trovactl(world, {"allow-removals"});
  ASSERT_EQ(granted.exitCode, 0) << granted.err;
  AgeBy(flag, 25);
  d.RemoveMember(group, second.dn);
  lines = world.RunOneCycle();
  EXPECT_FALSE(world.HsmUsers()[second.hsmId]) << "an expired allowance let a mass removal through";
  EXPECT_FALSE(std::filesystem::exists(flag));
  EXPECT_EQ(CountStarting(lines, "Atencao|Liberacao unica do administrador expirada"), 1u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(CountStarting(lines, "Erro|Protecao contra remocao em massa: 2 usuario(s)"), 1u);

  // A fresh one: the dry run and trovactl say it is armed and leave it; the
  // next cycle uses it.
  granted = Trovactl(world, {"allow-removals"});
  ASSERT_EQ(granted.exitCode, 0) << granted.err;
  const ProcessResult plan =
      RunProcess({TROVASYNC_PATH, "--plan"}, Env{{"TROVA_BASE_DIR", world.base()}});
  EXPECT_EQ(plan.exitCode, 3) << plan.out << plan.err;
  EXPECT_TRUE(Has(plan.out, "Liberação única de remoções: armada até ")) << plan.out;
  EXPECT_TRUE(Has(plan.out, "Com ela, o próximo ciclo passa do limite de 1.")) << plan.out;
  const ProcessResult show = Trovactl(world, {"show"});
  EXPECT_TRUE(Has(show.out, "Liberação única de remoções: armada")) << show.out;
  ASSERT_TRUE(std::filesystem::exists(flag)) << "the dry run took the allowance";
  lines = world.RunOneCycle();
  EXPECT_TRUE(world.HsmUsers()[second.hsmId]);
  EXPECT_FALSE(world.HsmUsers()[stay.hsmId]);
  EXPECT_FALSE(std::filesystem::exists(flag));
  EXPECT_EQ(CountStarting(lines, "Atencao|Liberacao unica do administrador usada: 2 usuario(s)"),
            1u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(CountStarting(lines, "Erro|Protecao contra remocao em massa"), 0u);
}

}  // namespace
}  // namespace trova::testkit
