// trovasync as a service process: started with NOTIFY_SOCKET bound by the
// test (what systemd does), stopped with SIGTERM (what systemd sends for a
// stop and at shutdown); the refused dispatcher without NOTIFY_SOCKET; a
// handler that cannot register; install and remove through the switches.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/credential.h"
#include "tests/host/service_run.h"

namespace trova {
namespace {

using namespace std::chrono_literals;
using namespace testkit;

const std::string kProgram = TROVASYNC_PATH;

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The reports of one whole run: start pending 0 and 1, running 2 and 3, one
// running report per second, two or three stop pending, then stopped with
// checkpoint 0; each state with its systemd fields, no failure code.
void ExpectWholeRunReports(NotifyCollector& socket) {
  const auto states = socket.StatesAndCheckpoints();
  ASSERT_GE(states.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 4),
            (std::vector<std::string>{"2/0", "2/1", "4/2", "4/3"}));
  EXPECT_EQ(states.back(), "1/0");
  size_t stopPending = 0;
  auto reports = socket.Reports();
  for (size_t i = 0; i + 1 < reports.size(); ++i) {
    auto& r = reports[i];
    SCOPED_TRACE(states[i]);
    EXPECT_EQ(r["X_TROVA_CHECKPOINT"], std::to_string(i));  // no report lost or doubled
    EXPECT_EQ(r.count("ERRNO"), 0u);
    const std::string state = r["X_TROVA_STATE"];
    if (state == "4") {
      EXPECT_EQ(r["READY"], "1");
      EXPECT_EQ(r["STATUS"].rfind("Em execução", 0), 0u);
      EXPECT_EQ(stopPending, 0u);  // never running again once stopping
    } else if (state == "3") {
      ++stopPending;
      EXPECT_EQ(r["STOPPING"], "1");
      EXPECT_EQ(r["EXTEND_TIMEOUT_USEC"], "2000000");
      EXPECT_EQ(r["STATUS"].rfind("Encerrando", 0), 0u);
    } else {
      EXPECT_EQ(state, "2");
      EXPECT_EQ(r["EXTEND_TIMEOUT_USEC"], "2000000");
      EXPECT_EQ(r["STATUS"], "Iniciando");
    }
  }
  EXPECT_GE(stopPending, 2u);
  EXPECT_LE(stopPending, 3u);
  EXPECT_EQ(reports.back()["STATUS"].rfind("Parado", 0), 0u);
  EXPECT_EQ(reports.back().count("ERRNO"), 0u);
}

// Started from a shell (no NOTIFY_SOCKET) the dispatcher refuses at once:
// the start-up lines, the closing lines, nothing printed, exit code 0.
TEST(ServiceProcessTest, DispatcherRefusesWithoutTheServiceManager) {
  ServiceBase base;
  std::string output;
  EXPECT_EQ(testkit::RunCommand({kProgram},
                                {{"TROVA_BASE_DIR", base.path()}, {"NOTIFY_SOCKET", ""}}, &output),
            0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(base.Log(), Concat(ServiceStartLines(), ClosingLines()));
}

// SIGTERM while the worker waits for its first cycle.
TEST(ServiceProcessTest, StopDuringTheWait) {
  ServiceBase base;
  NotifyCollector socket(base / "notify");
  Child service({kProgram}, {{"TROVA_BASE_DIR", base.path()}, {"NOTIFY_SOCKET", socket.path()}},
                base / "output");
  ASSERT_TRUE(
      WaitUntil([&] { return base.Logged("Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)"); },
                testkit::kStartLimit));
  // A running report from the host loop proves the loop is polling.
  ASSERT_TRUE(WaitUntil([&] { return socket.Reports().size() >= 5; }, testkit::kStartLimit));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(testkit::kStopLimit), 0);
  EXPECT_EQ(*testkit::ReadBytes(base / "output"), "");

  const auto log = base.Log();
  const auto start =
      Concat(ServiceStartLines(), {"Info|Notificacao para continuar o servico recebida",
                                   "Info|Atualizacao do HSM/Brivet a cada 3 minuto(s)"});
  ASSERT_GE(log.size(), start.size() + 3);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + static_cast<long>(start.size())),
            start);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), ClosingLines());
  // Between them the signal thread's three lines, the host loop's closing
  // line and the worker's two lines (it sees the stop between two slices
  // of its wait), each thread in its own order.
  const std::vector<std::string> tail(log.begin() + static_cast<long>(start.size()), log.end() - 3);
  EXPECT_TRUE(IsInterleaving(
      tail,
      {{"Info|Inicio da requisicao para termino do servico",
        "Info|Notificacao de 'shutdown' recebida",
        "Info|Todas as funcoes foram notificadas para termino do servico"},
       {"Info|Servico em modo de encerramento"},
       {"Info|Notificacao de 'shutdown' recebida", "Info|As pesquisas no AD foram canceladas"}}))
      << ::testing::PrintToString(tail);
  EXPECT_EQ(tail.front(), "Info|Inicio da requisicao para termino do servico");
  ExpectWholeRunReports(socket);
}

// A domain controller that accepts the connection and never answers: a
// cycle that reaches it stays in its first bind.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // True once a client has connected (kept open, never answered).
  bool Accepted(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    clients_.push_back(client);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

// SIGTERM while a cycle waits in its first bind: the stop is requested at
// once, the cycle's step finishes (its warning line), the worker then ends
// without a second shutdown line, and only then is stopped reported.
TEST(ServiceProcessTest, StopDuringACycle) {
  SilentServer controller;
  PasswordKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 0x11);
  const std::string settings =
      "[activedirectory]\r\nhost=127.0.0.1:" + std::to_string(controller.port()) +
      "\r\nusr=leitor\r\npwd=" + ProtectPassword("segredo", key) +
      "\r\ngroup=CN=Usuarios HSM,DC=example,DC=com\r\n";
  ServiceBase base(settings);
  // The directory link needs a CA certificate before it connects; the
  // controller never gets as far as presenting its own.
  std::string output;
  ASSERT_EQ(testkit::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", base / "ca.key",
                                 "-out", base / "ca.pem", "-subj", "/CN=trova-test", "-days", "2"},
                                {}, &output),
            0)
      << output;
  NotifyCollector socket(base / "notify");
  Child service({kProgram}, {{"TROVA_BASE_DIR", base.path()}, {"NOTIFY_SOCKET", socket.path()}},
                base / "output");
  // The first cycle starts about 10 s after the start.
  ASSERT_TRUE(controller.Accepted(testkit::kStartLimit));
  const size_t linesBeforeStop = base.Log().size();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(testkit::kStopLimit), 0);

  const auto log = base.Log();
  ASSERT_GE(log.size(), linesBeforeStop + 3);
  const std::vector<std::string> tail(log.begin() + static_cast<long>(linesBeforeStop),
                                      log.end() - 3);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), ClosingLines());
  EXPECT_TRUE(
      IsInterleaving(tail, {{"Info|Inicio da requisicao para termino do servico",
                             "Info|Notificacao de 'shutdown' recebida",
                             "Info|Todas as funcoes foram notificadas para termino do servico"},
                            {"Info|Servico em modo de encerramento"},
                            {"Atencao|Nao foi possivel conectar no Controlador de Dominio (DC)",
                             "Info|As pesquisas no AD foram canceladas"}}))
      << ::testing::PrintToString(tail);
  EXPECT_EQ(std::count(log.begin(), log.end(), "Info|Notificacao de 'shutdown' recebida"), 1);
  ExpectWholeRunReports(socket);
}

// NOTIFY_SOCKET that is no socket address: the handler cannot register, the
// reports cannot be made (bounded), and the run ends by itself.
TEST(ServiceProcessTest, HandlerThatCannotRegister) {
  ServiceBase base;
  std::string output;
  EXPECT_EQ(testkit::RunCommand({kProgram},
                                {{"TROVA_BASE_DIR", base.path()}, {"NOTIFY_SOCKET", "no-socket"}},
                                &output, nullptr, testkit::kStopLimit),
            0);
  EXPECT_EQ(output, "");
  auto expected =
      Concat(ServiceStartLines(), {"Erro|Nao foi possivel registar Service Controle Handler",
                                   "Erro|Impossivel setar o status do servico",
                                   "Erro|Impossivel setar o status do servico",
                                   "Erro|Impossivel setar o status do servico"});
  EXPECT_EQ(base.Log(), Concat(expected, ClosingLines()));
}

// The switches i and d, twice each: the unit file with the program's own
// path, then its codes; exit code 0 every time, and no log is written.
TEST(ServiceProcessTest, InstallAndRemoveWithTheSwitches) {
  ServiceBase base;
  testkit::TempDir units;
  const std::string support =
      std::string("Em caso de atendimento de Suporte envie um e-mail para ") +
      testkit::kTestSupportContact + ".\n";
  const Env env = {{"TROVA_BASE_DIR", base.path()}, {"TROVA_UNIT_DIR", units.path()}};
  struct Step {
    std::vector<std::string> args;
    std::string printed;
    bool unitAfter;
  };
  const Step steps[] = {
      {{"-i"}, "Servico instalado com sucesso.\n", true},
      {{"-ic"}, "Nao foi possivel instalar o servico. Codigo 3-17.\n" + support, true},
      {{"-dc"}, "Servico desinstalado com sucesso.\n", false},
      {{"-c", "-d"}, "Nao foi possivel desinstalar o servico. Codigo 2-2.\n" + support, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args.front());
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    std::string output;
    EXPECT_EQ(testkit::RunCommand(argv, env, &output), 0);
    EXPECT_EQ(output, step.printed);
    const auto unit = testkit::ReadBytes(units / "trovasync.service");
    EXPECT_EQ(unit.has_value(), step.unitAfter);
    if (unit) {
      EXPECT_NE(
          unit->find("\nExecStart=\"" + std::filesystem::canonical(kProgram).string() + "\"\n"),
          std::string::npos)
          << *unit;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(base.LogPath()));
}

// An argument the program does not know is refused before anything is
// installed, removed or run, even when the letter rule would have found an
// i, a d or a c in it; --help and --version print and touch nothing.
TEST(ServiceProcessTest, UnknownSwitchesAreRefusedAndNothingIsDone) {
  ServiceBase base;
  testkit::TempDir units;
  const Env env = {{"TROVA_BASE_DIR", base.path()}, {"TROVA_UNIT_DIR", units.path()}};
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    std::string says;  // the start of what it prints
  };
  const Row rows[] = {
      {{"--verbose"}, 2, "trovasync: opção desconhecida: --verbose\nuso: trovasync"},
      {{"--debug"}, 2, "trovasync: opção desconhecida: --debug\n"},
      {{"-install"}, 2, "trovasync: opção desconhecida: -install\n"},
      {{"-c", "--dry-run"}, 2, "trovasync: opção desconhecida: --dry-run\n"},
      {{"--help"},
       0,
       "uso: trovasync [-c | -i | -d | --plan | --plan-totals | --check | --help | --version]\n"},
      {{"--version"},
       0,
       "trovasync " + std::to_string(TROVA_VERSION_MAJOR) + "." +
           std::to_string(TROVA_VERSION_MINOR) + "." + std::to_string(TROVA_VERSION_PATCH) + "." +
           std::to_string(TROVA_VERSION_TWEAK) + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::string output;
    EXPECT_EQ(testkit::RunCommand(argv, env, &output), row.exitCode);
    EXPECT_EQ(output.rfind(row.says, 0), 0u) << output;
    EXPECT_TRUE(std::filesystem::is_empty(units.path()));
  }
  EXPECT_FALSE(std::filesystem::exists(base.LogPath()));
}

}  // namespace
}  // namespace trova
