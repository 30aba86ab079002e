// The reconciliation's decisions and log lines, with the HSM operations
// replaced by a recorder (the end-to-end tests run them against the HSM).
#include "service/engine/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/folder.h"
#include "common/text.h"
#include "service/log/service_log.h"
#include "tests/support/log_lines.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

// The stop request these tests hand down, as the host would.
std::atomic<bool> g_stop{false};
StopRequest TestStop() {
  return {[] { return g_stop.load(); }, [] { g_stop = true; }};
}

const std::string kSep(71, '-');

struct Recorder {
  std::vector<std::string> calls;
  std::string policy;
  int policyReads = 0;
  std::optional<std::string> keptPolicy;
  bool createResult = true;
  bool stopAfterFirstCreate = false;
  ReconcileActions Actions() {
    ReconcileActions a;
    a.setUserBlocked = [this](const std::string& id, bool block) {
      calls.push_back((block ? "block " : "unblock ") + id);
      return true;
    };
    a.removeManagedUser = [this](const std::string& id) {
      calls.push_back("remove " + id);
      return true;
    };
    a.createMissingUser = [this](const DirectoryMember& m) {
      calls.push_back("create " + m.hsmUserId);
      if (stopAfterFirstCreate) g_stop = true;
      return createResult;
    };
    a.saveStateDatabase = [this](const MemberList& m) {
      calls.push_back("save " + std::to_string(m.size()));
      return !m.empty();
    };
    a.readRemovalPolicy = [this] {
      ++policyReads;
      return policy;
    };
    a.keptPolicy = &keptPolicy;  // as the service's context keeps it
    return a;
  }
};

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.UseForServiceLog();
    SetRunMode(RunMode::Console);
    g_stop = false;
  }
  void TearDown() override {
    g_stop = false;
    SetRunMode(RunMode::Service);
  }
  std::vector<std::string> Lines() { return base_.Log(); }
  testkit::ProductBase base_;
};

const DirectoryMember kAlice{"alice", "Alice", "A1111111111111a"};
const DirectoryMember kBob{"bob", "Bob", "A2222222222222b"};
const DirectoryMember kGroup{"", "", ""};

TEST_F(ReconcileTest, FullPassWritesEveryLineInOrder) {
  Recorder r;
  r.policy = "block";
  ReconcileTally tally;
  EXPECT_TRUE(Reconcile({kAlice, kGroup, kBob}, {"A1111111111111a", "A9999999999999f"}, TestStop(),
                        r.Actions(), &tally));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"unblock A1111111111111a", "create A2222222222222b",
                                               "block A9999999999999f", "save 3"}));
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "Info|Inicio cruzamento",
                "Console|Esse usuario do AD jah se existe dentro do HSM/Brivet: [A1111111111111a]",
                "Info|Buscando usuarios AD no brivet",
                "Info|Buscando usuarios AD no brivet",
                "Info|Encontrado usuario do AD que NAO estah no HSM/Brivet: [A2222222222222b]",
                "Info|Existe usuarios para criar 1",
                "Console|Usuario do HSM/Brivet que tambem estah no AD: [A1111111111111a]",
                "Atencao|Encontrado usuario do HSM/Brivet que NAO estah no AD: [A9999999999999f]",
                "Console|" + kSep,
            }));
  EXPECT_EQ(tally.unblocked, 1);
  EXPECT_EQ(tally.created, 1);
  EXPECT_EQ(tally.blocked, 1);
  EXPECT_EQ(tally.failures, 0);
}

TEST_F(ReconcileTest, RemovalPolicyDecidesWhatHappensToDepartedUsers) {
  struct Case {
    const char* stored;
    const char* action;  // nullptr: kept, with the administrator warning
  };
  const Case cases[] = {{"yes", "remove"},  {"YES", "remove"},  {"Block", "block"},
                        {"block", "block"}, {"no", nullptr},    {"", nullptr},
                        {" yes ", nullptr}, {"remove", nullptr}};
  for (const auto& c : cases) {
    Recorder r;
    r.policy = c.stored;
    Reconcile({kAlice}, {"A1111111111111a", "A3333333333333c"}, TestStop(), r.Actions());
    std::vector<std::string> expected = {"unblock A1111111111111a"};
    if (c.action != nullptr) expected.push_back(std::string(c.action) + " A3333333333333c");
    expected.push_back("save 1");
    EXPECT_EQ(r.calls, expected) << "removeusers=" << c.stored;
  }
  auto lines = Lines();
  int keptWarnings = 0;
  for (const auto& l : lines) {
    if (l ==
        "Atencao|O Administrador desabilitou a remocao e o bloqueio de usuarios do "
        "HSM/Brivet [A3333333333333c]") {
      ++keptWarnings;
    }
  }
  EXPECT_EQ(keptWarnings, 4);
}

TEST_F(ReconcileTest, PolicyIsReadOnceAndOnlyWhenNeeded) {
  Recorder r;
  r.policy = "yes";
  Reconcile({kAlice}, {"A1111111111111a"}, TestStop(), r.Actions());
  EXPECT_EQ(r.policyReads, 0);
  Reconcile({kAlice}, {"A3333333333333c"}, TestStop(), r.Actions());
  r.policy = "no";  // a change after the first reading is not seen
  Reconcile({kAlice}, {"A4444444444444d"}, TestStop(), r.Actions());
  EXPECT_EQ(r.policyReads, 1);
  EXPECT_EQ(r.calls.back(), "save 1");
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "remove A4444444444444d"), r.calls.end());
}

TEST_F(ReconcileTest, EmptyGroupSaysInStepAndAppliesPolicyToEveryone) {
  Recorder r;
  r.policy = "no";
  EXPECT_FALSE(Reconcile({}, {"A1111111111111a", "A2222222222222b"}, TestStop(), r.Actions()));
  auto lines = Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Info|Existe usuarios para criar 0");
  EXPECT_EQ(lines[2], "Console|Nao existem usuarios a serem criados no HSM/Brivet");
  EXPECT_EQ(lines[3], "Console|O HSM/Brivet estah sincronizado com o AD");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"save 0"}));
}

TEST_F(ReconcileTest, DuplicatesEmptyIdsAndCaseDifferences) {
  Recorder r;
  r.policy = "yes";
  DirectoryMember upper{"carol", "Carol", "A5555555555555e"};
  Reconcile({kBob, kBob, kGroup, upper}, {"A5555555555555E"}, TestStop(), r.Actions());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"create A2222222222222b", "create A2222222222222b",
                                               "create A5555555555555e", "remove A5555555555555E",
                                               "save 4"}));
}

TEST_F(ReconcileTest, StopDuringFirstPassSkipsSecondPassButSaves) {
  Recorder r;
  r.policy = "yes";
  r.stopAfterFirstCreate = true;
  Reconcile({kBob, {"dave", "Dave", "A6666666666666f"}}, {"A7777777777777a"}, TestStop(),
            r.Actions());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"create A2222222222222b", "save 2"}));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "Info|Existe usuarios para criar 1");
  EXPECT_EQ(lines[4], "Console|" + kSep);
}

TEST_F(ReconcileTest, FailuresAreCounted) {
  Recorder r;
  r.createResult = false;
  ReconcileTally tally;
  Reconcile({kBob}, {}, TestStop(), r.Actions(), &tally);
  EXPECT_EQ(tally.created, 0);
  EXPECT_EQ(tally.failures, 1);
}

// The removal guard at its edge: three managed users have left a group of
// one; the policy acts only when that is within the threshold or an
// allowance was given, and creations and unblocks go on either way. The
// allowance is asked for by every cycle that reaches the policy, so one
// that was not needed is spent all the same, and one line says which.
TEST_F(ReconcileTest, RemovalGuardHoldsBackPolicyActionsPastTheThreshold) {
  const std::vector<std::string> managed = {"A1111111111111a", "A3333333333333c", "A4444444444444d",
                                            "A5555555555555e"};
  struct Case {
    const char* name;
    const char* policy;
    int threshold;
    bool allowance;
    bool held;
  };
  const Case cases[] = {
      {"at the threshold", "block", 3, false, false},
      {"one past the threshold", "block", 2, false, true},
      {"one past, removal policy", "yes", 2, false, true},
      {"guard off", "yes", 0, false, false},
      {"keep policy acts on nobody anyway", "no", 1, false, false},
      {"allowance lets the cycle through", "yes", 2, true, false},
      {"allowance not needed at the threshold", "block", 3, true, false},
      {"allowance not needed, guard off", "yes", 0, true, false},
  };
  for (const Case& c : cases) {
    const size_t linesBefore = Lines().size();
    Recorder r;
    r.policy = c.policy;
    int allowanceTaken = 0;
    ReconcileActions actions = r.Actions();
    actions.removalThreshold = c.threshold;
    actions.takeRemovalAllowance = [&] {
      ++allowanceTaken;
      return c.allowance;
    };
    ReconcileTally tally;
    Reconcile({kAlice, kBob}, managed, TestStop(), actions, &tally);
    const int acted = tally.blocked + tally.removed;
    if (c.held) {
      EXPECT_EQ(acted, 0) << c.name;
      EXPECT_EQ(tally.withheld, 3) << c.name;
      // The members, and the three held back (kept for the next cycle).
      EXPECT_EQ(r.calls, (std::vector<std::string>{"unblock A1111111111111a",
                                                   "create A2222222222222b", "save 5"}))
          << c.name;
      const auto lines = Lines();
      const bool errorLogged = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("Erro|Protecao contra remocao em massa: 3 usuario(s)", 0) == 0 &&
               l.find("acima do limite de " + std::to_string(c.threshold)) != std::string::npos;
      });
      EXPECT_TRUE(errorLogged) << c.name;
    } else {
      EXPECT_EQ(tally.withheld, 0) << c.name;
      const bool keep = std::string(c.policy) == "no";
      EXPECT_EQ(acted, keep ? 0 : 3) << c.name;
    }
    EXPECT_EQ(allowanceTaken, 1) << c.name;
    const bool over = c.threshold > 0 && 3 > c.threshold && std::string(c.policy) != "no";
    const auto all = Lines();
    const std::vector<std::string> lines(all.begin() + static_cast<long>(linesBefore), all.end());
    const size_t used = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Atencao|Liberacao unica do administrador usada: 3 usuario(s)", 0) == 0;
    });
    const size_t unneeded = std::count(
        lines.begin(), lines.end(),
        "Info|Liberacao unica do administrador nao foi necessaria neste ciclo e foi descartada");
    EXPECT_EQ(used, c.allowance && over ? 1u : 0u) << c.name;
    EXPECT_EQ(unneeded, c.allowance && !over ? 1u : 0u) << c.name;
  }
}

// The guard's two limits as one decision table: how many managed users
// would leave, out of how many, against the threshold and the per cent.
TEST(RemovalGuardLimits, DecisionTable) {
  struct Case {
    int32_t departed;
    int32_t managed;
    int percent;
    bool overPercent;
  };
  const Case percentCases[] = {
      {2, 3, 50, true},     // two thirds of a small group
      {2, 4, 50, false},    // exactly half is not more than half
      {3, 5, 50, true},     // 60 %
      {1, 1, 50, false},    // the one user of a one-person group may leave
      {1, 1, 0, false},     // even at 0 %: one user never counts
      {2, 2, 99, true},     // everyone of two
      {2, 1000, 0, true},   // 0 %: any two hold
      {1, 1000, 0, false},  // ... but not one
      {3, 3, 100, false},   // 100 %: no relative limit, even when all leave
      {1000, 1000, 100, false},
      {0, 0, 50, false},             // nobody managed, nobody leaving
      {2000000, 2000000, 99, true},  // no overflow with the HSM's largest listing
  };
  for (const Case& c : percentCases) {
    EXPECT_EQ(PassesRemovalPercent(c.departed, c.managed, c.percent), c.overPercent)
        << c.departed << " of " << c.managed << " at " << c.percent << "%";
  }
  struct ThresholdCase {
    int32_t departed;
    int threshold;
    bool over;
  };
  const ThresholdCase thresholdCases[] = {
      {500, 500, false}, {501, 500, true}, {1000, 0, false}, {2, 1, true}, {0, 1, false},
  };
  for (const ThresholdCase& c : thresholdCases) {
    EXPECT_EQ(PassesRemovalThreshold(c.departed, c.threshold), c.over)
        << c.departed << " over " << c.threshold;
  }
}

// The relative limit in a whole reconciliation: two of three managed users
// leaving a small group are held back at 50 % though the threshold is far;
// the line names the share; the allowance lets them through and the line
// says so; two of four leave at 50 %; the keep policy never holds.
TEST_F(ReconcileTest, RelativeLimitHoldsBackMostOfASmallGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> managed;
    const char* policy;
    bool allowance;
    int acted;
    int withheld;
    const char* line;  // the start of the guard's line, or null for none
  };
  const std::vector<std::string> three = {"A1111111111111a", "A3333333333333c", "A4444444444444d"};
  const std::vector<std::string> four = {"A1111111111111a", "A2222222222222b", "A3333333333333c",
                                         "A4444444444444d"};
  const Case cases[] = {
      {"2 of 3 leave", three, "block", false, 0, 2,
       "Erro|Protecao contra remocao em massa: 2 de 3 usuario(s) criados por este servico seriam "
       "bloqueados ou removidos, acima do limite de 50%. Nenhum bloqueio ou remocao foi feito "
       "neste ciclo. Verifique o Grupo no AD ou libere com 'trovactl allow-removals'"},
      {"2 of 3 leave, allowed", three, "yes", true, 2, 0,
       "Atencao|Liberacao unica do administrador usada: 2 de 3 usuario(s) serao bloqueados ou "
       "removidos acima do limite de 50%"},
      {"2 of 4 leave", four, "yes", false, 2, 0, nullptr},
      {"2 of 3 leave, keep policy", three, "no", false, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    const size_t before = Lines().size();
    Recorder r;
    r.policy = c.policy;
    ReconcileActions actions = r.Actions();
    actions.removalThreshold = 500;
    actions.removalPercent = 50;
    actions.takeRemovalAllowance = [&] { return c.allowance; };
    ReconcileTally tally;
    Reconcile({kAlice, kBob}, c.managed, TestStop(), actions, &tally);
    EXPECT_EQ(tally.blocked + tally.removed, c.acted) << c.name;
    EXPECT_EQ(tally.withheld, c.withheld) << c.name;
    const auto all = Lines();
    const std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
    const auto guardLines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("Protecao contra remocao") != std::string::npos ||
             l.find("Liberacao unica do administrador usada") != std::string::npos;
    });
    EXPECT_EQ(guardLines, c.line ? 1 : 0) << c.name << ::testing::PrintToString(lines);
    if (c.line) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
          << c.name << ::testing::PrintToString(lines);
    }
  }
}

// Under "block", users blocked by an earlier cycle stay outside the group
// for good: the guard counts only those who were members at the last
// reconciliation, or it would hold every later cycle of a small site. The
// users it holds back stay in the saved list, so waiting a cycle does not
// pass it; a removal counts every user outside the group.
TEST_F(ReconcileTest, GuardCountsOnlyNewLeaversOfABlockPolicy) {
  const DirectoryMember carol{"carol", "Carol", "A3333333333333c"};
  const DirectoryMember dave{"dave", "Dave", "A4444444444444d"};
  const std::vector<std::string> managed = {kAlice.hsmUserId, carol.hsmUserId, dave.hsmUserId};
  struct Round {
    const char* name;
    const char* policy;
    bool allowance;
    int acted;
    int withheld;
    std::vector<std::string> saved;  // the ids of the list the round saves
  };
  const Round rounds[] = {
      {"two of three leave",
       "block",
       false,
       0,
       2,
       {kAlice.hsmUserId, carol.hsmUserId, dave.hsmUserId}},
      {"a cycle later: still held",
       "block",
       false,
       0,
       2,
       {kAlice.hsmUserId, carol.hsmUserId, dave.hsmUserId}},
      {"the allowance lets them go", "block", true, 2, 0, {kAlice.hsmUserId}},
      {"blocked already: not held again", "block", false, 2, 0, {kAlice.hsmUserId}},
      {"the policy turns to removal: held",
       "yes",
       false,
       0,
       2,
       {kAlice.hsmUserId, carol.hsmUserId, dave.hsmUserId}},
  };
  MemberList last = {kAlice, carol, dave};
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    Recorder r;
    r.policy = round.policy;
    ReconcileActions actions = r.Actions();
    actions.removalThreshold = 500;
    actions.removalPercent = 50;
    actions.takeRemovalAllowance = [&] { return round.allowance; };
    actions.lastReconciled = &last;
    MemberList saved;
    actions.saveStateDatabase = [&saved](const MemberList& m) {
      saved = m;
      return true;
    };
    ReconcileTally tally;
    Reconcile({kAlice}, managed, TestStop(), actions, &tally);
    EXPECT_EQ(tally.blocked + tally.removed, round.acted);
    EXPECT_EQ(tally.withheld, round.withheld);
    std::vector<std::string> ids;
    for (const DirectoryMember& m : saved) ids.push_back(m.hsmUserId);
    EXPECT_EQ(ids, round.saved);
    // A held user's record keeps the names the last list had (the id alone
    // when it had none).
    if (round.withheld > 0) {
      const bool known = std::any_of(last.begin(), last.end(), [&](const DirectoryMember& m) {
        return m.hsmUserId == carol.hsmUserId && m.logonName == "carol";
      });
      EXPECT_EQ(saved[1].logonName, known ? "carol" : "");
    }
    last = saved;
  }
}

// A cycle stopped before the removal policy never reached the guard: it
// leaves the allowance for the next one.
TEST_F(ReconcileTest, StopBeforeThePolicyLeavesTheAllowanceUntaken) {
  Recorder r;
  r.policy = "yes";
  r.stopAfterFirstCreate = true;
  ReconcileActions actions = r.Actions();
  actions.removalThreshold = 1;
  int asked = 0;
  actions.takeRemovalAllowance = [&] {
    ++asked;
    return true;
  };
  Reconcile({kBob}, {"A3333333333333c", "A4444444444444d"}, TestStop(), actions);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"create A2222222222222b", "save 1"}));
}

// The plan's decisions against what Reconcile then does with the same lists,
// policies and guard settings: every call of the real pass is the one the
// plan names, in the same order, and the plan itself calls nothing.
TEST_F(ReconcileTest, PlanNamesExactlyWhatTheCycleDoes) {
  const MemberList members = {kAlice, kBob, kGroup, kAlice};
  const std::vector<std::string> managed = {"A1111111111111a", "A3333333333333c",
                                            "A4444444444444d"};
  struct Case {
    const char* policy;
    int threshold;
    bool allowance;
  };
  const Case cases[] = {{"yes", 0, false},  {"BLOCK", 0, false}, {"no", 0, false},
                        {"", 0, false},     {"yes", 2, false},   {"block", 1, false},
                        {"block", 1, true}, {"yes", 2, true},    {"no", 1, false}};
  for (const Case& c : cases) {
    const std::string label = std::string(c.policy) + " threshold " + std::to_string(c.threshold) +
                              (c.allowance ? " allowed" : "");
    Recorder planned;
    planned.policy = c.policy;
    ReconcileActions planActions = planned.Actions();
    planActions.removalThreshold = c.threshold;
    int peeks = 0;
    planActions.takeRemovalAllowance = [&] {
      ++peeks;
      return c.allowance;
    };
    const size_t linesBefore = Lines().size();
    const ReconcilePlan plan = PlanReconcile(members, managed, planActions);
    EXPECT_TRUE(planned.calls.empty()) << label;
    EXPECT_EQ(Lines().size(), linesBefore) << label;

    // The calls the plan stands for, in the cycle's order.
    std::vector<std::string> expected;
    int withheld = 0;
    for (const PlannedUser& u : plan.users) {
      switch (u.decision) {
        case UserDecision::kUnblock:
          expected.push_back("unblock " + u.hsmUserId);
          break;
        case UserDecision::kCreate:
          expected.push_back("create " + u.hsmUserId);
          break;
        case UserDecision::kRemove:
          expected.push_back("remove " + u.hsmUserId);
          break;
        case UserDecision::kBlock:
          expected.push_back("block " + u.hsmUserId);
          break;
        case UserDecision::kWithheld:
          ++withheld;
          break;
        case UserDecision::kNoIdentifier:
        case UserDecision::kKeep:
        case UserDecision::kPresent:
          break;
      }
    }
    // The members, and any user held back (kept for the next cycle).
    expected.push_back("save " + std::to_string(4 + withheld));

    Recorder real;
    real.policy = c.policy;
    ReconcileActions actions = real.Actions();
    actions.removalThreshold = c.threshold;
    actions.takeRemovalAllowance = [&] { return c.allowance; };
    ReconcileTally tally;
    Reconcile(members, managed, TestStop(), actions, &tally);
    EXPECT_EQ(real.calls, expected) << label;
    EXPECT_EQ(tally.withheld, withheld) << label;
    EXPECT_EQ(plan.guard.holds(), withheld > 0) << label;
    EXPECT_EQ(plan.guard.departed, 2) << label;
    // One line per user: the four members, then the two who left.
    ASSERT_EQ(plan.users.size(), 6u) << label;
    EXPECT_EQ(plan.users[2].decision, UserDecision::kNoIdentifier) << label;
    EXPECT_EQ(plan.users[4].hsmUserId, "A3333333333333c") << label;
    EXPECT_EQ(peeks, 1) << label;
    EXPECT_EQ(plan.guard.allowance, c.allowance) << label;
  }
}

}  // namespace
}  // namespace trova
