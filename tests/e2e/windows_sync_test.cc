// End to end on Windows: trovasync.exe -c, the MinGW build, under wine
// against the Samba AD test DC and a private orvhsmd, in a world whose
// deployment and settings files the Linux tools wrote; the Windows program
// gets its paths through wine's drive Z:. The Linux trovasync runs the same
// cycles in a twin world, and the two logs must agree line by line. The
// same program also runs as a service of wine's service control manager,
// with the world's files in the prefix's product folder (WineService).
//
// The Windows build's program folder comes from TROVA_WINDOWS_BIN and wine's
// prefix from WINEPREFIX (scripts/windows-test.sh sets both); without them
// every test fails and says so. One persistent wine server serves all runs:
// the script keeps one alive, and when none runs the suite starts one and
// ends it, with every wine process of the prefix, when it is done.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/deployment.h"
#include "common/ini_file.h"
#include "service/engine/state_database.h"
#include "tests/e2e/wine_service.h"
#include "tests/e2e/wine_session.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tests/support/world.h"

namespace trova::testkit {
namespace {

using namespace std::chrono_literals;

const std::string kSep = "Console|" + std::string(71, '-');
constexpr char kFirstWait[] = "Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)";
constexpr char kNoDc[] = "Atencao|Nao foi possivel conectar no Controlador de Dominio (DC)";

// A program of the world on a terminal of its own, as an administrator runs
// it in a console window: the Windows program under wine or the Linux one.
enum class Program { kWindows, kLinux };

std::unique_ptr<TerminalChild> StartOnTerminal(Program program, World& world) {
  if (program == Program::kLinux) {
    return std::make_unique<TerminalChild>(std::vector<std::string>{TROVASYNC_PATH, "-c"},
                                           Env{{"TROVA_BASE_DIR", world.base()}});
  }
  Env env = TheWine().env;
  env["TROVA_BASE_DIR"] = world.ForProgram(world.base());
  return std::make_unique<TerminalChild>(
      std::vector<std::string>{"wine", TheWine().bin + "/trovasync.exe", "-c"}, env);
}

// One console run: started with an empty log, stopped by `keys` typed once
// the log holds `until`.
struct TerminalRun {
  int exitCode = -1;
  bool reached = false;
  std::string log;       // the log file's bytes
  std::string terminal;  // what the program showed on its terminal
  // Seconds from the start until the worker's first line, and until `until`.
  double workerSeconds = 0;
  double untilSeconds = 0;
};

TerminalRun RunOnTerminal(Program program, World& world, const std::string& until,
                          const std::string& keys = "\x1b") {
  TerminalRun run;
  world.ClearLog();
  const auto start = std::chrono::steady_clock::now();
  auto child = StartOnTerminal(program, world);
  const auto since = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  if (world.WaitForLine(kFirstWait, 1, 60s)) run.workerSeconds = since();
  run.reached = world.WaitForLine(until, 1, 180s);
  run.untilSeconds = since();
  child->Type(keys);
  run.exitCode = child->Wait(kStopLimit);
  run.log = ReadBytes(world.logPath()).value_or("");
  run.terminal = child->Output();
  return run;
}

std::string Describe(const TerminalRun& run) {
  return "exit " + std::to_string(run.exitCode) + "\n--- log\n" + run.log + "--- terminal\n" +
         run.terminal;
}

// A log as the comparison sees it: each line's date and time masked, each
// thread's number replaced by the order in which it first wrote ("T1 ",
// "T2 ", ...), the rest of the line's bytes as written. `problem` names the
// first line that does not have the log's shape or does not end in CR LF.
struct MaskedLog {
  std::vector<std::string> lines;
  std::string problem;
};

MaskedLog Mask(const std::string& bytes) {
  static const std::regex kLine(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[([0-9a-f]+)\] (\[.*)$)");
  MaskedLog masked;
  std::map<std::string, int> threads;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) {
      masked.problem = "no CR LF after: " + bytes.substr(pos);
      break;
    }
    const std::string line = bytes.substr(pos, end - pos);
    pos = end + 2;
    std::smatch m;
    if (line.find_first_of("\r\n") != std::string::npos || !std::regex_match(line, m, kLine)) {
      masked.problem = "not a log line: " + line;
      break;
    }
    const auto thread = threads.emplace(m[1].str(), static_cast<int>(threads.size()) + 1).first;
    masked.lines.push_back("T" + std::to_string(thread->second) + " " + m[2].str());
  }
  return masked;
}

// The lines of each thread, in order.
std::map<std::string, std::vector<std::string>> ByThread(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> threads;
  for (const std::string& line : lines) {
    threads[line.substr(0, line.find(' '))].push_back(line.substr(line.find(' ') + 1));
  }
  return threads;
}

// The lines before the first one that holds `text`.
std::vector<std::string> Before(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> head;
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) break;
    head.push_back(line);
  }
  return head;
}

// Once the stop is requested the host's closing line and the worker's may
// come in either order, so the logs are compared line for line up to the
// request and thread by thread throughout.
void ExpectSameLog(const TerminalRun& onWindows, const TerminalRun& onLinux) {
  const MaskedLog w = Mask(onWindows.log);
  const MaskedLog l = Mask(onLinux.log);
  EXPECT_EQ(w.problem, "") << onWindows.log;
  EXPECT_EQ(l.problem, "") << onLinux.log;
  const std::string stop = "[Info] A tecla ESC foi pressionada";
  EXPECT_EQ(Before(w.lines, stop), Before(l.lines, stop));
  EXPECT_EQ(ByThread(w.lines), ByThread(l.lines));
}

// HSM user name -> blocked, of the users the service manages ("A" and 14
// hexadecimal digits).
std::map<std::string, bool> ManagedUsers(World& world) {
  static const std::regex kManaged("A[0-9a-f]{14}");
  std::map<std::string, bool> users;
  for (const auto& [name, blocked] : world.HsmUsers()) {
    if (std::regex_match(name, kManaged)) users[name] = blocked;
  }
  return users;
}

size_t AddbRecords(World& world, const char* name) {
  const std::optional<std::string> bytes = world.ReadObject(name);
  MemberList records;
  if (!bytes || !ParseStateText(*bytes, &records)) return 0;
  return records.size();
}

class WindowsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartWine("trovasync.exe"); }
  static void TearDownTestSuite() { EndWine(); }

  void SetUp() override {
    if (!TheWine().problem.empty()) GTEST_FAIL() << TheWine().problem;
    if (!world_.ready()) GTEST_FAIL() << world_.why();
    tag_ = UniqueTag();
  }
  std::string Name(const std::string& what) { return "e2ew " + tag_ + " " + what; }
  std::string Logon(const std::string& what) { return "W" + tag_ + what; }

  World world_{ProgramPaths::kWineDriveZ};
  std::string tag_;
};

// Three cycles of the Windows program, each also run by the Linux program in
// a twin world (its own orvhsmd and base folder, the same group): the first
// creates the group's members, the second unblocks a member an operator
// blocked, the third blocks a member who left the group. After each, the
// Windows world's HSM holds what the cycle should have made, both HSMs hold
// the same users in the same state, and the two logs agree.
TEST_F(WindowsE2E, CyclesMeetTheGroupAndLogAsTheLinuxProgram) {
  World twin;
  ASSERT_TRUE(twin.ready()) << twin.why();
  Directory& d = world_.directory();
  const TestUser ana = d.AddUser(Name("Ana Souza"), Logon("Ana"));
  const TestUser jose = d.AddUser(Name("Jos\xC3\xA9 N\xC3\xBA\xC3\xB1"
                                       "ez"),
                                  Logon("JOSE"));
  const TestUser carol = d.AddUser(Name("Doe\\, Carol"), Logon("cdoe"));
  const TestUser leaver = d.AddUser(Name("Sai"), Logon("Sai"));
  const std::string nested = d.AddGroup(Name("Aninhado"), {});
  const std::string group =
      d.AddGroup(Name("Grupo"), {ana.dn, jose.dn, carol.dn, leaver.dn, nested});
  world_.Configure(group, "block");
  twin.Configure(group, "block");
  const std::vector<const TestUser*> members = {&ana, &jose, &carol, &leaver};

  struct Step {
    const char* what;
    std::function<void()> directoryChange;  // the one directory both worlds read
    std::function<void(World&)> hsmChange;  // done in both worlds
    std::function<void(World&)> expect;     // the Windows world after the cycle
    std::vector<std::string> windowsLines;  // lines the Windows log must hold
  };
  const std::vector<Step> steps = {
      {"the first cycle creates every member",
       [] {},
       [](World&) {},
       [&](World& w) {
         const auto users = ManagedUsers(w);
         EXPECT_EQ(users.size(), members.size());
         for (const TestUser* u : members) {
           ASSERT_EQ(users.count(u->hsmId), 1u) << u->logon;
           EXPECT_FALSE(users.at(u->hsmId)) << u->logon;
           EXPECT_EQ(w.Acl(u->hsmId), std::optional<uint32_t>(79)) << u->logon;
         }
         EXPECT_EQ(w.LoginAs(ana.hsmId,
                             ApplyInitialPasswordRule(ana.hsmId, w.deployment().initialPassword)),
                   0);
         EXPECT_EQ(AddbRecords(w, "addb"), members.size() + 1);  // the nested group too
       },
       {"Info|Existe usuarios para criar 1",
        // The common name arrives as UTF-8 and is logged as its Latin-1 bytes.
        "Info|Usuario criado no HSM/Brivet [" + Name("Jos\xE9 N\xFA\xF1") + "ez] [" + jose.hsmId +
            "]"}},
      {"the second cycle unblocks a member an operator blocked",
       [] {},
       [&](World& w) { ASSERT_EQ(w.Block(jose.hsmId, true), 0); },
       [&](World& w) {
         for (const auto& [name, blocked] : ManagedUsers(w)) EXPECT_FALSE(blocked) << name;
         EXPECT_EQ(AddbRecords(w, "addb_backup"), members.size() + 1);
       },
       {"Info|O usuario [" + jose.hsmId + "] foi desbloqueado no HSM/Brivet",
        "Info|Existe usuarios para criar 0"}},
      {"a member who left the group is blocked",
       [&] { d.RemoveMember(group, leaver.dn); },
       [](World&) {},
       [&](World& w) {
         const auto users = ManagedUsers(w);
         EXPECT_TRUE(users.at(leaver.hsmId));
         for (const TestUser* u : {&ana, &jose, &carol}) EXPECT_FALSE(users.at(u->hsmId));
         EXPECT_EQ(AddbRecords(w, "addb"), members.size());
       },
       {"Atencao|Encontrado usuario do HSM/Brivet que NAO estah no AD: [" + leaver.hsmId + "]",
        "Info|O usuario [" + leaver.hsmId + "] foi bloqueado no HSM/Brivet"}},
  };

  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.directoryChange();
    step.hsmChange(world_);
    step.hsmChange(twin);
    const TerminalRun onWindows = RunOnTerminal(Program::kWindows, world_, kSep);
    ASSERT_TRUE(onWindows.reached) << Describe(onWindows);
    ASSERT_EQ(onWindows.exitCode, 0) << Describe(onWindows);
    const TerminalRun onLinux = RunOnTerminal(Program::kLinux, twin, kSep);
    ASSERT_TRUE(onLinux.reached) << Describe(onLinux);
    ASSERT_EQ(onLinux.exitCode, 0) << Describe(onLinux);
    // Figures for the reader, not assertions: start-up, then the cycle after
    // the first wait of 9.6 s.
    for (const auto& [where, run] : {std::pair{"wine ", &onWindows}, {"Linux", &onLinux}}) {
      std::cout << "[ figures  ] " << where << ": start-up " << run->workerSeconds << " s, cycle "
                << run->untilSeconds - run->workerSeconds - 9.6 << " s (" << step.what << ")\n";
    }

    step.expect(world_);
    const std::vector<std::string> lines = world_.Lines();
    for (const std::string& line : step.windowsLines) {
      EXPECT_NE(FindLine(lines, line), std::string::npos) << line;
    }
    EXPECT_EQ(world_.HsmUsers(), twin.HsmUsers());
    EXPECT_EQ(world_.ReadObject("addb"), twin.ReadObject("addb"));
    ExpectSameLog(onWindows, onLinux);
  }
}

// Escape and Ctrl+C typed at the console end the run cleanly: during the
// first wait no cycle runs, the worker hears the request and ends, the
// closing lines follow and the program ends with 0.
TEST_F(WindowsE2E, EscapeAndCtrlCEndTheConsoleRun) {
  world_.Configure(world_.directory().AddGroup(Name("Tecla"), {}), "no");
  struct Case {
    const char* keys;
    const char* line;
  };
  const Case cases[] = {
      {"\x1b", "Info|A tecla ESC foi pressionada"},
      {"\x03", "Info|Sinal de interrupcao recebido (CTRL_C_EVENT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const TerminalRun run = RunOnTerminal(Program::kWindows, world_, kFirstWait, c.keys);
    ASSERT_TRUE(run.reached) << Describe(run);
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    const std::vector<std::string> lines = world_.Lines();
    EXPECT_EQ(CountLines(lines, c.line), 1u) << Describe(run);
    // Once from the thread that heard the request, once from the worker.
    EXPECT_EQ(CountLines(lines, "Info|Notificacao de 'shutdown' recebida"), 2u);
    EXPECT_EQ(CountLines(lines, "Info|Servico em modo de encerramento"), 1u);
    EXPECT_EQ(CountLines(lines, "Info|As pesquisas no AD foram canceladas"), 1u);
    EXPECT_EQ(FindLine(lines, "Info|Quantidade de usuarios encontrados no Grupo: 0"),
              std::string::npos);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"Info|Servico parado", "Info|Variaveis finalizadas",
                                        "Info|Log parado"}));
    EXPECT_NE(run.terminal.find("Orvane Networks - Servi\xC3\xA7o TROVASYNC executando em modo "
                                "console."),
              std::string::npos)
        << run.terminal;
  }
}

// orvtool.exe write finds its file by the name on the command line in
// Unicode, beyond the 8-bit text too (Greek, Japanese), and the object holds
// the file's bytes. Wine hands the Unix arguments over in the locale's
// encoding, so the run gets a UTF-8 locale.
TEST_F(WindowsE2E, OrvtoolWritesAFileWhoseNameIsBeyondEightBits) {
  const std::string folder = world_.base() + "/objetos";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* object;
    std::string file;  // UTF-8
    std::string bytes;
  };
  const Case cases[] = {
      {"latino", "a\xC3\xA7\xC3\xA3o.bin", std::string("bytes\0\r\n\xFF", 10)},
      {"unicode", "\xCE\xA9mega-\xE6\x97\xA5\xE6\x9C\xAC.bin",
       "conte\xC3\xBA"
       "do"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    const std::string path = folder + "/" + c.file;
    WriteBytes(path, c.bytes);
    std::string output;
    const int code = RunWineTool(
        {"wine", TheWine().bin + "/orvtool.exe", "--host", world_.hsm().address(), "--port", "4433",
         "--ca", world_.ForProgram(world_.hsm().caFile()), "--user", "IntegracaoAD",
         "--password-env", "TROVA_PW", "write", c.object, world_.ForProgram(path)},
        &output, {{"TROVA_PW", world_.deployment().integrationPassword}, {"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(world_.ReadObject(c.object), std::optional<std::string>(c.bytes)) << output;
  }
}

// The privacy check of the deployment file on Windows, as wine shows a Unix
// mode as an access list: a file others may read is refused with the
// program's message (its path in Windows's form, the fix in Windows's
// terms) before anything else is read; the file as the
// deployment script makes it (0600) is accepted.
TEST_F(WindowsE2E, DeploymentFileOthersCanReadIsRefused) {
  world_.Configure(world_.directory().AddGroup(Name("Privado"), {}), "no");
  const std::string file = world_.productFolder() + "/deployment.ini";
  // The path with Windows's separator only, and what to do by Windows's rules.
  const std::string refused = "Erro|O arquivo de implantacao " + world_.ForProgram(world_.base()) +
                              "\\Orvane Networks\\HSM Orvane\\deployment.ini pode ser lido por "
                              "outros usuarios. Somente SYSTEM, Administradores e a conta do "
                              "servico devem poder le-lo";
  struct Case {
    unsigned mode;
    bool accepted;
  };
  // (Wine shows no entry for the file's group, so the group's bits cannot
  // stand for Users here.)
  const Case cases[] = {{0644, false}, {0604, false}, {0600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    world_.ClearLog();
    auto child = StartOnTerminal(Program::kWindows, world_);
    if (c.accepted) {
      EXPECT_TRUE(world_.WaitForLine(kFirstWait, 1, 60s)) << child->Output();
      child->Type("\x1b");
    }
    EXPECT_EQ(child->Wait(kStopLimit), 0) << child->Output();
    const std::vector<std::string> lines = world_.Lines();
    EXPECT_EQ(FindLine(lines, refused) == std::string::npos, c.accepted)
        << ReadBytes(world_.logPath()).value_or("");
    EXPECT_EQ(FindLine(lines, "Info|Variaveis inicializadas") != std::string::npos, c.accepted);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Info|Log parado");
  }
}

// The directory's TLS under wine verifies the DC's certificate, over
// StartTLS and over LDAPS: with the DC's CA the group is read and its
// member created; with another CA (the HSM's, a sound CA file that did not
// sign the DC's certificate) no connection is made and the HSM is left alone.
TEST_F(WindowsE2E, DirectoryTlsVerifiesTheDcCertificate) {
  const TestUser u = world_.directory().AddUser(Name("Tls"), Logon("Tls"));
  world_.Configure(world_.directory().AddGroup(Name("Grupo Tls"), {u.dn}), "no");
  const std::string file = world_.productFolder() + "/deployment.ini";
  struct Case {
    const char* tls;
    bool dcCa;
  };
  const Case cases[] = {{"starttls", false}, {"ldaps", false}, {"starttls", true}, {"ldaps", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls) + (c.dcCa ? " with the DC's CA" : " with another CA"));
    const std::string ca = c.dcCa ? world_.facts().Get("SAMBA_DC_CA_FILE") : world_.hsm().caFile();
    ASSERT_TRUE(WriteIniValue(file, "deployment", "directorytls", c.tls).ok());
    ASSERT_TRUE(WriteIniValue(file, "deployment", "directorycafile", world_.ForProgram(ca)).ok());
    const TerminalRun run =
        RunOnTerminal(Program::kWindows, world_, c.dcCa ? kSep : std::string(kNoDc));
    ASSERT_TRUE(run.reached) << Describe(run);
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    const std::vector<std::string> lines = world_.Lines();
    EXPECT_EQ(FindLine(lines, kNoDc) == std::string::npos, c.dcCa) << run.log;
    EXPECT_EQ(
        FindLine(lines, "Info|Quantidade de usuarios encontrados no Grupo: 1") != std::string::npos,
        c.dcCa)
        << run.log;
    EXPECT_EQ(world_.HsmUsers().count(u.hsmId), c.dcCa ? 1u : 0u);
  }
}

// trovasync.exe as a service of wine's service control manager, with the
// world's settings in the prefix's product folder: installed by its own -i
// from a folder with a blank in its name, started by sc, it creates the
// group's members in the HSM and logs the cycle there; with the settings'
// period of 0 minutes the cycles follow each other, so the next one blocks a
// member who left the group while sc still shows it running. sc stop ends
// it cleanly (the closing lines last) and -d removes it.
TEST_F(WindowsE2E, ServiceRunsCyclesAgainstTheRealPeers) {
  Directory& d = world_.directory();
  const TestUser ana = d.AddUser(Name("Ana Servico"), Logon("SvcAna"));
  const TestUser leaver = d.AddUser(Name("Sai Servico"), Logon("SvcSai"));
  const std::string group = d.AddGroup(Name("Grupo Servico"), {ana.dn, leaver.dn});
  world_.Configure(group, "block", "0");
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  WineService service(world_);
  ASSERT_TRUE(service.Prepare()) << service.why();
  std::string out;
  ASSERT_EQ(service.RunProgram("-i", &out), 0) << out;
  EXPECT_NE(out.find("Servico instalado com sucesso."), std::string::npos) << out;
  EXPECT_EQ(service.State(), "STOPPED");
  ASSERT_EQ(service.Sc("start", &out), 0) << out;
  ASSERT_TRUE(service.WaitForState("RUNNING", 60s)) << service.State();

  const auto logHas = [](const std::vector<std::string>& wanted) {
    return [wanted](const std::vector<std::string>& lines) {
      for (const std::string& line : wanted) {
        if (FindLine(lines, line) == std::string::npos) return false;
      }
      return true;
    };
  };
  const std::vector<std::string> created = {
      "Info|Usuario criado no HSM/Brivet [" + Name("Ana Servico") + "] [" + ana.hsmId + "]",
      "Info|Usuario criado no HSM/Brivet [" + Name("Sai Servico") + "] [" + leaver.hsmId + "]"};
  // A service logs no console lines, so a cycle's end shows as the next
  // one's start: with a period of 0 it follows at once.
  ASSERT_TRUE(service.WaitForLog(
      [&](const std::vector<std::string>& lines) {
        return logHas(created)(lines) && CountLines(lines, "Info|Inicio cruzamento") >= 2;
      },
      180s))
      << ReadBytes(service.logPath()).value_or("no log at " + service.logPath());
  const double firstCycle = since();
  {
    const std::vector<std::string> lines = service.Log();
    EXPECT_EQ(CountLines(lines, "Info|Servico iniciado"), 1u);
    EXPECT_NE(FindLine(lines, "Info|Quantidade de usuarios encontrados no Grupo: 2"),
              std::string::npos);
    const auto users = ManagedUsers(world_);
    EXPECT_EQ(users, (std::map<std::string, bool>{{ana.hsmId, false}, {leaver.hsmId, false}}));
    EXPECT_EQ(world_.Acl(ana.hsmId), std::optional<uint32_t>(79));
    EXPECT_EQ(AddbRecords(world_, "addb"), 2u);
  }
  // Nothing went to the world's own base folder: the service is not told it.
  EXPECT_FALSE(std::filesystem::exists(world_.logPath()));
  ASSERT_EQ(service.Sc("query", &out), 0) << out;
  EXPECT_NE(out.find("RUNNING"), std::string::npos) << out;

  d.RemoveMember(group, leaver.dn);
  const std::vector<std::string> blocked = {
      "Atencao|Encontrado usuario do HSM/Brivet que NAO estah no AD: [" + leaver.hsmId + "]",
      "Info|O usuario [" + leaver.hsmId + "] foi bloqueado no HSM/Brivet"};
  ASSERT_TRUE(service.WaitForLog(logHas(blocked), 180s))
      << ReadBytes(service.logPath()).value_or("");
  EXPECT_EQ(ManagedUsers(world_),
            (std::map<std::string, bool>{{ana.hsmId, false}, {leaver.hsmId, true}}));
  EXPECT_EQ(service.State(), "RUNNING");

  ASSERT_EQ(service.Sc("stop", &out), 0) << out;
  ASSERT_TRUE(service.WaitForState("STOPPED", 60s)) << service.State();
  const std::vector<std::string> lines = service.Log();
  size_t at = FindLine(lines, "Info|O usuario [" + leaver.hsmId + "] foi bloqueado no HSM/Brivet");
  for (const char* line : {
           "Info|Inicio da requisicao para termino do servico",
           "Info|Todas as funcoes foram notificadas para termino do servico",
           "Info|Servico em modo de encerramento",
           "Info|Servico parado",
       }) {
    at = FindLine(lines, line, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n"
                                     << ReadBytes(service.logPath()).value_or("");
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Info|Log parado");
  EXPECT_EQ(CountLines(lines, "Info|Log iniciado"), 1u);

  ASSERT_EQ(service.RunProgram("-d", &out), 0) << out;
  EXPECT_NE(out.find("Servico desinstalado com sucesso."), std::string::npos) << out;
  EXPECT_TRUE(service.WaitForState("", 60s)) << service.State();
  std::cout << "[ figures  ] service: first cycle done " << firstCycle << " s after the start, "
            << "installed to removed " << since() << " s\n";
}

}  // namespace
}  // namespace trova::testkit
