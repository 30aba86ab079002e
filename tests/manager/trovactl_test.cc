// trovactl as a process: its command line, exit codes and messages, each
// command against the real peers (Samba test DC, orvhsmd), the log copied as
// UTF-8, and that no password shows in its output or its command line.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "common/credential.h"
#include "tests/manager/recording_view.h"
#include "tests/support/command_lines.h"
#include "tests/support/files.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/samba.h"
#include "tests/support/wait.h"

namespace trova {
namespace {

using namespace testkit;

const std::string kTrovactl = TROVACTL_PATH;

ProcessResult Trovactl(const std::vector<std::string>& args, const testkit::Env& env = {}) {
  std::vector<std::string> argv = {kTrovactl};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, env);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class TrovactlTest : public ::testing::Test {
 protected:
  // No test's set-ca writes this machine's own /etc/trovasync.
  testkit::TempDir caHome_;
  testkit::ScopedEnv caDir_{"TROVA_CA_DIR", caHome_ / "ca"};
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

// Every command line is either one the program knows or refused as a usage
// error before anything is read or written; --help and --version print and
// end, wherever the deployment file stands.
TEST_F(TrovactlTest, CommandLinesAreKnownOrRefused) {
  const std::string allowance = base_.folder() + "/data/allow-removals";
  const std::vector<testkit::CommandLineCase> cases = {
      {{"show"}, 0, "Arquivo: ", ""},
      {{"log"}, 1, "", "trovactl: o log "},
      {{"--help"}, 0, "uso: trovactl COMANDO [OPÇÕES] | --help | --version\n", ""},
      {{"-h"}, 0, "uso: trovactl COMANDO", ""},
      {{"apply-group", "--help"}, 0, "uso: trovactl COMANDO", ""},
      {{"--version"}, 0, testkit::ExpectedVersionLine("trovactl"), ""},
      {{"--version", "show"}, 2, "", "trovactl: --version não recebe outros argumentos\nuso: "},
      {{"--verbose"}, 2, "", "trovactl: opção desconhecida: --verbose\nuso: trovactl COMANDO"},
      {{"-v"}, 2, "", "trovactl: opção desconhecida: -v\nuso: trovactl COMANDO"},
      {{"-x", "allow-removals"}, 2, "", "trovactl: opção desconhecida: -x\nuso: "},
      {{"show", "-x"}, 2, "", "trovactl: opção inválida para show: -x\nuso: trovactl COMANDO"},
      {{"allow-removals", "--force"}, 2, "", "trovactl: opção inválida para allow-removals"},
      {{"log", "--version"}, 2, "", "trovactl: opção inválida para log: --version\nuso: "},
      {{}, 2, "", "trovactl: nenhum comando informado"},
  };
  testkit::ExpectCommandLines(kTrovactl, cases, {}, [&] {
    EXPECT_EQ(base_.Settings(), "");
    EXPECT_FALSE(std::filesystem::exists(allowance));
  });
  // Without a deployment file only the informational forms still answer.
  std::filesystem::remove(base_.deploymentPath());
  testkit::ExpectCommandLines(kTrovactl, {{{"--help"}, 0, "uso: trovactl", ""},
                                          {{"--version"}, 0, "trovactl ", ""},
                                          {{"show"}, 3, "", "Arquivo de implantação"}});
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
         testkit::WriteBytes(flag, "", 0600);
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

// set-ca takes a file only as X.509 certificates and installs a copy of
// them, written again as PEM, in the programs' own CA folder; the deployment
// file names the copy and keeps its private mode. Anything but certificates
// is refused, and then nothing is copied or stored.
TEST_F(TrovactlTest, SetCaCopiesOnlyCertificates) {
  testkit::SimulatedHsm a, b;  // two CAs of their own (orvhsmd init makes them)
  ASSERT_TRUE(a.initialized() && b.initialized());
  const std::string pemA = *testkit::ReadBytes(a.caFile());
  const std::string pemB = *testkit::ReadBytes(b.caFile());
  const std::string key = *testkit::ReadBytes(a.dataDir() + "/ca.key");
  testkit::TempDir scratch;
  const std::string caDir = scratch / "ca";
  const testkit::Env env = {{"TROVA_CA_DIR", caDir}};
  auto file = [&](const std::string& name, const std::string& bytes) {
    testkit::WriteBytes(scratch / name, bytes);
    return scratch / name;
  };
  auto openssl = [&](const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-out", scratch / out});
    std::string output;
    EXPECT_EQ(testkit::RunCommand(argv, {}, &output), 0) << output;
    return scratch / out;
  };
  const std::string derCert = openssl({"x509", "-in", a.caFile(), "-outform", "DER"}, "a.der");
  const std::string derKey =
      openssl({"pkey", "-in", a.dataDir() + "/ca.key", "-outform", "DER"}, "key.der");
  const std::string withText = openssl({"x509", "-in", a.caFile(), "-text"}, "a-text.pem");
  const std::string bad64 = "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n";
  const std::string notX509 = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  const struct {
    const char* name;
    std::string file;
    std::string copy;  // what the copy holds; empty: refused
    std::string says;  // in the output (refusals: standard error)
  } rows[] = {
      {"one PEM certificate", file("a.pem", pemA), pemA, "1 certificado(s)"},
      {"two certificates", file("ab.pem", pemA + pemB), pemA + pemB, "2 certificado(s)"},
      {"a DER certificate", derCert, pemA, "1 certificado(s)"},
      {"text around the certificate", withText, pemA, "1 certificado(s)"},
      {"a private key", file("key.pem", key), "", "contém uma chave privada"},
      {"a certificate with its key", file("a-key.pem", pemA + key), "", "chave privada"},
      {"a DER private key", derKey, "", "contém uma chave privada"},
      {"a public key",
       file("pub.pem", pemA + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), "",
       "não é certificado (PUBLIC KEY)"},
      {"no certificate at all", file("text.pem", "nada aqui\n"), "", "nenhum certificado X.509"},
      {"an empty file", file("empty.pem", ""), "", "nenhum certificado X.509"},
      {"a certificate block of no certificate", file("short.pem", notX509), "",
       "não é um certificado X.509 válido"},
      {"a block that does not decode", file("bad64.pem", pemA + bad64), "",
       "bloco PEM que não pode ser lido"},
      {"a missing file", scratch / "missing.pem", "", "não foi possível ler o certificado"},
  };
  for (const auto& row : rows) {
    const std::string deploymentBefore = *testkit::ReadBytes(base_.deploymentPath());
    std::filesystem::remove_all(caDir);
    const ProcessResult r = Trovactl({"set-ca", "--hsm", row.file}, env);
    if (row.copy.empty()) {
      EXPECT_EQ(r.exitCode, 1) << row.name;
      EXPECT_TRUE(Has(r.err, row.says)) << row.name << ": " << r.err;
      EXPECT_FALSE(std::filesystem::exists(caDir + "/hsm-ca.pem")) << row.name;
      EXPECT_EQ(*testkit::ReadBytes(base_.deploymentPath()), deploymentBefore) << row.name;
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << row.name << ": " << r.err;
    EXPECT_TRUE(Has(r.out, row.says + " de " + row.file + " copiado(s) para " + caDir +
                               "/hsm-ca.pem\nhsmcafile=" + caDir + "/hsm-ca.pem\n"))
        << row.name << ": " << r.out;
    EXPECT_EQ(testkit::ReadBytes(caDir + "/hsm-ca.pem"), row.copy) << row.name;
    EXPECT_EQ(testkit::ModeOf(caDir), 0755u) << row.name;
    EXPECT_EQ(testkit::ModeOf(caDir + "/hsm-ca.pem"), 0644u) << row.name;
    EXPECT_EQ(base_.Reload().hsmCaFile, caDir + "/hsm-ca.pem") << row.name;
    EXPECT_EQ(testkit::ModeOf(base_.deploymentPath()), 0600u) << row.name;
  }

  // Both at once, each to its own copy; the directory's CA as it was.
  ProcessResult r =
      Trovactl({"set-ca", "--directory", file("dc.pem", pemB), "--hsm", derCert}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testkit::ReadBytes(caDir + "/directory-ca.pem"), pemB);
  EXPECT_EQ(testkit::ReadBytes(caDir + "/hsm-ca.pem"), pemA);
  EXPECT_EQ(base_.Reload().directoryCaFile, caDir + "/directory-ca.pem");
  EXPECT_EQ(Trovactl({"show"}).exitCode, 0);  // still a valid deployment file

  // One file refused: neither is copied nor stored.
  std::filesystem::remove_all(caDir);
  const std::string deploymentBefore = *testkit::ReadBytes(base_.deploymentPath());
  r = Trovactl({"set-ca", "--directory", scratch / "a.pem", "--hsm", scratch / "key.pem"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(caDir));
  EXPECT_EQ(*testkit::ReadBytes(base_.deploymentPath()), deploymentBefore);

  // A copies folder that others could change is no place for them.
  const std::string open = scratch / "open";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  r = Trovactl({"set-ca", "--hsm", scratch / "a.pem"}, {{"TROVA_CA_DIR", open + "/ca"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "outros usuários podem alterar " + open + " (permissão 0777)")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(open + "/ca/hsm-ca.pem"));
  EXPECT_EQ(*testkit::ReadBytes(base_.deploymentPath()), deploymentBefore);

  r = Trovactl({"set-ca"}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Has(r.err, "exige --directory ou --hsm")) << r.err;
}

// The attack: a user who can write the file that set-ca was given puts the
// CA of a server of their own in it. The programs trust the copy that
// set-ca made, which that user cannot reach: the copy is unchanged, the
// operator's password goes to no server that the new CA vouches for, and
// the HSM of the original CA is still reached.
TEST_F(TrovactlTest, SwappingTheFileGivenToSetCaChangesNothing) {
  testkit::SimulatedHsm genuine, impostor;
  ASSERT_TRUE(genuine.StartOnPort(4433)) << genuine.Log();
  ASSERT_TRUE(impostor.StartOnPort(4433)) << impostor.Log();
  OrvInitialize(0);  // for the test's own sessions
  for (const testkit::SimulatedHsm* hsm : {&genuine, &impostor}) {
    ASSERT_EQ(OrvSetTrustFile(hsm->caFile().c_str()), 0);
    ASSERT_EQ(hsm->CreateUser("operador", "Oper-Senha-1", 0x80), 0);
  }
  testkit::TempDir scratch;
  const std::string caDir = scratch / "ca";
  const std::string given = scratch / "hsm-ca.pem";
  const std::string genuineCa = *testkit::ReadBytes(genuine.caFile());
  testkit::WriteBytes(given, genuineCa, 0644);

  ProcessResult r = Trovactl({"set-ca", "--hsm", given}, {{"TROVA_CA_DIR", caDir}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string copy = caDir + "/hsm-ca.pem";
  EXPECT_EQ(base_.Reload().hsmCaFile, copy);

  testkit::WriteBytes(given, *testkit::ReadBytes(impostor.caFile()), 0644);
  EXPECT_EQ(testkit::ReadBytes(copy), genuineCa);

  const testkit::Env env = {{"P", "Oper-Senha-1"}};
  r = Trovactl(
      {"apply-hsm", "--host", impostor.address(), "--user", "operador", "--password-env", "P"},
      env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "Não foi possível conectar ao HSM/Brivet.")) << r.err;
  EXPECT_FALSE(Has(impostor.Dump(), "IntegracaoAD"));
  EXPECT_EQ(base_.Read("hsm", "host"), "");
  r = Trovactl(
      {"apply-hsm", "--host", genuine.address(), "--user", "operador", "--password-env", "P"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(genuine.Dump(), "IntegracaoAD"));
}

// CA files that someone other than root could swap, each holding a CA that
// would otherwise be accepted: `part` is what the refusal names.
struct SwappableCa {
  const char* name;
  std::string file;
  std::string part;
};
std::vector<SwappableCa> SwappableCaFiles(const testkit::TempDir& dir, const std::string& pem) {
  constexpr unsigned kNobody = 65534;
  auto folder = [&](const std::string& name, std::filesystem::perms perms, unsigned owner) {
    std::filesystem::create_directory(dir / name);
    std::filesystem::permissions(dir / name, perms);
    if (::chown((dir / name).c_str(), owner, owner) != 0) throw std::runtime_error("chown");
  };
  using std::filesystem::perms;
  const perms k0755 = perms::owner_all | perms::group_read | perms::group_exec |
                      perms::others_read | perms::others_exec;
  folder("safe", k0755, 0);
  folder("open", perms::all, 0);
  folder("sticky", perms::all | perms::sticky_bit, 0);
  folder("theirs", k0755, kNobody);
  testkit::WriteBytes(dir / "safe/ca.pem", pem, 0644);
  testkit::WriteBytes(dir / "safe/open.pem", pem, 0646);
  testkit::WriteBytes(dir / "safe/their.pem", pem, 0644);
  testkit::WriteBytes(dir / "open/ca.pem", pem, 0644);
  testkit::WriteBytes(dir / "sticky/ca.pem", pem, 0644);
  testkit::WriteBytes(dir / "theirs/ca.pem", pem, 0644);
  std::filesystem::create_symlink(dir / "open/ca.pem", dir / "safe/link-to-open");
  std::filesystem::create_symlink("ca.pem", dir / "safe/their-link");
  if (::chown((dir / "safe/their.pem").c_str(), kNobody, kNobody) != 0 ||
      ::lchown((dir / "safe/their-link").c_str(), kNobody, kNobody) != 0) {
    throw std::runtime_error("chown");
  }
  return {
      {"a file others can write", dir / "safe/open.pem", dir / "safe/open.pem"},
      {"a file of another user", dir / "safe/their.pem", dir / "safe/their.pem"},
      {"a folder others can write", dir / "open/ca.pem", dir / "open"},
      {"a folder anyone can create in, as /tmp", dir / "sticky/ca.pem", dir / "sticky"},
      {"a folder of another user", dir / "theirs/ca.pem", dir / "theirs"},
      {"a link to a file in a folder others can write", dir / "safe/link-to-open", dir / "open"},
      {"a link of another user", dir / "safe/their-link", dir / "safe/their-link"},
  };
}

// A connection that reached a listening socket nobody serves (it waits to
// be accepted): true when one did.
bool SomeoneConnected(int listener) {
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, 0) != 1) return false;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return true;
}

// A CA file that someone other than root could swap would let that user's
// server pass the TLS check: apply-ad and apply-hsm refuse it, say which
// part of the path is at fault, and contact nobody.
TEST_F(TrovactlTest, SwappableCaFilesAreRefusedBeforeAnyContact) {
  ASSERT_TRUE(facts_.ok());
  testkit::SimulatedHsm hsm;  // only for a CA that would otherwise be trusted
  ASSERT_TRUE(hsm.initialized());
  testkit::TempDir dir;
  testkit::SilentListener controller;
  // The HSM is reached on port 4433 of the address given.
  std::string hsmAddress;
  int hsmListener = -1;
  for (int attempt = 0; hsmListener < 0 && attempt < 50; ++attempt) {
    uint16_t port = 0;
    hsmAddress = "127.0.0." + std::to_string(2 + (::getpid() + attempt * 37) % 250);
    hsmListener = testkit::ListenOn(hsmAddress, &port, 4433);
  }
  ASSERT_GE(hsmListener, 0);
  const testkit::Env env = {{"P", "segredo"}};
  const struct {
    const char* side;
    std::string pem;
  } sides[] = {{"apply-ad", *testkit::ReadBytes(facts_.Get("SAMBA_DC_CA_FILE"))},
               {"apply-hsm", *testkit::ReadBytes(hsm.caFile())}};
  for (const auto& side : sides) {
    testkit::TempDir layouts;
    for (const SwappableCa& ca : SwappableCaFiles(layouts, side.pem)) {
      const bool ad = std::string(side.side) == "apply-ad";
      base_.WriteDeployment(ad ? "/nonexistent/ca.pem" : ca.file,
                            ad ? ca.file : "/nonexistent/ca.pem");
      const std::string host = ad ? "127.0.0.1:" + std::to_string(controller.port()) : hsmAddress;
      const ProcessResult r =
          Trovactl({side.side, "--host", host, "--user", "alguem", "--password-env", "P"}, env);
      const std::string what = std::string(side.side) + ", " + ca.name;
      EXPECT_EQ(r.exitCode, 1) << what;
      // The file, then the reason naming the part at fault.
      const std::string head = "não é seguro:\n\n" + ca.file + "\n\nMotivo: ";
      const size_t why = r.err.find(head);
      EXPECT_NE(why, std::string::npos) << what << ": " << r.err;
      if (why != std::string::npos) {
        EXPECT_NE(r.err.find(ca.part, why + head.size()), std::string::npos)
            << what << ": " << r.err;
      }
      EXPECT_EQ(controller.accepted(), 0) << what;
      EXPECT_FALSE(SomeoneConnected(hsmListener)) << what;
      EXPECT_EQ(base_.Settings(), "") << what;
    }
  }
  // The control: the same CA in a safe place is taken, and the HSM is
  // contacted (closed at once, so the check ends quickly).
  testkit::TempDir layouts;
  SwappableCaFiles(layouts, *testkit::ReadBytes(hsm.caFile()));
  base_.WriteDeployment(layouts / "safe/ca.pem", "/nonexistent/ca.pem");
  testkit::Child child(
      {kTrovactl, "apply-hsm", "--host", hsmAddress, "--user", "alguem", "--password-env", "P"},
      env, layouts / "output");
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return SomeoneConnected(hsmListener); }, std::chrono::seconds(30)));
  EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 1);
  ::close(hsmListener);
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
  const testkit::Env env = {{"TROVA_AD_PW", password}};
  // Failed checks: the check's message, then why on a line of its own,
  // nothing written.
  const std::string failed =
      "Acesso ao Controlador de Domínio\nNão foi possível conectar no Controlador de Domínio "
      "(DC).\n\nVerifique se todos os campos estão preenchidos corretamente.\nCausa: ";
  ProcessResult r;
  for (const auto& [host, cause] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1",
            "conta ou senha recusada (código LDAP 49, invalidCredentials: o Controlador de "
            "Domínio dá o mesmo código para uma conta que não existe e para uma senha errada): "},
           {"127.0.0.1:1", "conexão recusada por 127.0.0.1:1\n"}}) {
    r = Trovactl({"apply-ad", "--host", host, "--user", "alice", "--password-env", "TROVA_WRONG"},
                 {{"TROVA_WRONG", "errada"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind(failed + cause, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(base_.Settings(), "");
  }
  r = Trovactl({"list-groups"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "apply-ad")) << r.err;

  r = Trovactl({"apply-ad", "--host", "127.0.0.1", "--user", facts_.Get("SAMBA_DC_USER"),
                "--password-env", "TROVA_AD_PW"},
               env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Aplicar\nAs alterações foram aplicadas com sucesso.\n\nO Serviço de Integração deve "
            "ser reinicializado para que as alterações tenham efeito.\ngravado em " +
                base_.settingsPath() + ": [activedirectory] usr, pwd, host\n");
  EXPECT_EQ(UnprotectPassword(base_.Read("activedirectory", "pwd"), base_.deployment().passwordKey),
            password);

  r = Trovactl({"list-groups"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, facts_.Get("SAMBA_DC_GROUP_DN") + "\n"));
  EXPECT_TRUE(Has(r.out, facts_.Get("SAMBA_DC_EMPTY_GROUP_DN") + "\n"));

  r = Trovactl({"apply-group", "--group", facts_.Get("SAMBA_DC_GROUP_DN"), "--policy", "block"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\ngravado em " + base_.settingsPath() +
                             ": [hsm] removeusers, [activedirectory] group\n"))
      << r.out;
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
    r = Trovactl({"apply-group", "--group", "CN=" + std::string(length - 3, 'g'), "--policy", "yes",
                  "--no-check"});
    EXPECT_EQ(r.exitCode, 1) << length;
    EXPECT_TRUE(Has(r.err, "Atenção\nNão foi possível aplicar as alterações.")) << r.err;
    EXPECT_TRUE(Has(r.err, "no máximo 255")) << r.err;  // the cause, on its own line
    EXPECT_EQ(base_.Settings(), "") << length;
  }
  // Without a stored directory account the group cannot be looked up.
  r = Trovactl({"apply-group", "--group", "CN=G,DC=test,DC=local", "--policy", "yes"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "nenhum Controlador de Domínio gravado")) << r.err;
  EXPECT_TRUE(Has(r.err, "nada foi gravado")) << r.err;
  EXPECT_EQ(base_.Settings(), "");
  // No group: the policy is written all the same, as the dialog does.
  r = Trovactl({"apply-group", "--group", "", "--policy", "no"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "Nenhum Grupo do AD foi selecionado.")) << r.err;
  EXPECT_EQ(base_.Read("hsm", "removeusers"), "no");
}

// apply-group stores only a group the stored directory account finds, in
// the directory's own spelling; --no-check stores what it is given. After a
// write it runs the service's dry run (here it stops at the HSM's CA file,
// which this set-up leaves unusable).
TEST_F(TrovactlTest, ApplyGroupChecksTheGroupInTheDirectory) {
  ASSERT_TRUE(facts_.ok());
  const testkit::Env env = {{"TROVA_AD_PW", facts_.Get("SAMBA_DC_USER_PASSWORD")}};
  ASSERT_EQ(Trovactl({"apply-ad", "--host", "127.0.0.1", "--user", facts_.Get("SAMBA_DC_USER"),
                      "--password-env", "TROVA_AD_PW"},
                     env)
                .exitCode,
            0);
  const std::string before = base_.Settings();
  const std::string dn = facts_.Get("SAMBA_DC_GROUP_DN");  // CN=HSM Users,OU=Sync Test,...
  const std::string missing = "CN=Nao Existe," + dn.substr(dn.find(',') + 1);
  ProcessResult r = Trovactl({"apply-group", "--group", missing, "--policy", "yes"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "trovactl: o grupo " + missing +
                       " não existe no AD (não está entre os grupos que a conta gravada lista; "
                       "veja trovactl list-groups); nada foi gravado (--no-check grava sem essa "
                       "verificação)\n");
  EXPECT_EQ(base_.Settings(), before);  // neither the group nor the policy

  std::string shouted = dn;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(shouted, dn);
  r = Trovactl({"apply-group", "--group", shouted, "--policy", "block"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(base_.Read("activedirectory", "group"), dn);
  EXPECT_EQ(base_.Read("hsm", "removeusers"), "block");
  EXPECT_TRUE(Has(r.out, "Grupo gravado como o AD o escreve: " + dn + "\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "O próximo ciclo, com as configurações gravadas")) << r.out;
  // No HSM login stored yet: no cycle could run, and the missing keys are
  // named rather than a failed simulation shown.
  EXPECT_TRUE(Has(r.out,
                  "ainda não pode ser simulado: faltam [hsm] host, usr, pwd (apply-ad e "
                  "apply-hsm os gravam).\n"))
      << r.out;

  r = Trovactl({"apply-group", "--group", missing, "--policy", "no", "--no-check"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(base_.Read("activedirectory", "group"), missing);
  EXPECT_EQ(base_.Read("hsm", "removeusers"), "no");
  EXPECT_FALSE(Has(r.out, "Grupo gravado como")) << r.out;
}

TEST_F(TrovactlTest, ApplyHsmAgainstOrvhsmd) {
  testkit::SimulatedHsm hsm;
  ASSERT_TRUE(hsm.StartOnPort(4433)) << hsm.Log();
  base_.WriteDeployment(hsm.caFile(), "/nonexistent/ca.pem");
  OrvInitialize(0);  // for the test's own sessions below
  ASSERT_EQ(OrvSetTrustFile(hsm.caFile().c_str()), 0);
  ASSERT_EQ(hsm.CreateUser("operador", "Oper-Senha-1", 0x80), 0);
  ASSERT_EQ(hsm.CreateUser("auditor", "Audi-Senha-1", 0x01), 0);
  const testkit::Env env = {{"P1", "Oper-Senha-1"}, {"P2", "Audi-Senha-1"}};
  ProcessResult r = Trovactl(
      {"apply-hsm", "--host", hsm.address(), "--user", "auditor", "--password-env", "P2"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "Acesso ao HSM/Brivet\nA conexão com o HSM/Brivet está correta."))
      << r.err;
  EXPECT_TRUE(Has(r.err,
                  "Operador é obrigatória.\nCausa: as permissões de auditor (0x1) não "
                  "incluem a de Operador (0x80)\n"))
      << r.err;
  EXPECT_FALSE(Has(hsm.Dump(), "IntegracaoAD"));
  r = Trovactl({"apply-hsm", "--host", hsm.address(), "--user", "operador", "--password-env", "P1"},
               env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Aplicar\n"));
  EXPECT_TRUE(Has(r.out, "\ngravado em " + base_.settingsPath() + ": [hsm] usr, pwd, host\n"))
      << r.out;
  EXPECT_EQ(base_.Read("hsm", "host"), hsm.address());
  EXPECT_TRUE(Has(hsm.Dump(), "IntegracaoAD"));
  for (const auto& output : {r.out, r.err}) EXPECT_FALSE(Has(output, "Oper-Senha-1"));
}

TEST_F(TrovactlTest, PasswordNeverInTheCommandLine) {
  // A controller that never answers holds trovactl in its check long enough
  // to look at it from outside, as ps would.
  testkit::SilentListener silent;
  testkit::TempDir scratch;
  const std::string secret = "Segredo-Nao-Mostrar-7";
  testkit::Child child(
      {kTrovactl, "apply-ad", "--host", "127.0.0.1:" + std::to_string(silent.port()), "--user",
       "alice", "--password-env", "TROVA_SECRET"},
      {{"TROVA_SECRET", secret}}, scratch / "output");
  ASSERT_TRUE(testkit::WaitUntil([&] { return silent.accepted() > 0; }, std::chrono::seconds(30)));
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
  // No log yet: said in words, not as a system error.
  ProcessResult none = Trovactl({"log"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "trovactl: o log " + log +
                          " ainda não existe (o serviço ainda não gravou nenhuma linha)\n");
  {
    std::ofstream out(log, std::ios::binary);
    out << "[01/02/2024 10:00:00] [1f] [Info] Servi\xe7o iniciado\r\n";
  }
  ProcessResult r = Trovactl({"log"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "[01/02/2024 10:00:00] [1f] [Info] Serviço iniciado\r\n");

  testkit::TempDir scratch;
  const std::string outFile = scratch / "follow";
  testkit::Child follow({kTrovactl, "log", "--follow"}, {}, outFile);
  auto output = [&] {
    std::ifstream in(outFile, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Has(output(), "iniciado"); }, std::chrono::seconds(30)));
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << "[01/02/2024 10:00:05] [1f] [Atencao] Opera\xe7\xe3o seguinte\r\n";
  }
  EXPECT_TRUE(testkit::WaitUntil([&] { return Has(output(), "Operação seguinte\r\n"); },
                                 std::chrono::seconds(30)))
      << output();
  follow.Signal(SIGTERM);
  EXPECT_EQ(follow.Wait(std::chrono::seconds(30)), 0);
}

// Without --password-env the password is asked on the terminal: what is
// typed never shows, and the terminal's echo is back afterwards, also when
// Ctrl+C ends trovactl in the middle of the prompt (the shell around it
// catches its own SIGINT and goes on to show the terminal's settings).
TEST_F(TrovactlTest, PasswordPromptHidesTheTypingAndRestoresTheEcho) {
  struct Case {
    const char* name;
    std::string keys;
    int status;  // trovactl's, as the shell saw it
  };
  const std::string secret = "segredo-digitado";
  const Case cases[] = {
      {"typed", secret + "\r", 1},  // the HSM's CA file is missing: refused after the prompt
      {"Ctrl+C", "\x03", 128 + SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TerminalChild shell(
        {"/bin/sh", "-c",
         "trap : INT; \"$0\" apply-hsm --host 127.0.0.1 --user operador; echo \"status=$?\"; "
         "stty -a",
         kTrovactl},
        {});
    ASSERT_TRUE(WaitUntil([&] { return Has(shell.Output(), "Senha: "); }, kStartLimit))
        << shell.Output();
    shell.Type(c.keys);
    EXPECT_EQ(shell.Wait(kStopLimit), 0);
    const std::string shown = shell.Output();
    EXPECT_TRUE(Has(shown, "status=" + std::to_string(c.status) + "\r\n")) << shown;
    EXPECT_FALSE(Has(shown, secret)) << shown;
    const std::string settings = shown.substr(shown.find("status="));
    EXPECT_TRUE(std::regex_search(settings, std::regex("(^|\\s)echo(\\s|$)"))) << settings;
    EXPECT_FALSE(std::regex_search(settings, std::regex("(^|\\s)-echo(\\s|$)"))) << settings;
  }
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
  testkit::WriteBytes(log, "[01/02/2024 10:00:00] [1f] [Info] Servico iniciado\r\n");
  // The test's own folders down to the log must let the other user through
  // (the folders above them are the build tree's, open like the programs).
  const std::filesystem::path top = base_.path();
  for (std::filesystem::path p = log; p != top.parent_path(); p = p.parent_path()) {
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
  testkit::TempDir scratch;
  std::vector<std::string> control = asNobody;
  control.insert(control.end(), {"/bin/sleep", "60"});
  testkit::Child plain(control, {}, scratch / "plain");
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return ownerOf(plain.pid()) == 65534; }, std::chrono::seconds(30)));

  std::vector<std::string> argv = asNobody;
  argv.insert(argv.end(), {kTrovactl, "log", "--follow"});
  const std::string outFile = scratch / "follow";
  testkit::Child follow(argv, {}, outFile);
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Has(testkit::ReadBytes(outFile).value_or(""), "iniciado"); },
                         std::chrono::seconds(30)))
      << testkit::ReadBytes(outFile).value_or("");
  EXPECT_EQ(ownerOf(follow.pid()), 0u);
  follow.Signal(SIGTERM);
  EXPECT_EQ(follow.Wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace trova
