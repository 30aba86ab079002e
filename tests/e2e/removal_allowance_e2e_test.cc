// The administrator's one-time removal allowance against real cycles (the
// Samba AD test DC, orvhsmd, trovactl and trovasync as processes): the next
// cycle that reaches the removal policy takes it whether or not the guard
// would have held, one granted more than 24 hours ago is discarded unused, and
// the dry run says an allowance is armed without taking it. The guard's
// relative limit on a small group, against the same peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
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

// A group of three new users that the world's service watches with the
// block policy: one who stays and two who will leave.
struct SmallGroup {
  TestUser stay, first, second;
  std::string group;

  static SmallGroup Make(World& world, const std::string& prefix) {
    const std::string tag = UniqueTag();
    Directory& d = world.directory();
    const std::string name = prefix + " " + tag + " ";
    const std::string logon = prefix.substr(0, 1) + tag;
    SmallGroup g{d.AddUser(name + "Fica", logon + "fica"),
                 d.AddUser(name + "Sai1", logon + "sai1"),
                 d.AddUser(name + "Sai2", logon + "sai2"),
                 {}};
    g.group = d.AddGroup(name + "Grupo", {g.stay.dn, g.first.dn, g.second.dn});
    world.Configure(g.group, "block");
    return g;
  }
  bool AllInTheHsm(World& world) const {
    const auto users = world.HsmUsers();
    return users.count(stay.hsmId) + users.count(first.hsmId) + users.count(second.hsmId) == 3;
  }
};

TEST(RemovalAllowanceE2E, NextCycleTakesItNeededOrNotAndAnOldOneIsDiscarded) {
  World world;
  if (!world.ready()) GTEST_FAIL() << world.why();
  Directory& d = world.directory();
  const SmallGroup small = SmallGroup::Make(world, "lib");
  const TestUser &stay = small.stay, &first = small.first, &second = small.second;
  const std::string& group = small.group;
  // One managed user may leave per cycle; two are a mass removal.
  ASSERT_TRUE(WriteIniValue(world.productFolder() + "/deployment.ini", "deployment",
                            "removalthreshold", "1")
                  .ok());
  world.RunOneCycle();
  ASSERT_TRUE(small.AllInTheHsm(world));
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

  // The one who left comes back; a user blocked by an earlier cycle does
  // not count again, so only leavers since the last cycle make a mass
  // removal.
  d.AddMember(group, first.dn);
  world.RunOneCycle();
  ASSERT_FALSE(world.HsmUsers()[first.hsmId]);

  // Granted 25 hours ago: the next mass removal is held back and the
  // allowance is discarded.
  granted = Trovactl(world, {"allow-removals"});
  ASSERT_EQ(granted.exitCode, 0) << granted.err;
  AgeBy(flag, 25);
  d.RemoveMember(group, first.dn);
  d.RemoveMember(group, second.dn);
  lines = world.RunOneCycle();
  EXPECT_FALSE(world.HsmUsers()[first.hsmId]) << "an expired allowance let a mass removal through";
  EXPECT_FALSE(world.HsmUsers()[second.hsmId]) << "an expired allowance let a mass removal through";
  EXPECT_FALSE(std::filesystem::exists(flag));
  EXPECT_EQ(CountStarting(lines, "Atencao|Liberacao unica do administrador expirada"), 1u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(CountStarting(lines, "Erro|Protecao contra remocao em massa: 2 usuario(s)"), 1u);

  // A fresh one: the dry run and trovactl say it is armed and leave it; the
  // next cycle uses it. The two held back still count: the held cycle kept
  // them in addb.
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
  EXPECT_TRUE(world.HsmUsers()[first.hsmId]);
  EXPECT_TRUE(world.HsmUsers()[second.hsmId]);
  EXPECT_FALSE(world.HsmUsers()[stay.hsmId]);
  EXPECT_FALSE(std::filesystem::exists(flag));
  EXPECT_EQ(CountStarting(lines, "Atencao|Liberacao unica do administrador usada: 2 usuario(s)"),
            1u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(CountStarting(lines, "Erro|Protecao contra remocao em massa"), 0u);
}

// The guard's relative limit on a small group, with the deployment's
// defaults (threshold 500, per cent 50): two of three managed users leaving
// are held back, the dry run and the log say which limit, `show` names both
// limits, a per cent read from the deployment file moves the line, and the
// allowance lets the cycle through.
TEST(RemovalGuardE2E, RelativeLimitHoldsTwoOfThreeLeaving) {
  World world;
  if (!world.ready()) GTEST_FAIL() << world.why();
  Directory& d = world.directory();
  const SmallGroup small = SmallGroup::Make(world, "rel");
  const TestUser &stay = small.stay, &first = small.first, &second = small.second;
  const std::string& group = small.group;
  world.RunOneCycle();
  ASSERT_TRUE(small.AllInTheHsm(world));
  const ProcessResult show = Trovactl(world, {"show"});
  EXPECT_TRUE(Has(show.out, "Limite de remoções por ciclo: 500 usuário(s)")) << show.out;
  EXPECT_TRUE(Has(show.out, "Limite relativo de remoções por ciclo: 50% dos usuários")) << show.out;

  // apply-group, given the group's name in other capitals, stores the
  // directory's spelling and shows the totals of the next cycle.
  std::string shouted = group;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ProcessResult applied = Trovactl(world, {"apply-group", "--group", shouted, "--policy", "block"});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_TRUE(Has(applied.out, "Grupo gravado como o AD o escreve: " + group)) << applied.out;
  EXPECT_TRUE(Has(applied.out,
                  "Total: criar 0, desbloquear 0, ativos 3, bloquear 0, remover 0, manter 0 "
                  "(retidos pela proteção 0)\n"))
      << applied.out;
  EXPECT_FALSE(Has(applied.out, "ativo  ")) << "one line per user: " << applied.out;

  d.RemoveMember(group, first.dn);
  d.RemoveMember(group, second.dn);
  // The next apply-group says the guard would hold.
  applied = Trovactl(world, {"apply-group", "--group", group, "--policy", "block"});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_TRUE(Has(applied.out,
                  "Proteção contra remoção em massa: 2 usuário(s) sairiam, acima do "
                  "limite de 50% dos 3 usuário(s) criados por este serviço"))
      << applied.out;
  EXPECT_TRUE(Has(applied.out, "(retidos pela proteção 2)")) << applied.out;
  const Env env{{"TROVA_BASE_DIR", world.base()}};
  ProcessResult plan = RunProcess({TROVASYNC_PATH, "--plan"}, env);
  EXPECT_EQ(plan.exitCode, 3) << plan.out << plan.err;
  EXPECT_TRUE(Has(plan.out,
                  "Proteção contra remoção em massa: 2 usuário(s) sairiam, acima do limite de 50% "
                  "dos 3 usuário(s) criados por este serviço; o ciclo não bloqueia nem remove "
                  "ninguém"))
      << plan.out;
  // trovactl plan is the same dry run, with its exit code.
  const ProcessResult viaTrovactl = Trovactl(world, {"plan"});
  EXPECT_EQ(viaTrovactl.exitCode, plan.exitCode) << viaTrovactl.err;
  EXPECT_EQ(viaTrovactl.out, plan.out);
  std::vector<std::string> lines = world.RunOneCycle();
  EXPECT_FALSE(world.HsmUsers()[first.hsmId]) << "the relative limit let two of three go";
  EXPECT_FALSE(world.HsmUsers()[second.hsmId]);
  EXPECT_EQ(CountStarting(lines,
                          "Erro|Protecao contra remocao em massa: 2 de 3 usuario(s) "
                          "criados por este servico seriam bloqueados ou removidos, acima "
                          "do limite de 50%."),
            1u)
      << ::testing::PrintToString(lines);

  // Two thirds are within 70 %: the dry run no longer names the guard.
  const std::string deployment = world.productFolder() + "/deployment.ini";
  ASSERT_TRUE(WriteIniValue(deployment, "deployment", "removalpercent", "70").ok());
  plan = RunProcess({TROVASYNC_PATH, "--plan"}, env);
  EXPECT_EQ(plan.exitCode, 3) << plan.out << plan.err;
  EXPECT_FALSE(Has(plan.out, "Proteção contra remoção em massa")) << plan.out;
  EXPECT_TRUE(Has(plan.out, "bloquear 2")) << plan.out;
  EXPECT_TRUE(Has(Trovactl(world, {"show"}).out, "por ciclo: 70% dos usuários"));
  ASSERT_TRUE(WriteIniValue(deployment, "deployment", "removalpercent", "50").ok());

  // The allowance lifts the relative limit as it lifts the threshold.
  ASSERT_EQ(Trovactl(world, {"allow-removals"}).exitCode, 0);
  lines = world.RunOneCycle();
  EXPECT_TRUE(world.HsmUsers()[first.hsmId]);
  EXPECT_TRUE(world.HsmUsers()[second.hsmId]);
  EXPECT_FALSE(world.HsmUsers()[stay.hsmId]);
  EXPECT_EQ(CountStarting(lines,
                          "Atencao|Liberacao unica do administrador usada: 2 de 3 "
                          "usuario(s) serao bloqueados ou removidos acima do limite de 50%"),
            1u)
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace trova::testkit
