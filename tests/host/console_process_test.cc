// The entry as a process: which action the switches choose, the console run
// on a pseudo-terminal stopped by the Escape key, Ctrl+C and SIGTERM, and the
// runs that end early (no data folder, no usable deployment file).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/host/service_run.h"

namespace trova {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ClosingLines;
using testing::Env;
using testing::IsInterleaving;
using testing::ServiceBase;
using testing::WaitUntil;

const std::string kProgram = TROVASYNC_PATH;

const std::string kConsoleLine =
    "Info|Modo console. Pressione e segure a tecla ESC para cancelar a execucao";

std::vector<std::string> ConsoleStartLines() {
  auto lines = testing::ServiceStartLines();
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
  testing::TempDir units;
  enum Action { kInstall, kRemove, kConsole, kService };
  struct Case {
    std::vector<std::string> args;
    Action action;
  };
  const Case cases[] = {
      {{"-i"}, kInstall},    {{"-d"}, kRemove},        {{"-c"}, kConsole}, {{"-C"}, kService},
      {{"/c"}, kService},    {{"-c", "-i"}, kInstall}, {{"-dc"}, kRemove}, {{"-console"}, kConsole},
      {{"-debug"}, kRemove}, {{"x", "-c"}, kService},  {{}, kService},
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
                            testing::kStartLimit));
      run.Signal(SIGTERM);
      EXPECT_EQ(run.Wait(testing::kStopLimit), 0);
      output = *testing::ReadBytes(base / "output");
    } else {
      EXPECT_EQ(testing::RunCommand(argv, env, &output), 0);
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
        EXPECT_EQ(log, Concat(testing::ServiceStartLines(), ClosingLines()));
        break;
    }
  }
}

// Console mode on a terminal: the banner, the start-up lines in order, and
// the Escape key stopping the run with its two lines.
TEST(EntryProcessTest, EscapeStopsTheConsoleRun) {
  ServiceBase base;
  testing::TerminalChild run({kProgram, "-c"}, {{"TROVA_BASE_DIR", base.path()}});
  ASSERT_TRUE(
      WaitUntil([&] { return base.Logged("Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)"); },
                testing::kStartLimit));
  // The key is sampled once a second: what the terminal delivers counts as held.
  run.Type("\x1b");
  EXPECT_EQ(run.Wait(testing::kStopLimit), 0);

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

// Ctrl+C and SIGTERM request the same clean stop in console mode.
TEST(EntryProcessTest, InterruptAndTerminateStopTheConsoleRun) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ServiceBase base;
    Child run({kProgram, "-c"}, {{"TROVA_BASE_DIR", base.path()}}, base / "output");
    ASSERT_TRUE(
        WaitUntil([&] { return base.Logged("Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)"); },
                  testing::kStartLimit));
    run.Signal(sig);
    EXPECT_EQ(run.Wait(testing::kStopLimit), 0);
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

// Without the data folder the log cannot be opened: the run ends at once,
// silently, with exit code 0, no log file, and no report to the service
// manager.
TEST(EntryProcessTest, MissingDataFolderEndsSilently) {
  for (const bool console : {true, false}) {
    SCOPED_TRACE(console ? "console" : "service");
    testing::TempDir base;
    testing::MakeProductFolders(base.path(), false);
    testing::WriteDeploymentFile(base.path());
    testing::NotifyCollector socket(base / "notify");
    std::string output;
    std::vector<std::string> argv = {kProgram};
    if (console) argv.push_back("-c");
    EXPECT_EQ(testing::RunCommand(argv,
                                  {{"TROVA_BASE_DIR", base.path()},
                                   {"NOTIFY_SOCKET", console ? "" : socket.path()}},
                                  &output),
              0);
    EXPECT_FALSE(std::filesystem::exists(testing::LogPathBelow(base.path())));
    if (console) {
      EXPECT_NE(output.find("Todo o LOG mostrado será salvo normalmente no arquivo de LOGs."),
                std::string::npos);
      EXPECT_EQ(output.find("Log iniciado"), std::string::npos);
    } else {
      EXPECT_EQ(output, "");
    }
    std::this_thread::sleep_for(200ms);  // let any stray datagram arrive
    EXPECT_TRUE(socket.Reports().empty());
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
    testing::TempDir base;
    testing::MakeProductFolders(base.path(), true);
    const std::string file = testing::ProductFolder(base.path()) + "/deployment.ini";
    if (c.present) testing::WriteDeploymentFile(base.path(), 0644);
    testing::NotifyCollector socket(base / "notify");
    std::vector<std::string> argv = {kProgram};
    if (c.console) argv.push_back("-c");
    std::string output;
    EXPECT_EQ(testing::RunCommand(argv,
                                  {{"TROVA_BASE_DIR", base.path()},
                                   {"NOTIFY_SOCKET", c.console ? "" : socket.path()}},
                                  &output),
              0);
    auto expected = c.console ? ConsoleStartLines() : testing::ServiceStartLines();
    expected.resize(4);  // up to the mode line; the support line needs the file
    expected.push_back(c.present ? "Erro|O arquivo de implantacao " + file +
                                       " pode ser lido por outros usuarios. Use permissao 0600"
                                 : "Erro|Arquivo de implantacao nao encontrado: " + file);
    EXPECT_EQ(testing::LogMessages(testing::LogPathBelow(base.path())),
              Concat(expected, ClosingLines()));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(socket.Reports().empty());
  }
}

}  // namespace
}  // namespace trova
