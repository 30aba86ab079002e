// The entry as a process: which action the switches choose, the console run
// on a pseudo-terminal stopped by the Escape key, Ctrl+C and SIGTERM, and the
// runs that end early (no data folder, no usable deployment file).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "common/credential.h"
#include "tests/host/service_run.h"

namespace trova {
namespace {

using namespace std::chrono_literals;
using namespace testkit;

const std::string kProgram = TROVASYNC_PATH;

const std::string kConsoleLine =
    "Info|Modo console. Pressione e segure a tecla ESC para cancelar a execucao";

std::vector<std::string> ConsoleStartLines() {
  auto lines = testkit::ServiceStartLines();
  lines[3] = kConsoleLine;
  return lines;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Which action each command line chooses, seen from outside: install and
// remove print their line, console mode writes its console line, service
// mode (refused from a shell) writes "Servico iniciado".
TEST(EntryProcessTest, SwitchesChooseTheAction) {
  ServiceBase base;
  testkit::TempDir units;
  enum Action { kInstall, kRemove, kConsole, kService, kRefused };
  struct Case {
    std::vector<std::string> args;
    Action action;
  };
  const Case cases[] = {
      {{"-i"}, kInstall},      {{"-d"}, kRemove},        {{"-c"}, kConsole},
      {{"-C"}, kRefused},      {{"/c"}, kService},       {{"-c", "-i"}, kInstall},
      {{"-dc"}, kRemove},      {{"-console"}, kRefused}, {{"-debug"}, kRefused},
      {{"x", "-c"}, kService}, {{}, kService},           {{"-ci"}, kInstall},
  };
  const Env env = {
      {"TROVA_BASE_DIR", base.path()}, {"TROVA_UNIT_DIR", units.path()}, {"NOTIFY_SOCKET", ""}};
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::filesystem::remove(base.LogPath());
    std::filesystem::remove(units / "trovasync.service");
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    if (c.action == kConsole) {
      // Standard input is no terminal: the run is stopped with SIGTERM.
      Child run(argv, env, base / "output");
      ASSERT_TRUE(WaitUntil([&] { return base.Logged("Info|Variaveis inicializadas"); },
                            testkit::kStartLimit));
      run.Signal(SIGTERM);
      EXPECT_EQ(run.Wait(testkit::kStopLimit), 0);
      output = *testkit::ReadBytes(base / "output");
    } else {
      EXPECT_EQ(testkit::RunCommand(argv, env, &output), c.action == kRefused ? 2 : 0);
    }
    const auto log = base.Log();
    switch (c.action) {
      case kInstall:
        EXPECT_EQ(output, "Servico instalado com sucesso.\n");
        EXPECT_TRUE(log.empty());
        break;
      case kRemove:
        EXPECT_EQ(output.rfind("Nao foi possivel desinstalar o servico. Codigo 2-2.\n", 0), 0u);
        EXPECT_TRUE(log.empty());
        break;
      case kConsole:
        EXPECT_NE(output.find("Orvane Networks - Serviço TROVASYNC executando em modo console."),
                  std::string::npos);
        ASSERT_GE(log.size(), 4u);
        EXPECT_EQ(log[3], kConsoleLine);
        break;
      case kService:
        EXPECT_EQ(output, "");
        EXPECT_EQ(log, Concat(testkit::ServiceStartLines(), ClosingLines()));
        break;
      case kRefused:  // before anything is installed, removed or run
        EXPECT_EQ(output.rfind("trovasync: opção desconhecida: " + c.args.back() + "\n", 0), 0u)
            << output;
        EXPECT_TRUE(log.empty());
        EXPECT_FALSE(std::filesystem::exists(units / "trovasync.service"));
        break;
    }
  }
}

// Console mode on a terminal: the banner, the start-up lines in order, and
// the Escape key stopping the run with its two lines.
TEST(EntryProcessTest, EscapeStopsTheConsoleRun) {
  ServiceBase base;
  testkit::TerminalChild run({kProgram, "-c"}, {{"TROVA_BASE_DIR", base.path()}});
  ASSERT_TRUE(
      WaitUntil([&] { return base.Logged("Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)"); },
                testkit::kStartLimit));
  // The key is sampled once a second: what the terminal delivers counts as held.
  run.Type("\x1b");
  EXPECT_EQ(run.Wait(testkit::kStopLimit), 0);

  const std::string output = run.Output();
  for (const char* text :
       {"Orvane Networks - Serviço TROVASYNC executando em modo console.",
        "Página de Código: ", "Todo o LOG mostrado será salvo normalmente no arquivo de LOGs.",
        "Log iniciado", "A tecla ESC foi pressionada", "Log parado"}) {
    EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
  }
  const auto log = base.Log();
  const auto start =
      Concat(ConsoleStartLines(),
             {"Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)",
              "Info|A tecla ESC foi pressionada", "Info|Notificacao de 'shutdown' recebida"});
  ASSERT_GE(log.size(), start.size() + 3);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + static_cast<long>(start.size())),
            start);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), ClosingLines());
  const std::vector<std::string> tail(log.begin() + static_cast<long>(start.size()), log.end() - 3);
  EXPECT_TRUE(IsInterleaving(tail, {{"Info|Servico em modo de encerramento"},
                                    {"Info|Notificacao de 'shutdown' recebida",
                                     "Info|As pesquisas no AD foram canceladas"}}))
      << ::testing::PrintToString(tail);
}

// "trovasync -c &" from an interactive shell: a background job of the
// terminal. Changing the terminal from there used to stop it with SIGTTOU
// before its log even started; it now runs, and stops on SIGTERM.
TEST(EntryProcessTest, ConsoleRunAsABackgroundJobIsNotStopped) {
  ServiceBase base;
  // With job control on (set -m) the shell puts the job in a process group
  // of its own, as an interactive shell does.
  testkit::TerminalChild shell(
      {"/bin/sh", "-c", "set -m; \"$0\" -c & echo \"job=$!\"; wait", kProgram},
      {{"TROVA_BASE_DIR", base.path()}});
  ASSERT_TRUE(
      WaitUntil([&] { return base.Logged("Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)"); },
                testkit::kStartLimit))
      << shell.Output();
  const std::string output = shell.Output();
  const size_t at = output.find("job=");
  ASSERT_NE(at, std::string::npos) << output;
  const pid_t job = static_cast<pid_t>(std::stol(output.substr(at + 4)));
  ASSERT_EQ(::kill(job, SIGTERM), 0);
  EXPECT_EQ(shell.Wait(testkit::kStopLimit), 0);
  EXPECT_TRUE(base.Logged("Info|Log parado"));
}

// Typed at a terminal, a command line that falls to service mode (no switch)
// is refused by the dispatcher as before, and one line says how the program
// runs; without a terminal nothing is printed, as before.
TEST(EntryProcessTest, ServiceModeAtATerminalSaysHowToRun) {
  ServiceBase base;
  testkit::TerminalChild typed({kProgram}, {{"TROVA_BASE_DIR", base.path()}});
  EXPECT_EQ(typed.Wait(testkit::kStopLimit), 0);
  const std::string shown = typed.Output();
  for (const char* part : {"systemd", "-c", "-i", "-d"}) {
    EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
  }
  EXPECT_TRUE(base.Logged("Info|Servico iniciado"));  // the refused run as before

  std::string output;
  EXPECT_EQ(testkit::RunCommand({kProgram}, {{"TROVA_BASE_DIR", base.path()}}, &output), 0);
  EXPECT_EQ(output, "");  // off a terminal the refused run says nothing
}

// Arrow, function and Alt+key sequences begin with an Escape byte; they must
// not stop the run. The Escape key after them does.
TEST(EntryProcessTest, KeySequencesDoNotStopTheConsoleRun) {
  ServiceBase base;
  testkit::TerminalChild run({kProgram, "-c"}, {{"TROVA_BASE_DIR", base.path()}});
  ASSERT_TRUE(
      WaitUntil([&] { return base.Logged("Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)"); },
                testkit::kStartLimit));
  for (const char* keys : {"\x1b[A", "\x1b[15~", "\x1bOP", "\x1bx"}) run.Type(keys);
  // The keys are sampled once a second: give the run three samples to react.
  EXPECT_EQ(run.Wait(3s), -1) << "a key sequence stopped the run";
  EXPECT_FALSE(base.Logged("Info|A tecla ESC foi pressionada"));
  run.Type("\x1b");
  EXPECT_EQ(run.Wait(testkit::kStopLimit), 0);
  EXPECT_TRUE(base.Logged("Info|A tecla ESC foi pressionada"));
}

// Ctrl+C and SIGTERM request the same clean stop in console mode.
TEST(EntryProcessTest, InterruptAndTerminateStopTheConsoleRun) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ServiceBase base;
    Child run({kProgram, "-c"}, {{"TROVA_BASE_DIR", base.path()}}, base / "output");
    ASSERT_TRUE(
        WaitUntil([&] { return base.Logged("Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)"); },
                  testkit::kStartLimit));
    run.Signal(sig);
    EXPECT_EQ(run.Wait(testkit::kStopLimit), 0);
    const auto log = base.Log();
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    const auto start =
        Concat(ConsoleStartLines(), {"Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)",
                                     "Info|Sinal de interrupcao recebido (" + name + ")",
                                     "Info|Notificacao de 'shutdown' recebida"});
    ASSERT_GE(log.size(), start.size() + 3);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + static_cast<long>(start.size())),
              start);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), ClosingLines());
  }
}

// A program whose path holds '$' or '%' installs a unit that systemd reads
// back as that very path: systemd-analyze verify finds the program.
TEST(EntryProcessTest, InstalledUnitNamesAPathWithDollarAndPercent) {
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  ServiceBase base;
  const std::string folder = base / "pa$th 100%";
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/trovasync";
  std::filesystem::copy_file(kProgram, program);
  std::filesystem::create_directories(base / "units");
  std::string output;
  ASSERT_EQ(testkit::RunCommand(
                {program, "-i"},
                {{"TROVA_BASE_DIR", base.path()}, {"TROVA_UNIT_DIR", base / "units"}}, &output),
            0);
  ASSERT_NE(output.find("Servico instalado com sucesso."), std::string::npos) << output;
  const std::string unit = base / "units/trovasync.service";
  EXPECT_NE(testkit::ReadBytes(unit).value_or("").find("ExecStart=\"" + base.path() +
                                                       "/pa$th 100%%/trovasync\"\n"),
            std::string::npos);
  std::string verdict;
  testkit::RunCommand({"/usr/bin/systemd-analyze", "verify", unit}, {}, &verdict);
  EXPECT_EQ(verdict.find("not executable"), std::string::npos) << verdict;
  EXPECT_EQ(verdict.find("No such file"), std::string::npos) << verdict;
}

// With the period 0 and the directory down, each failed cycle used to start
// the next at once: thousands of flushed warning lines a second. Failed
// cycles now back off (1, 2, 4 ... s), so a few seconds hold a few cycles.
TEST(EntryProcessTest, FailedCyclesBackOff) {
  PasswordKey key;
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<uint8_t>(i * 0x11);  // the test file's
  ServiceBase base(
      "[activedirectory]\r\nhost=127.0.0.1:1\r\nusr=svc\r\npwd=" + ProtectPassword("secret", key) +
      "\r\ngroup=CN=g,DC=test\r\nupdatefrequencyinminutes=0\r\n");
  Child run({kProgram, "-c"}, {{"TROVA_BASE_DIR", base.path()}}, base / "output");
  auto failures = [&] {
    int n = 0;
    for (const auto& line : base.Log()) {
      if (line.rfind("Atencao|Nao foi possivel conectar no Controlador de Dominio", 0) == 0) ++n;
    }
    return n;
  };
  // The first cycle comes after the worker's first wait of about 10 s.
  ASSERT_TRUE(WaitUntil([&] { return failures() > 0; }, 30s));
  std::this_thread::sleep_for(5s);
  const int inFiveSeconds = failures();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(testkit::kStopLimit), 0);
  // 1 + 2 + 4 s of back-off after the first failure: at most four cycles.
  EXPECT_GE(inFiveSeconds, 2) << ::testing::PrintToString(base.Log());
  EXPECT_LE(inFiveSeconds, 4);
}

// Without the data folder the log cannot be opened: the run ends at once
// with exit code 0 and no log file. Nothing can be logged, so the reason goes
// to standard error (the journal under systemd) and, in service mode, to the
// unit's status; nothing else is reported to the service manager.
TEST(EntryProcessTest, MissingDataFolderEndsSayingWhyOnStandardError) {
  for (const bool console : {true, false}) {
    SCOPED_TRACE(console ? "console" : "service");
    testkit::TempDir base;
    testkit::MakeProductFolders(base.path(), false);
    testkit::WriteDeploymentFile(base.path());
    testkit::NotifyCollector socket(base / "notify");
    std::string output;
    std::vector<std::string> argv = {kProgram};
    if (console) argv.push_back("-c");
    EXPECT_EQ(testkit::RunCommand(argv,
                                  {{"TROVA_BASE_DIR", base.path()},
                                   {"NOTIFY_SOCKET", console ? "" : socket.path()}},
                                  &output),
              0);
    EXPECT_FALSE(std::filesystem::exists(testkit::LogPathBelow(base.path())));
    const std::string why =
        "trovasync: Não foi possível abrir o log " + testkit::LogPathBelow(base.path()) + ": ";
    EXPECT_NE(output.find(why), std::string::npos) << output;
    if (console) {
      EXPECT_NE(output.find("Todo o LOG mostrado será salvo normalmente no arquivo de LOGs."),
                std::string::npos);
      EXPECT_EQ(output.find("Log iniciado"), std::string::npos);
    }
    std::this_thread::sleep_for(200ms);  // let any stray datagram arrive
    auto reports = socket.Reports();
    if (console) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0]["STATUS"].rfind("Não foi possível abrir o log ", 0), 0u)
          << reports[0]["STATUS"];
      EXPECT_EQ(reports[0].count("READY"), 0u);
    }
  }
}

// A deployment file that is missing or readable by others ends the run after
// its error line, with the closing lines, in either mode; the service manager
// is never contacted.
TEST(EntryProcessTest, UnusableDeploymentFileEndsTheRun) {
  struct Case {
    bool console;
    bool present;  // present with mode 0644, or missing
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::string(c.console ? "console" : "service") +
                 (c.present ? " 0644" : " missing"));
    testkit::TempDir base;
    testkit::MakeProductFolders(base.path(), true);
    const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
    if (c.present) testkit::WriteDeploymentFile(base.path(), 0644);
    testkit::NotifyCollector socket(base / "notify");
    std::vector<std::string> argv = {kProgram};
    if (c.console) argv.push_back("-c");
    std::string output;
    EXPECT_EQ(testkit::RunCommand(argv,
                                  {{"TROVA_BASE_DIR", base.path()},
                                   {"NOTIFY_SOCKET", c.console ? "" : socket.path()}},
                                  &output),
              0);
    auto expected = c.console ? ConsoleStartLines() : testkit::ServiceStartLines();
    expected.resize(4);  // up to the mode line; the support line needs the file
    expected.push_back(c.present ? "Erro|O arquivo de implantacao " + file +
                                       " pode ser lido por outros usuarios. Use permissao 0600"
                                 : "Erro|Arquivo de implantacao nao encontrado: " + file);
    EXPECT_EQ(testkit::LogMessages(testkit::LogPathBelow(base.path())),
              Concat(expected, ClosingLines()));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(socket.Reports().empty());
  }
}

}  // namespace
}  // namespace trova
