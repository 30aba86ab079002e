// End to end: trovasync -c as a process against the Samba AD test DC and a
// private orvhsmd, the settings written by trovaconf.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/deployment.h"
#include "common/ini_file.h"
#include "common/text.h"
#include "service/engine/state_database.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/world.h"

namespace trova::testkit {
namespace {

const std::string kSep = "Console|" + std::string(71, '-');

class SyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world_.ready()) GTEST_FAIL() << world_.why();
    tag_ = UniqueTag();
  }
  std::string Name(const std::string& what) { return "e2e " + tag_ + " " + what; }
  std::string Logon(const std::string& what) { return "E" + tag_ + what; }

  World world_;
  std::string tag_;
};

TEST_F(SyncE2E, FirstCycleCreatesUsersAndAddbSecondUnblocks) {
  Directory& d = world_.directory();
  TestUser u1 = d.AddUser(Name("Ana Souza"), Logon("Ana"));
  TestUser u2 = d.AddUser(Name("Jos\xC3\xA9 N\xC3\xBA\xC3\xB1"
                               "ez"),
                          Logon("JOSE"));
  TestUser u3 = d.AddUser(Name("Doe\\, Carol"), Logon("cdoe"));
  std::string nested = d.AddGroup(Name("Aninhado"), {});
  std::string group = d.AddGroup(Name("Grupo"), {u1.dn, u2.dn, u3.dn, nested});
  world_.Configure(group, "no");

  auto lines = world_.RunOneCycle();
  EXPECT_NE(FindLine(lines, "Info|Quantidade de usuarios encontrados no Grupo: 4"),
            std::string::npos);
  EXPECT_EQ(CountLines(lines, "Console|membros: [] []"), 1u);
  EXPECT_NE(FindLine(lines,
                     "Atencao|O base de dados 'addb' nao existe dentro do HSM/Brivet. Por "
                     "enquanto nenhuma acao eh necessaria"),
            std::string::npos);
  EXPECT_NE(FindLine(lines, "Info|Existe usuarios para criar 1"), std::string::npos);
  // The common name arrives as UTF-8 and is logged as its Latin-1 bytes.
  EXPECT_NE(FindLine(lines, "Info|Usuario criado no HSM/Brivet [e2e " + tag_ +
                                " Jos\xE9 N\xFA\xF1"
                                "ez] [" +
                                u2.hsmId + "]"),
            std::string::npos);

  auto users = world_.HsmUsers();
  for (const TestUser* u : {&u1, &u2, &u3}) {
    ASSERT_EQ(users.count(u->hsmId), 1u) << u->logon;
    EXPECT_FALSE(users[u->hsmId]);
    EXPECT_EQ(world_.Acl(u->hsmId), std::optional<uint32_t>(79));
  }
  // A created user can log in with the initial password of the deployment's rule.
  EXPECT_EQ(world_.LoginAs(u1.hsmId,
                           ApplyInitialPasswordRule(u1.hsmId, world_.deployment().initialPassword)),
            0);
  EXPECT_NE(world_.LoginAs(u1.hsmId, u1.hsmId), 0);

  // addb: three CR LF lines per member, in the order of the group's member values.
  auto addb = world_.ReadObject("addb");
  ASSERT_TRUE(addb.has_value());
  MemberList records;
  ASSERT_TRUE(ParseStateText(*addb, &records));
  EXPECT_EQ(*addb, SerializeStateText(records));
  std::set<std::string> got;
  for (const auto& r : records) got.insert(r.hsmUserId + "|" + r.logonName + "|" + r.commonName);
  std::set<std::string> want = {
      u1.hsmId + "|" + AsciiLower(u1.logon) + "|e2e " + tag_ + " Ana Souza",
      u2.hsmId + "|" + AsciiLower(u2.logon) + "|e2e " + tag_ +
          " Jos\xE9 N\xFA\xF1"
          "ez",
      u3.hsmId + "|" + AsciiLower(u3.logon) + "|e2e " + tag_ + " Doe, Carol", "||"};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(world_.ReadObject("addb_backup").has_value());

  // Second cycle: present users are unblocked, addb rotated.
  ASSERT_EQ(world_.Block(u2.hsmId, true), 0);
  ASSERT_TRUE(world_.HsmUsers()[u2.hsmId]);
  lines = world_.RunOneCycle();
  EXPECT_FALSE(world_.HsmUsers()[u2.hsmId]);
  EXPECT_NE(FindLine(lines, "Info|O usuario [" + u2.hsmId + "] foi desbloqueado no HSM/Brivet"),
            std::string::npos);
  EXPECT_NE(FindLine(lines, "Console|Quantidade de usuarios em 'addb': 4"), std::string::npos);
  EXPECT_NE(FindLine(lines, "Info|Existe usuarios para criar 0"), std::string::npos);
  EXPECT_EQ(world_.ReadObject("addb_backup"), addb);
}

TEST_F(SyncE2E, DepartedUsersMeetEachRemovalPolicy) {
  Directory& d = world_.directory();
  TestUser stay = d.AddUser(Name("Fica"), Logon("Fica"));
  struct Step {
    const char* policy;
    TestUser user;
  };
  std::vector<Step> steps = {{"no", d.AddUser(Name("Nao"), Logon("Nao"))},
                             {"block", d.AddUser(Name("Bloq"), Logon("Bloq"))},
                             {"yes", d.AddUser(Name("Sim"), Logon("Sim"))},
                             {" YES", d.AddUser(Name("SimM"), Logon("SimM"))}};
  std::vector<std::string> dns = {stay.dn};
  for (const auto& s : steps) dns.push_back(s.user.dn);
  std::string group = d.AddGroup(Name("Politica"), dns);
  world_.Configure(group, "no");
  // Each step's policy acts on everyone who left so far: "yes" after "block"
  // removes three of the five managed users at once, which the removal
  // guard's relative limit would hold back. The guard has tests of its own.
  ASSERT_TRUE(WriteIniValue(world_.productFolder() + "/deployment.ini", "deployment",
                            "removalpercent", "100")
                  .ok());
  world_.RunOneCycle();
  for (const auto& s : steps) ASSERT_EQ(world_.HsmUsers().count(s.user.hsmId), 1u);

  // " YES" with a blank is not "yes": it keeps, like "no". The last step
  // checks capitals without the blank.
  steps[3].policy = "YES";
  for (const auto& s : steps) {
    d.RemoveMember(group, s.user.dn);
    world_.Set("hsm", "removeusers", s.policy);
    auto lines = world_.RunOneCycle();
    const std::string id = s.user.hsmId;
    EXPECT_NE(FindLine(lines, "Atencao|Encontrado usuario do HSM/Brivet que NAO estah no AD: [" +
                                  id + "]"),
              std::string::npos)
        << s.policy;
    auto users = world_.HsmUsers();
    const std::string policy = s.policy;
    if (policy == "no") {
      EXPECT_EQ(users.count(id), 1u);
      EXPECT_FALSE(users[id]);
      EXPECT_NE(FindLine(lines,
                         "Atencao|O Administrador desabilitou a remocao e o bloqueio de "
                         "usuarios do HSM/Brivet [" +
                             id + "]"),
                std::string::npos);
    } else if (policy == "block") {
      EXPECT_TRUE(users[id]);
      EXPECT_NE(FindLine(lines, "Info|O usuario [" + id + "] foi bloqueado no HSM/Brivet"),
                std::string::npos);
    } else {
      EXPECT_EQ(users.count(id), 0u) << policy;
      EXPECT_NE(FindLine(lines, "Info|O usuario [" + id +
                                    "] foi removido do HSM/Brivet. Essa "
                                    "operacao nao poderah ser desfeita"),
                std::string::npos);
    }
    // The member who stayed is untouched by every policy.
    EXPECT_EQ(users.count(stay.hsmId), 1u);
    EXPECT_FALSE(users[stay.hsmId]);
  }
}

TEST_F(SyncE2E, EmptyGroupKeepsAddbAndNeverTouchesUnmanagedUsers) {
  // Users of the managed form that belong to nobody, and HSM users that do
  // not have the form (operators, applications, near misses).
  const std::vector<std::string> unmanaged = {"Aplicacao", "A0123456789ABCD", "a0123456789abcd",
                                              "A0123456789abc", "A0123456789abcde"};
  for (const auto& name : unmanaged) ASSERT_EQ(world_.hsm().CreateUser(name, "Senha-123", 79), 0);
  ASSERT_EQ(world_.hsm().CreateUser("A0123456789abcd", "Senha-123", 79), 0);
  ASSERT_EQ(world_.Block("Aplicacao", true), 0);

  std::string group = world_.directory().AddGroup(Name("Vazio"), {});
  world_.Configure(group, "block");
  auto lines = world_.RunOneCycle();
  EXPECT_NE(FindLine(lines, "Info|Quantidade de usuarios encontrados no Grupo: 0"),
            std::string::npos);
  EXPECT_NE(FindLine(lines, "Info|Existe usuarios para criar 0"), std::string::npos);
  EXPECT_NE(FindLine(lines, "Console|O HSM/Brivet estah sincronizado com o AD"), std::string::npos);
  EXPECT_NE(
      FindLine(lines, "Console|Quantidade de usuarios supostamente criados via esse aplicativo: 1"),
      std::string::npos);
  // Blocking happens through the operator; the save then has nothing to write.
  ASSERT_TRUE(world_.WaitForLine("Console|Nao existem dados a serem salvos em 'addb'"));
  auto users = world_.HsmUsers();
  EXPECT_TRUE(users["A0123456789abcd"]);
  EXPECT_TRUE(users["Aplicacao"]);  // was blocked before, and stays so
  for (const auto& name :
       {"A0123456789ABCD", "a0123456789abcd", "A0123456789abc", "A0123456789abcde"}) {
    EXPECT_FALSE(users[name]) << name;
  }
  EXPECT_FALSE(world_.ReadObject("addb").has_value());
}

TEST_F(SyncE2E, HsmDownForOneCycleThenConverges) {
  TestUser u = world_.directory().AddUser(Name("Hsm Fora"), Logon("HsmFora"));
  std::string group = world_.directory().AddGroup(Name("HsmFora"), {u.dn});
  world_.Configure(group, "no", "0");
  ASSERT_EQ(world_.hsm().Stop(), 0);
  world_.ClearLog();
  auto child = world_.StartService();
  // With the HSM away the cycle ends after the reminder without any HSM line.
  ASSERT_TRUE(world_.WaitForLine("Info|Quantidade de usuarios encontrados no Grupo: 1", 2));
  auto lines = world_.Lines();
  EXPECT_EQ(FindLine(lines, "Info|Inicio cruzamento"), std::string::npos);
  EXPECT_EQ(
      CountLines(lines, "Console|Quantidade total de usuarios que existem dentro do HSM/Brivet: 0"),
      0u);
  ASSERT_TRUE(world_.hsm().StartOnPort(4433));
  EXPECT_TRUE(world_.WaitForLine(kSep));
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(world_.HsmUsers().count(u.hsmId), 1u);
}

TEST_F(SyncE2E, DirectoryDownForOneCycleThenConverges) {
  TestUser u = world_.directory().AddUser(Name("Dc Fora"), Logon("DcFora"));
  std::string group = world_.directory().AddGroup(Name("DcFora"), {u.dn});
  TcpProxy proxy(world_.facts().Get("SAMBA_DC_HOST"),
                 static_cast<uint16_t>(std::stoi(world_.facts().Get("SAMBA_DC_LDAP_PORT"))));
  world_.Configure(group, "no", "0");
  world_.Set("activedirectory", "host",
             world_.facts().Get("SAMBA_DC_HOST") + ":" + std::to_string(proxy.port()));
  proxy.SetRefusing(true);
  world_.ClearLog();
  auto child = world_.StartService();
  ASSERT_TRUE(
      world_.WaitForLine("Atencao|Nao foi possivel conectar no Controlador de Dominio (DC)"));
  proxy.SetRefusing(false);
  ASSERT_TRUE(world_.WaitForLine(kSep));
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(std::chrono::seconds(60)), 0);
  auto lines = world_.Lines();
  // A failed query ends its cycle before the HSM: nothing of the HSM side
  // comes before the first successful query.
  size_t firstQuery = FindLine(lines, "Info|Quantidade de usuarios encontrados no Grupo: 1");
  ASSERT_NE(firstQuery, std::string::npos);
  std::vector<std::string> before(lines.begin(), lines.begin() + static_cast<long>(firstQuery));
  EXPECT_EQ(FindLine(before, "Info|Inicio cruzamento"), std::string::npos);
  EXPECT_EQ(FindLine(before,
                     "Console|Lembre-se: Pressione e segure a tecla ESC para cancelar a execucao"),
            std::string::npos);
  EXPECT_EQ(world_.HsmUsers().count(u.hsmId), 1u);
}

TEST_F(SyncE2E, StopDuringTheFirstWait) {
  std::string group = world_.directory().AddGroup(Name("Espera"), {});
  world_.Configure(group, "no");
  world_.ClearLog();
  auto child = world_.StartService();
  ASSERT_TRUE(world_.WaitForLine("Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)"));
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(std::chrono::seconds(20)), 0);
  auto lines = world_.Lines();
  size_t signal = FindLine(lines, "Info|Sinal de interrupcao recebido (SIGTERM)");
  ASSERT_NE(signal, std::string::npos);
  EXPECT_EQ(CountLines(lines, "Info|Notificacao de 'shutdown' recebida"), 2u);
  EXPECT_EQ(FindLine(lines, "Info|Quantidade de usuarios encontrados no Grupo: 0"),
            std::string::npos);
  size_t canceled = FindLine(lines, "Info|As pesquisas no AD foram canceladas");
  ASSERT_NE(canceled, std::string::npos);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Info|Servico parado", "Info|Variaveis finalizadas",
                                      "Info|Log parado"}));
}

TEST_F(SyncE2E, StopDuringTheWalkEndsTheCycleBeforeTheHsm) {
  world_.Configure(world_.facts().Get("SAMBA_DC_BIG_GROUP_DN"), "no");
  world_.ClearLog();
  auto child = world_.StartService();
  ASSERT_TRUE(world_.WaitForLine("Console|membros: [", 1, std::chrono::seconds(90), true));
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(std::chrono::seconds(60)), 0);
  auto lines = world_.Lines();
  size_t count = 0;
  for (const auto& l : lines) {
    if (l.rfind("Console|membros: [", 0) == 0) ++count;
  }
  const size_t big = std::stoul(world_.facts().Get("SAMBA_DC_BIG_GROUP_SIZE"));
  EXPECT_LT(count, big);
  // A partial read is no count of the group: no count line at all.
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("Info|Quantidade de usuarios encontrados no Grupo", 0), std::string::npos)
        << l;
  }
  EXPECT_EQ(
      FindLine(lines, "Console|Lembre-se: Pressione e segure a tecla ESC para cancelar a execucao"),
      std::string::npos);
  EXPECT_NE(FindLine(lines, "Info|As pesquisas no AD foram canceladas"), std::string::npos);
  EXPECT_EQ(world_.HsmUsers().size(), 3u);  // master, operator, IntegracaoAD
}

TEST_F(SyncE2E, StopDuringTheReconciliationStillSaves) {
  world_.Configure(world_.facts().Get("SAMBA_DC_BIG_GROUP_DN"), "no");
  world_.ClearLog();
  auto child = world_.StartService();
  ASSERT_TRUE(world_.WaitForLine("Info|Usuario criado no HSM/Brivet [", 3,
                                 std::chrono::seconds(120), true));
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(std::chrono::seconds(120)), 0);
  auto lines = world_.Lines();
  size_t created = 0;
  for (const auto& l : lines) {
    if (l.rfind("Info|Usuario criado no HSM/Brivet [", 0) == 0) ++created;
  }
  const size_t big = std::stoul(world_.facts().Get("SAMBA_DC_BIG_GROUP_SIZE"));
  EXPECT_LT(created, big);
  size_t tally = FindLine(lines, "Info|Existe usuarios para criar 1");
  ASSERT_NE(tally, std::string::npos);
  EXPECT_NE(FindLine(lines, kSep, tally), std::string::npos);
  EXPECT_EQ(FindLine(lines, "Console|Usuario do HSM/Brivet que tambem estah no AD: [", tally),
            std::string::npos);
  // The save still ran with the whole member list.
  auto addb = world_.ReadObject("addb");
  ASSERT_TRUE(addb.has_value());
  MemberList records;
  ASSERT_TRUE(ParseStateText(*addb, &records));
  EXPECT_EQ(records.size(), big);
}

TEST_F(SyncE2E, HundredthQueryIsAnnounced) {
  TestUser u = world_.directory().AddUser(Name("Cem Usuario"), Logon("Cem"));
  std::string group = world_.directory().AddGroup(Name("Grupo Cem"), {u.dn});
  world_.Configure(group, "no", "0");
  world_.ClearLog();
  auto child = world_.StartService();
  ASSERT_TRUE(world_.WaitForLine("Info|Jah foram realizadas 100 pesquisas no grupo", 1,
                                 std::chrono::seconds(240)));
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(std::chrono::seconds(60)), 0);
  auto lines = world_.Lines();
  size_t announced = FindLine(lines, "Info|Jah foram realizadas 100 pesquisas no grupo");
  std::vector<std::string> before(lines.begin(), lines.begin() + static_cast<long>(announced));
  EXPECT_EQ(CountLines(before, "Info|Quantidade de usuarios encontrados no Grupo: 1"), 100u);
  EXPECT_NE(FindLine(lines, "Info|Atualizacao do HSM/Brivet a cada 0 minuto(s)"),
            std::string::npos);
}

TEST_F(SyncE2E, KilledMidCycleTheNextRunConverges) {
  // A group of its own size, shared by runs of this test (made once).
  const size_t size = 300;
  std::string out;
  ASSERT_EQ(RunCommand(
                {TROVA_SCRIPTS_DIR "/samba-dc.sh", "bulk-group", "Kill Test", std::to_string(size)},
                {}, &out, nullptr, std::chrono::minutes(10)),
            0)
      << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string group =
      out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  world_.Configure(group, "block");
  const std::string settings = ReadBytes(world_.settingsPath()).value_or("");
  // Kill at different moments of the cycle: during the walk, during the
  // creations, after them, around the save.
  const std::vector<std::pair<std::string, int>> moments = {
      {"Console|membros: [", 1},
      {"Info|Usuario criado no HSM/Brivet [", 20},
      {"Info|Usuario criado no HSM/Brivet [", 100},
      {"Info|Existe usuarios para criar", 1},
      {"Console|Backup de 'addb' realizado com sucesso", 1},
      {"Console|Quantidade de usuarios em 'addb':", 1}};
  for (const auto& [line, count] : moments) {
    world_.ClearLog();
    auto child = world_.StartService();
    bool seen = world_.WaitForLine(line, count, std::chrono::seconds(120), true);
    child->Signal(SIGKILL);
    child->Wait(std::chrono::seconds(30));
    EXPECT_TRUE(seen) << line << "\n" << world_.hsm().Log().substr(0, 2000);
    EXPECT_EQ(ReadBytes(world_.settingsPath()).value_or(""), settings);
    // Whatever the moment, once one save has completed a whole member list
    // survives in addb or addb_backup.
    for (const char* name : {"addb", "addb_backup"}) {
      auto bytes = world_.ReadObject(name);
      if (!bytes) continue;
      MemberList records;
      EXPECT_TRUE(ParseStateText(*bytes, &records)) << name;
      EXPECT_EQ(records.size(), size) << name;
    }
  }
  world_.RunOneCycle();
  auto users = world_.HsmUsers();
  EXPECT_EQ(users.size(), size + 3);
  for (const auto& [name, blocked] : users) EXPECT_FALSE(blocked) << name;
  auto addb = world_.ReadObject("addb");
  ASSERT_TRUE(addb.has_value());
  MemberList records;
  ASSERT_TRUE(ParseStateText(*addb, &records));
  EXPECT_EQ(records.size(), size);
}

// trovasync --plan in the world's base folder: exit code and printed lines.
ProcessResult RunPlan(World& world) {
  return RunProcess({TROVASYNC_PATH, "--plan"}, Env{{"TROVA_BASE_DIR", world.base()}});
}

std::vector<std::string> PrintedLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first word and the identifier of each user line of a plan:
// "criar A..." and so on, in the printed order.
std::vector<std::string> PlanDecisions(const std::string& out) {
  std::vector<std::string> decisions;
  for (const std::string& line : PrintedLines(out)) {
    std::istringstream words(line);
    std::string word, id;
    words >> word >> id;
    for (const char* known : {"criar", "desbloquear", "ativo", "bloquear", "remover", "manter"}) {
      if (word == known) decisions.push_back(word + " " + id);
    }
  }
  return decisions;
}

// What the HSM holds, as the simulator dumps it, and the state database.
struct HsmState {
  std::string dump;
  std::optional<std::string> addb, backup;
  bool operator==(const HsmState&) const = default;
};
HsmState StateOf(World& world) {
  return {world.hsm().Dump(), world.ReadObject("addb"), world.ReadObject("addb_backup")};
}

TEST_F(SyncE2E, PlanSaysWhatTheNextCycleDoesAndChangesNothing) {
  Directory& d = world_.directory();
  TestUser stay = d.AddUser(Name("Fica"), Logon("Fica"));
  TestUser leave = d.AddUser(Name("Sai"), Logon("Sai"));
  TestUser keep = d.AddUser(Name("Segue"), Logon("Segue"));
  TestUser back = d.AddUser(Name("Volta"), Logon("Volta"));
  TestUser fresh = d.AddUser(Name("Novo"), Logon("Novo"));
  const std::string nested = d.AddGroup(Name("Aninhado"), {fresh.dn});
  const std::string group = d.AddGroup(Name("Plano"), {stay.dn, leave.dn, keep.dn, back.dn});
  world_.Configure(group, "block");
  world_.RunOneCycle();
  ASSERT_EQ(world_.HsmUsers().count(leave.hsmId), 1u);
  // One leaves for a cycle and is blocked; then comes back, another leaves,
  // a new user and a group join.
  d.RemoveMember(group, back.dn);
  world_.RunOneCycle();
  ASSERT_TRUE(world_.HsmUsers().at(back.hsmId));
  d.RemoveMember(group, leave.dn);
  d.AddMember(group, back.dn);
  d.AddMember(group, fresh.dn);
  d.AddMember(group, nested);

  // The plan: the members in the group's order (a member the last cycle
  // unblocked is told apart from one coming back; the nested group is named
  // with why it gets nothing), then who left.
  world_.ClearLog();
  const HsmState before = StateOf(world_);
  const ProcessResult plan = RunPlan(world_);
  EXPECT_EQ(plan.exitCode, 3) << plan.out << plan.err;
  std::vector<std::string> expected;
  for (const std::string& dn : MemberValuesByLdapsearch(world_.facts(), group)) {
    if (dn == nested) {
      expected.push_back("manter (sem");
      continue;
    }
    const TestUser& u = dn == stay.dn ? stay : dn == keep.dn ? keep : dn == back.dn ? back : fresh;
    const char* word = u.dn == fresh.dn ? "criar " : u.dn == back.dn ? "desbloquear " : "ativo ";
    expected.push_back(word + u.hsmId);
  }
  expected.push_back("bloquear " + leave.hsmId);
  const std::vector<std::string> decisions = PlanDecisions(plan.out);
  EXPECT_EQ(decisions, expected) << plan.out;
  const std::vector<std::string> printed = PrintedLines(plan.out);
  EXPECT_NE(FindLine(printed,
                     "Total: criar 1, desbloquear 1, ativos 2, bloquear 1, remover 0, manter 1 "
                     "(retidos pela proteção 0)"),
            std::string::npos)
      << plan.out;
  const auto nestedLine = std::find_if(printed.begin(), printed.end(), [&](const std::string& l) {
    return l.rfind("manter", 0) == 0 && l.find(Name("Aninhado")) != std::string::npos;
  });
  ASSERT_NE(nestedLine, printed.end()) << plan.out;
  EXPECT_NE(nestedLine->find("grupo dentro do Grupo: os membros dele não são seguidos"),
            std::string::npos)
      << *nestedLine;
  EXPECT_NE(plan.out.find("Lidos no Grupo: 5 membro(s) diretos, 1 deles sem usuário do HSM"),
            std::string::npos)
      << plan.out;
  // Nothing changed, in the HSM or in addb; the log has the reads and the
  // plan's own lines, none of a reconciliation.
  EXPECT_EQ(StateOf(world_), before);
  const std::vector<std::string> planLog = world_.Lines();
  EXPECT_NE(FindLine(planLog, "Info|Quantidade de usuarios encontrados no Grupo: 5"),
            std::string::npos);
  EXPECT_NE(FindLine(planLog,
                     "Info|Simulacao de um ciclo (--plan): criar 1, desbloquear 1, ativos 2, "
                     "bloquear 1, remover 0, manter 1"),
            std::string::npos);
  EXPECT_EQ(FindLine(planLog, "Info|Inicio cruzamento"), std::string::npos);

  // The cycle then does what the plan said, user by user, in the same order.
  const std::vector<std::string> lines = world_.RunOneCycle();
  std::vector<std::string> done;
  for (const std::string& line : lines) {
    const std::string unblock = "Console|Esse usuario do AD jah se existe dentro do HSM/Brivet: [";
    const std::string create = "Info|Encontrado usuario do AD que NAO estah no HSM/Brivet: [";
    const std::string block = "Info|O usuario [";
    if (line.rfind(unblock, 0) == 0) {
      done.push_back("desbloquear " + line.substr(unblock.size(), 15));
    } else if (line.rfind(create, 0) == 0) {
      done.push_back("criar " + line.substr(create.size(), 15));
    } else if (line.rfind(block, 0) == 0 && line.find("] foi bloqueado") != std::string::npos) {
      done.push_back("bloquear " + line.substr(block.size(), 15));
    }
  }
  // The cycle unblocks every member it finds, those the plan calls active
  // too; the nested group gets no line.
  std::vector<std::string> acted;
  for (const std::string& decision : decisions) {
    if (decision.rfind("manter", 0) == 0) continue;
    acted.push_back(decision.rfind("ativo ", 0) == 0 ? "desbloquear " + decision.substr(6)
                                                     : decision);
  }
  EXPECT_EQ(done, acted);
  auto users = world_.HsmUsers();
  EXPECT_TRUE(users.at(leave.hsmId));
  EXPECT_FALSE(users.at(fresh.hsmId));
  EXPECT_FALSE(users.at(stay.hsmId));

  // With the policy "no" nobody leaves the HSM: exit code 0, the one who left
  // is kept.
  world_.Set("hsm", "removeusers", "no");
  const ProcessResult keepPlan = RunPlan(world_);
  EXPECT_EQ(keepPlan.exitCode, 0) << keepPlan.out << keepPlan.err;
  const std::vector<std::string> kept = PlanDecisions(keepPlan.out);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), "manter " + leave.hsmId);

  // A group that cannot be read gives no plan and its own exit code.
  world_.Set("activedirectory", "group",
             "CN=Nao Existe " + tag_ + "," + world_.facts().Get("SAMBA_DC_TEST_OU"));
  const HsmState last = StateOf(world_);
  const ProcessResult failed = RunPlan(world_);
  EXPECT_EQ(failed.exitCode, 4) << failed.out << failed.err;
  EXPECT_TRUE(PlanDecisions(failed.out).empty());
  EXPECT_EQ(StateOf(world_), last);
}

// The attack: a user who can write a CA file the deployment names (or a
// folder above it) puts there the CA of a server of their own. The dry run
// and the service refuse such a file before any contact: the log names the
// file and the part at fault (and the dry run says it on the console), the
// controller, reached through a recording proxy, gets no byte, and the HSM
// is left as it was.
TEST_F(SyncE2E, CaFilesOthersCouldSwapAreRefusedBeforeAnyContact) {
  Directory& d = world_.directory();
  TestUser u = d.AddUser(Name("Confia"), Logon("Confia"));
  world_.Configure(d.AddGroup(Name("Confianca"), {u.dn}), "no");
  TcpProxy proxy(world_.facts().Get("SAMBA_DC_HOST"),
                 static_cast<uint16_t>(std::stoi(world_.facts().Get("SAMBA_DC_LDAP_PORT"))), true);
  world_.Set("activedirectory", "host", "127.0.0.1:" + std::to_string(proxy.port()));
  const std::string deployment = world_.productFolder() + "/deployment.ini";
  const std::string hsmCa = world_.deployment().hsmCaFile;
  const std::string dcCa = world_.deployment().directoryCaFile;
  const HsmState before = StateOf(world_);
  const std::string lookAtTheLog =
      "Console|Lembre-se: Pressione e segure a tecla ESC para cancelar a execucao";

  // The HSM's CA file, writable by others: nothing is read at all by the
  // dry run; the service reads the group but opens no HSM session.
  ASSERT_EQ(::chmod(hsmCa.c_str(), 0646), 0);
  const std::string hsmRefused = "O arquivo da CA do HSM/Brivet " + hsmCa +
                                 " foi recusado: outros usuarios podem alterar " + hsmCa +
                                 " (permissao 0646)";
  world_.ClearLog();
  ProcessResult plan = RunPlan(world_);
  EXPECT_EQ(plan.exitCode, 4) << plan.out;
  EXPECT_EQ(plan.out, "Simulação sem resultado: o arquivo da CA do HSM " + hsmCa +
                          " foi recusado: outros usuários podem alterar " + hsmCa +
                          " (permissão 0646).\n");
  EXPECT_NE(FindLine(world_.Lines(), "Erro|" + hsmRefused), std::string::npos);
  EXPECT_EQ(proxy.ClientBytes().size(), 0u);
  std::vector<std::string> lines = world_.RunOneCycle(lookAtTheLog);
  EXPECT_NE(FindLine(lines, "Erro|" + hsmRefused), std::string::npos);
  EXPECT_EQ(StateOf(world_), before);
  EXPECT_EQ(world_.HsmUsers().count(u.hsmId), 0u);
  ASSERT_EQ(::chmod(hsmCa.c_str(), 0644), 0);

  // The controller's CA in a folder others can write. (The cycle above did
  // read the group through the proxy.)
  const size_t bytesBefore = proxy.ClientBytes().size();
  TempDir scratch;
  const std::string open = scratch / "aberta";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  std::filesystem::copy_file(dcCa, open + "/ca.pem");
  ASSERT_TRUE(WriteIniValue(deployment, "deployment", "directorycafile", open + "/ca.pem").ok());
  const std::string dcRefused = "Erro|O arquivo da CA do Controlador de Dominio (DC) " + open +
                                "/ca.pem foi recusado: outros usuarios podem alterar " + open +
                                " (permissao 0777)";
  world_.ClearLog();
  plan = RunPlan(world_);
  EXPECT_EQ(plan.exitCode, 4) << plan.out;
  EXPECT_NE(FindLine(world_.Lines(), dcRefused), std::string::npos);
  lines = world_.RunOneCycle("Atencao|Nao foi possivel conectar no Controlador de Dominio (DC)");
  EXPECT_NE(FindLine(lines, dcRefused), std::string::npos);
  EXPECT_EQ(proxy.ClientBytes().size(), bytesBefore);
  EXPECT_EQ(StateOf(world_), before);

  // The control: the same files in root's hands, and both peers are reached.
  ASSERT_TRUE(WriteIniValue(deployment, "deployment", "directorycafile", dcCa).ok());
  plan = RunPlan(world_);
  EXPECT_EQ(plan.exitCode, 0) << plan.out;
  EXPECT_EQ(PlanDecisions(plan.out), std::vector<std::string>{"criar " + u.hsmId}) << plan.out;
  EXPECT_GT(proxy.ClientBytes().size(), bytesBefore);
}

}  // namespace
}  // namespace trova::testkit
