// trovactl as a process: its command line, exit codes and messages, each
// command against the real peers (Samba test DC, orvhsmd), the log copied as
// UTF-8, and that no password shows in its output or its command line.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/credential.h"
#include "tests/manager/recording_view.h"
#include "tests/support/files.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/samba.h"
#include "tests/support/wait.h"

namespace trova {
namespace {

using testing::PanelBase;
using testing::ProcessResult;
using testing::RunProcess;
using testing::SambaFacts;

const std::string kTrovactl = TROVACTL_PATH;

ProcessResult Trovactl(const std::vector<std::string>& args, const testing::Env& env = {}) {
  std::vector<std::string> argv = {kTrovactl};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, env);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class TrovactlTest : public ::testing::Test {
 protected:
  SambaFacts facts_;
  PanelBase base_{"/nonexistent/ca.pem", SambaFacts().Get("SAMBA_DC_CA_FILE")};
};

TEST_F(TrovactlTest, BadCommandLinesAreUsageErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string says;
  };
  const Row rows[] = {
      {{}, "nenhum comando"},
      {{"iniciar"}, "comando desconhecido: iniciar"},
      {{"apply-ad", "--host", "127.0.0.1"}, "exige --user"},
      {{"apply-ad", "--host"}, "precisa de um valor"},
      {{"apply-ad", "--host", "a", "--host", "b", "--user", "u"}, "mais de uma vez"},
      {{"apply-ad", "--host", "a", "--user", "u", "--password", "x"}, "opção inválida"},
      {{"apply-ad", "--host", "a", "--user", "u", "--password-env", "TROVA_NAO_EXISTE"},
       "TROVA_NAO_EXISTE não está definida"},
      {{"apply-hsm", "--host", "a", "--user", "u"}, "sem terminal"},
      {{"apply-group", "--group", "CN=X", "--policy", "YES"}, "política inválida: YES"},
      {{"apply-group", "--policy", "--group", "CN=X"}, "precisa de um valor (recebeu --group)"},
      {{"apply-ad", "--host", "--user", "u"}, "precisa de um valor (recebeu --user)"},
      {{"log", "--host", "x"}, "opção inválida"},
      {{"status", "extra"}, "opção inválida"},
  };
  for (const Row& row : rows) {
    const ProcessResult r = Trovactl(row.args);
    EXPECT_EQ(r.exitCode, 2) << row.says;
    EXPECT_TRUE(Has(r.err, row.says)) << r.err;
    EXPECT_EQ(r.out, "") << row.says;
  }
  const ProcessResult help = Trovactl({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(Has(help.out, "Códigos de saída: 0 sucesso; 1 recusado ou falhou; 2 uso incorreto"));
  EXPECT_EQ(base_.Settings(), "");
}

// The one-time allowance past the removal guard is a root-owned flag file
// that the service takes (and removes) at its next cycle; show and status
// say it is armed. What the service would ignore in its place (a symlink,
// another user's file) is refused, and trovactl says so instead of
// "concedida".
TEST_F(TrovactlTest, AllowRemovalsLeavesAPrivateFlagForTheService) {
  const std::string flag = base_.folder() + "/data/allow-removals";
  EXPECT_TRUE(Has(Trovactl({"show"}).out, "Liberação única de remoções: nenhuma\n"));
  EXPECT_FALSE(Has(Trovactl({"status"}).out, "Liberação"));
  const ProcessResult r = Trovactl({"allow-removals"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Liberação única concedida")) << r.out;
  EXPECT_TRUE(Has(r.out, "Liberação única de remoções: armada até ")) << r.out;
  ASSERT_TRUE(std::filesystem::is_regular_file(flag));
  EXPECT_EQ(std::filesystem::status(flag).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string armed = "Liberação única de remoções: armada até ";
  EXPECT_TRUE(Has(Trovactl({"show"}).out, armed)) << Trovactl({"show"}).out;
  // The service's state may not be known here; the allowance is shown anyway.
  EXPECT_TRUE(Has(Trovactl({"status"}).out, armed)) << Trovactl({"status"}).out;

  struct Refusal {
    const char* name;
    std::function<void()> plant;
    const char* says;
  };
  const std::string elsewhere = base_.path() + "/elsewhere";
  const Refusal refusals[] = {
      {"symlink", [&] { std::filesystem::create_symlink(elsewhere, flag); }, "link simbólico"},
      {"another user's file",
       [&] {
         testing::WriteBytes(flag, "", 0600);
         ASSERT_EQ(::chown(flag.c_str(), 65534, 65534), 0);
       },
       "pertence a outro usuário"},
  };
  for (const Refusal& c : refusals) {
    if (std::string(c.name) != "symlink" && ::geteuid() != 0) continue;  // needs root to plant
    std::filesystem::remove(flag);
    c.plant();
    const ProcessResult refused = Trovactl({"allow-removals"});
    EXPECT_EQ(refused.exitCode, 1) << c.name;
    EXPECT_EQ(refused.out, "") << c.name;
    EXPECT_TRUE(Has(refused.err, "não foi possível liberar as remoções")) << refused.err;
    EXPECT_TRUE(Has(refused.err, c.says)) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(elsewhere)) << c.name;
    EXPECT_TRUE(Has(Trovactl({"show"}).out, "Liberação única de remoções: ignorada pelo serviço"))
        << c.name;
  }
  std::filesystem::remove(flag);

  std::filesystem::remove_all(base_.folder() + "/data");
  const ProcessResult failed = Trovactl({"allow-removals"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(Has(failed.err, "No such file or directory")) << failed.err;
}

// The CA files live in the root-only deployment file: set-ca stores each as
// an absolute path after checking it holds a PEM certificate, and the file
// keeps its private mode.
TEST_F(TrovactlTest, SetCaStoresCertificatePathsInTheDeploymentFile) {
  ASSERT_TRUE(facts_.ok());
  const std::string ca = facts_.Get("SAMBA_DC_CA_FILE");
  testing::TempDir scratch;
  const std::string notPem = scratch / "not.pem";
  testing::WriteBytes(notPem, "nada aqui\n");

  ProcessResult r = Trovactl({"set-ca", "--directory", ca, "--hsm", ca});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string deployment;
  ASSERT_TRUE(testing::ReadBytes(base_.deploymentPath()).has_value());
  deployment = *testing::ReadBytes(base_.deploymentPath());
  EXPECT_TRUE(Has(deployment, "directorycafile=" + ca + "\r\n")) << deployment;
  EXPECT_TRUE(Has(deployment, "hsmcafile=" + ca + "\r\n")) << deployment;
  EXPECT_EQ(testing::ModeOf(base_.deploymentPath()) & 0777, 0600u);
  EXPECT_EQ(Trovactl({"show"}).exitCode, 0);  // still a valid deployment file

  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  } refusals[] = {
      {{"set-ca"}, 2, "exige --directory ou --hsm"},
      {{"set-ca", "--hsm", notPem}, 1, "não contém um certificado PEM"},
      {{"set-ca", "--directory", scratch / "missing.pem"}, 1, "não foi possível ler"},
  };
  for (const auto& refusal : refusals) {
    r = Trovactl(refusal.args);
    EXPECT_EQ(r.exitCode, refusal.exitCode) << refusal.says;
    EXPECT_TRUE(Has(r.err, refusal.says)) << r.err;
  }
  EXPECT_EQ(*testing::ReadBytes(base_.deploymentPath()), deployment);  // untouched
}

TEST_F(TrovactlTest, MissingOrOpenDeploymentFileIsRefused) {
  std::filesystem::permissions(base_.deploymentPath(), std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  ProcessResult r = Trovactl({"show"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(Has(r.err, "deployment.ini")) << r.err;
  std::filesystem::remove(base_.deploymentPath());
  r = Trovactl({"show"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(Has(r.err, "deployment.ini")) << r.err;
}

TEST_F(TrovactlTest, DirectoryCommandsAgainstTheDc) {
  ASSERT_TRUE(facts_.ok());
  const std::string password = facts_.Get("SAMBA_DC_USER_PASSWORD");
  const testing::Env env = {{"TROVA_AD_PW", password}};
  // Wrong password: the check's message, nothing written.
  ProcessResult r = Trovactl(
      {"apply-ad", "--host", "127.0.0.1", "--user", "alice", "--password-env", "TROVA_WRONG"},
      {{"TROVA_WRONG", "errada"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Acesso ao Controlador de Domínio\nNão foi possível conectar no Controlador de Domínio "
            "(DC).\n\nVerifique se todos os campos estão preenchidos corretamente.\n");
  EXPECT_EQ(base_.Settings(), "");
  r = Trovactl({"list-groups"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "apply-ad")) << r.err;

  r = Trovactl({"apply-ad", "--host", "127.0.0.1", "--user", facts_.Get("SAMBA_DC_USER"),
                "--password-env", "TROVA_AD_PW"},
               env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Aplicar\nAs alterações foram aplicadas com sucesso.\n\nO Serviço de Integração deve "
            "ser reinicializado para que as alterações tenham efeito.\n");
  EXPECT_EQ(UnprotectPassword(base_.Read("activedirectory", "pwd"), base_.deployment().passwordKey),
            password);

  r = Trovactl({"list-groups"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, facts_.Get("SAMBA_DC_GROUP_DN") + "\n"));
  EXPECT_TRUE(Has(r.out, facts_.Get("SAMBA_DC_EMPTY_GROUP_DN") + "\n"));

  r = Trovactl({"apply-group", "--group", facts_.Get("SAMBA_DC_GROUP_DN"), "--policy", "block"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(base_.Read("activedirectory", "group"), facts_.Get("SAMBA_DC_GROUP_DN"));
  EXPECT_EQ(base_.Read("hsm", "removeusers"), "block");

  r = Trovactl({"show"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.out, "[activedirectory]\nhost=127.0.0.1\nusr=alice\npwd: (definida)\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "[hsm]\nhost=\nusr=\npwd: (não definida)\nremoveusers=block\n")) << r.out;
  for (const auto& output : {r.out, r.err}) EXPECT_FALSE(Has(output, password));
}

TEST_F(TrovactlTest, ApplyGroupRefusals) {
  // A name the settings could not give back whole: nothing written, the
  // limit said.
  ProcessResult r;
  for (const size_t length : {size_t{291}, size_t{1024}, size_t{120 * 1024}}) {
    r = Trovactl(
        {"apply-group", "--group", "CN=" + std::string(length - 3, 'g'), "--policy", "yes"});
    EXPECT_EQ(r.exitCode, 1) << length;
    EXPECT_TRUE(Has(r.err, "Atenção\nNão foi possível aplicar as alterações.")) << r.err;
    EXPECT_TRUE(Has(r.err, "no máximo 255")) << r.err;  // the cause, on its own line
    EXPECT_EQ(base_.Settings(), "") << length;
  }
  // No group: the policy is written all the same, as the dialog does.
  r = Trovactl({"apply-group", "--group", "", "--policy", "no"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "Nenhum Grupo do AD foi selecionado.")) << r.err;
  EXPECT_EQ(base_.Read("hsm", "removeusers"), "no");
}

TEST_F(TrovactlTest, ApplyHsmAgainstOrvhsmd) {
  testing::SimulatedHsm hsm;
  ASSERT_TRUE(hsm.StartOnPort(4433)) << hsm.Log();
  base_.WriteDeployment(hsm.caFile(), "/nonexistent/ca.pem");
  OrvInitialize(0);  // for the test's own sessions below
  ASSERT_EQ(OrvSetTrustFile(hsm.caFile().c_str()), 0);
  ASSERT_EQ(hsm.CreateUser("operador", "Oper-Senha-1", 0x80), 0);
  ASSERT_EQ(hsm.CreateUser("auditor", "Audi-Senha-1", 0x01), 0);
  const testing::Env env = {{"P1", "Oper-Senha-1"}, {"P2", "Audi-Senha-1"}};
  ProcessResult r = Trovactl(
      {"apply-hsm", "--host", hsm.address(), "--user", "auditor", "--password-env", "P2"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "Acesso ao HSM/Brivet\nA conexão com o HSM/Brivet está correta."))
      << r.err;
  EXPECT_FALSE(Has(hsm.Dump(), "IntegracaoAD"));
  r = Trovactl({"apply-hsm", "--host", hsm.address(), "--user", "operador", "--password-env", "P1"},
               env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Aplicar\n"));
  EXPECT_EQ(base_.Read("hsm", "host"), hsm.address());
  EXPECT_TRUE(Has(hsm.Dump(), "IntegracaoAD"));
  for (const auto& output : {r.out, r.err}) EXPECT_FALSE(Has(output, "Oper-Senha-1"));
}

TEST_F(TrovactlTest, PasswordNeverInTheCommandLine) {
  // A controller that never answers holds trovactl in its check long enough
  // to look at it from outside, as ps would.
  testing::SilentListener silent;
  testing::TempDir scratch;
  const std::string secret = "Segredo-Nao-Mostrar-7";
  testing::Child child(
      {kTrovactl, "apply-ad", "--host", "127.0.0.1:" + std::to_string(silent.port()), "--user",
       "alice", "--password-env", "TROVA_SECRET"},
      {{"TROVA_SECRET", secret}}, scratch / "output");
  ASSERT_TRUE(testing::WaitUntil([&] { return silent.accepted() > 0; }, std::chrono::seconds(30)));
  std::ifstream in("/proc/" + std::to_string(child.pid()) + "/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(Has(cmdline, "--password-env")) << cmdline;
  EXPECT_FALSE(Has(cmdline, secret));
  ProcessResult ps = RunProcess({"/bin/ps", "-o", "args=", "-p", std::to_string(child.pid())});
  EXPECT_TRUE(Has(ps.out, "apply-ad")) << ps.out;
  EXPECT_FALSE(Has(ps.out, secret));
  EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 1);
  EXPECT_EQ(base_.Settings(), "");
}

TEST_F(TrovactlTest, LogIsShownAsUtf8AndFollowed) {
  const std::string log = base_.folder() + "/data/trovasync.log";
  EXPECT_EQ(Trovactl({"log"}).exitCode, 1);  // no log yet
  {
    std::ofstream out(log, std::ios::binary);
    out << "[01/02/2024 10:00:00] [1f] [Info] Servi\xe7o iniciado\r\n";
  }
  ProcessResult r = Trovactl({"log"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "[01/02/2024 10:00:00] [1f] [Info] Serviço iniciado\r\n");

  testing::TempDir scratch;
  const std::string outFile = scratch / "follow";
  testing::Child follow({kTrovactl, "log", "--follow"}, {}, outFile);
  auto output = [&] {
    std::ifstream in(outFile, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  ASSERT_TRUE(
      testing::WaitUntil([&] { return Has(output(), "iniciado"); }, std::chrono::seconds(30)));
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << "[01/02/2024 10:00:05] [1f] [Atencao] Opera\xe7\xe3o seguinte\r\n";
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return Has(output(), "Operação seguinte\r\n"); },
                                 std::chrono::seconds(30)))
      << output();
  follow.Signal(SIGTERM);
  EXPECT_EQ(follow.Wait(std::chrono::seconds(30)), 0);
}

// A settings file written by someone else may hold terminal control
// sequences; show prints them as \xNN so that they reach the screen as text.
TEST_F(TrovactlTest, ShowEscapesControlBytes) {
  base_.Write("activedirectory", "host", "dc\x1b]0;dono\x07.exemplo");
  base_.Write("hsm", "host",
              "hsm\x9b"
              "2J\x7f");
  base_.Write("hsm", "pwd", "\x1b[2J");  // a secret is never shown, escaped or not
  const ProcessResult r = Trovactl({"show"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "host=dc\\x1B]0;dono\\x07.exemplo\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "host=hsm\\x9B2J\\x7F\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "pwd: (definida)\n")) << r.out;
  for (const char c : r.out) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 || c == '\n') << "control byte " << int(byte) << " in " << r.out;
  }
}

// Passwords and the deployment's key pass through trovactl, so it keeps
// itself out of core dumps and out of reach of other processes of its user.
// The kernel shows that as /proc/<pid>/status owned by root even when the process
// runs as another user; a plain process of that user is the control.
TEST_F(TrovactlTest, KeepsItselfOutOfCoreDumps) {
  const std::string log = base_.folder() + "/data/trovasync.log";
  testing::WriteBytes(log, "[01/02/2024 10:00:00] [1f] [Info] Servico iniciado\r\n");
  // The folders down to the log must let the other user through.
  for (std::filesystem::path p = log; p != p.root_path(); p = p.parent_path()) {
    std::filesystem::permissions(
        p, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add);
  }
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  auto ownerOf = [](pid_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0 ? st.st_uid
                                                                                  : uid_t(-1);
  };
  testing::TempDir scratch;
  std::vector<std::string> control = asNobody;
  control.insert(control.end(), {"/bin/sleep", "60"});
  testing::Child plain(control, {}, scratch / "plain");
  ASSERT_TRUE(
      testing::WaitUntil([&] { return ownerOf(plain.pid()) == 65534; }, std::chrono::seconds(30)));

  std::vector<std::string> argv = asNobody;
  argv.insert(argv.end(), {kTrovactl, "log", "--follow"});
  const std::string outFile = scratch / "follow";
  testing::Child follow(argv, {}, outFile);
  ASSERT_TRUE(
      testing::WaitUntil([&] { return Has(testing::ReadBytes(outFile).value_or(""), "iniciado"); },
                         std::chrono::seconds(30)))
      << testing::ReadBytes(outFile).value_or("");
  EXPECT_EQ(ownerOf(follow.pid()), 0u);
  follow.Signal(SIGTERM);
  EXPECT_EQ(follow.Wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace trova
