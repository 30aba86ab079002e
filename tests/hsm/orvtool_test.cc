// orvtool run as a program against a running orvhsmd.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/command_lines.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace trova::testkit {
namespace {

// GoogleTest builds a new fixture object for each test, so every test has its own HSM and folder
// and no user or object carries over. Within one test the state does build up from step to step.
class OrvtoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test talks to an HSM that did not come
    // up.
    ASSERT_TRUE(hsm_.initialized());
    ASSERT_TRUE(hsm_.Start()) << hsm_.Log();
  }

  // orvtool as `user` (password in $P) with the given command words.
  ProcessResult Tool(const std::string& user, const std::string& password,
                     const std::vector<std::string>& command, Env env = {},
                     const std::string& input = "") {
    std::vector<std::string> argv = {OrvtoolPath(),
                                     "--host",
                                     hsm_.address(),
                                     "--port",
                                     std::to_string(hsm_.port()),
                                     "--ca",
                                     hsm_.caFile(),
                                     "--user",
                                     user,
                                     "--password-env",
                                     "P"};
    // The command words go last because the tool takes whatever follows the command word as that
    // command's arguments.
    argv.insert(argv.end(), command.begin(), command.end());
    // These two are assigned last and replace any entry the caller passed under the same names.
    env["P"] = password;
    // Pointing the base folder at a temporary one keeps a deployment on the machine from supplying
    // settings.
    env["TROVA_BASE_DIR"] = empty_base_.path();
    return RunProcess(argv, env, input);
  }

  ProcessResult Master(const std::vector<std::string>& command, Env env = {},
                       const std::string& input = "") {
    return Tool("master", kMasterPassword, command, std::move(env), input);
  }

  SimulatedHsm hsm_;
  TempDir empty_base_;
};

// One long scenario whose steps depend on each other: the user created first blocks itself, is
// unblocked, stores objects and then creates a second user. Moving or dropping a step changes what
// the later ones find.
TEST_F(OrvtoolTest, AdministratorsWorkflow) {
  ProcessResult r =
      Master({"create-user", "operador", "0xCF", "--new-password-env", "N"}, {{"N", "Senha-Op-1"}});
  // Options after the command are arguments, not options: refused as a usage error.
  EXPECT_EQ(r.exitCode, 2) << r.err;
  // The same request with --new-password-env ahead of the command word is accepted.
  r = RunProcess({OrvtoolPath(), "--host", hsm_.address(), "--port", std::to_string(hsm_.port()),
                  "--ca", hsm_.caFile(), "--user", "master", "--password-env", "P",
                  "--new-password-env", "N", "create-user", "operador", "0xCF"},
                 {{"P", kMasterPassword}, {"N", "Senha-Op-1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");

  r = Tool("operador", "Senha-Op-1", {"get-acl", "operador"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The mask is printed in decimal and in hexadecimal: 0xCF is 12 * 16 + 15 = 207.
  EXPECT_EQ(r.out, "207 0xCF\n");
  r = Tool("operador", "Senha-Op-1", {"list-users"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "master\noperador\n");

  // The user blocks itself: the session already open finishes its command with 0, and the next
  // login is the one refused.
  EXPECT_EQ(Tool("operador", "Senha-Op-1", {"block", "operador"}).exitCode, 0);
  r = Tool("operador", "Senha-Op-1", {"list-users"});
  EXPECT_EQ(r.exitCode, 1);
  // The refusal comes while the session is being opened, so the message names that step and not
  // list-users.
  EXPECT_EQ(r.err, "orvtool: abrir sessão falhou: código 6005 (usuário bloqueado)\n");
  // A blocked user cannot log in to unblock itself, so master has to do it.
  EXPECT_EQ(Master({"unblock", "operador"}).exitCode, 0);

  // Objects: bytes in and out unchanged, NUL and CR LF included.
  const std::string data = std::string("linha\r\n\0binario\xff", 17) + std::string(300000, 'z');
  const std::string file = empty_base_.path() + "/entrada.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before orvtool reads it. It holds 17 + 300000 = 300017 bytes.
  std::ofstream(file, std::ios::binary) << data;
  EXPECT_EQ(Tool("operador", "Senha-Op-1", {"write", "addb", file}).exitCode, 0);
  r = Tool("operador", "Senha-Op-1", {"read", "addb"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 300017-byte strings.
  EXPECT_TRUE(r.out == data);
  // A file name of "-" makes write take the object from standard input.
  EXPECT_EQ(Tool("operador", "Senha-Op-1", {"write", "pequeno", "-"}, {}, "de stdin").exitCode, 0);
  // The owner reaches the same object by its bare name or as owner/name.
  EXPECT_EQ(Tool("operador", "Senha-Op-1", {"read", "operador/pequeno"}).out, "de stdin");
  EXPECT_EQ(Tool("operador", "Senha-Op-1", {"mv", "addb", "addb_backup"}).exitCode, 0);
  // Removing the object under its new name also checks that the rename took effect.
  EXPECT_EQ(Tool("operador", "Senha-Op-1", {"rm", "addb_backup"}).exitCode, 0);

  // A grant from the owner opens its objects to another user.
  r = RunProcess({OrvtoolPath(), "--host", hsm_.address(), "--port", std::to_string(hsm_.port()),
                  "--ca", hsm_.caFile(), "--user", "operador", "--password-env", "P",
                  "--new-password-env", "N", "create-user", "IntegracaoAD", "79"},
                 {{"P", "Senha-Op-1"}, {"N", "Integr01"}});
  // operador, not master, creates this user. The mask may be given in decimal: 79 is 0x4F, which
  // is operador's 0xCF without the bit 0x80.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Names are kept per owner, so this addb belongs to IntegracaoAD and has nothing to do with the
  // one operador renamed.
  EXPECT_EQ(Tool("IntegracaoAD", "Integr01", {"write", "addb", file}).exitCode, 0);
  r = Tool("operador", "Senha-Op-1", {"read", "IntegracaoAD/addb"});
  // Having created the user gives operador no access to its objects; the same read succeeds only
  // after the grant below.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "orvtool: read IntegracaoAD/addb falhou: código 6006 (permissão insuficiente)\n");
  EXPECT_EQ(Tool("IntegracaoAD", "Integr01", {"grant", "operador", "0xF"}).exitCode, 0);
  r = Tool("operador", "Senha-Op-1", {"read", "IntegracaoAD/addb"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out == data);

  EXPECT_EQ(Master({"remove-user", "IntegracaoAD"}).exitCode, 0);
  const std::string dump = hsm_.Dump();
  // The name must be gone from the whole dump, which covers the user as well as objects or grants
  // that would still mention it.
  EXPECT_EQ(dump.find("IntegracaoAD"), std::string::npos) << dump;
  // The removal leaves operador as it was, with its mask of 207 and still unblocked.
  EXPECT_NE(dump.find("{\"name\": \"operador\", \"acl\": 207, \"blocked\": false}"),
            std::string::npos);
}

// Without the environment options both passwords are asked on the terminal,
// the new one twice; what is typed never shows, and reaches the HSM whole
// (the new user logs in with it). Two answers that differ create nobody.
TEST_F(OrvtoolTest, PasswordsAskedOnTheTerminal) {
  struct Case {
    const char* name;
    std::string repeated;
    int exitCode;
    std::string says;
  };
  // The space shows that a typed password is not cut at the first blank.
  const std::string password = "Nova Senha-1";
  const Case cases[] = {
      {"the same twice", password, 0, ""},
      {"two different", "Outra-Senha", 2, "as senhas digitadas não conferem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither password option is given here, which is what makes the tool ask.
    TerminalChild tool(
        {OrvtoolPath(), "--host", hsm_.address(), "--port", std::to_string(hsm_.port()), "--ca",
         hsm_.caFile(), "--user", "master", "create-user", "digitado", "79"},
        {{"TROVA_BASE_DIR", empty_base_.path()}});
    // Waits for each prompt before typing, since text sent earlier could arrive while the terminal
    // still echoes.
    auto answer = [&](const std::string& prompt, const std::string& typed) {
      ASSERT_TRUE(
          WaitUntil([&] { return tool.Output().find(prompt) != std::string::npos; }, kStartLimit))
          << tool.Output();
      // A carriage return is what the Enter key sends on a terminal.
      tool.Type(typed + "\r");
    };
    answer("Senha de master: ", kMasterPassword);
    answer("Senha do novo usuário digitado: ", password);
    answer("Repita a senha: ", c.repeated);
    EXPECT_EQ(tool.Wait(kStopLimit), c.exitCode);
    const std::string shown = tool.Output();
    EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
    // The output is searched for all three typed texts, so an echo at any of the prompts fails the
    // test.
    for (const std::string& secret : {std::string(kMasterPassword), password, c.repeated}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    }
    // Logging in with the first answer shows whether the user exists: it works after two equal
    // answers, and ends with 1 after different ones because nobody was created.
    const ProcessResult login = Tool("digitado", password, {"write", "objeto", "-"}, {}, "x");
    EXPECT_EQ(login.exitCode, c.exitCode == 0 ? 0 : 1) << login.err;
    if (c.exitCode == 0) {
      // Removing the user lets the next case start without a "digitado", so its failed login can
      // only mean that nothing was created.
      EXPECT_EQ(Master({"remove-user", "digitado"}).exitCode, 0);
    }
  }
}

TEST_F(OrvtoolTest, FailuresNameTheOperationAndTheCode) {
  struct Case {
    std::string password;
    std::vector<std::string> command;
    std::string err;
  };
  // The first row fails at login, so its message names the opening of the session. The others log
  // in correctly and their messages repeat the command words. "Abcdefghijklmnopq" has 17 letters
  // and is refused as a name.
  const Case cases[] = {
      {"errada", {"list-users"}, "orvtool: abrir sessão falhou: código 6004 (login recusado)\n"},
      {kMasterPassword,
       {"read", "nada"},
       "orvtool: read nada falhou: código 5004 (objeto ou usuário inexistente)\n"},
      {kMasterPassword,
       {"remove-user", "ninguem"},
       "orvtool: remove-user ninguem falhou: código 5004 (objeto ou usuário inexistente)\n"},
      {kMasterPassword,
       {"block", "Abcdefghijklmnopq"},
       "orvtool: block Abcdefghijklmnopq falhou: código 5014 (nome inválido)\n"},
      {kMasterPassword, {"get-acl", ""}, "orvtool: get-acl  falhou: código 5014 (nome inválido)\n"},
      {kMasterPassword,
       {"rm", "nome/invalido/demais"},
       "orvtool: rm nome/invalido/demais falhou: código 5014 (nome inválido)\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Tool("master", c.password, c.command);
    // Exit code 1 stands for a refusal by the HSM, while 2 is used for a command line the tool
    // itself rejects.
    EXPECT_EQ(r.exitCode, 1) << c.command[0];
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(OrvtoolTest, CreateUserNameRulesComeFromTheHsm) {
  // The tool passes both names on unchecked: the 17-letter one is refused as invalid, and "master"
  // is refused with another code because that user already exists.
  for (const auto& [name, err] : std::vector<std::pair<std::string, std::string>>{
           {"Abcdefghijklmnopq", "código 5014"}, {"master", "código 5013"}}) {
    ProcessResult r =
        RunProcess({OrvtoolPath(), "--host", hsm_.address(), "--port", std::to_string(hsm_.port()),
                    "--ca", hsm_.caFile(), "--user", "master", "--password-env", "P",
                    "--new-password-env", "N", "create-user", name, "79"},
                   {{"P", kMasterPassword}, {"N", "x"}});
    EXPECT_EQ(r.exitCode, 1) << name;
    // For the second row the text looked for is "create-user master falhou: código 5013".
    EXPECT_NE(r.err.find("create-user " + name + " falhou: " + err), std::string::npos) << r.err;
  }
}

TEST_F(OrvtoolTest, SecretsNeverComeFromTheCommandLine) {
  const std::string port = std::to_string(hsm_.port());
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string errPart;
  };
  // Each row breaks one thing. The last three supply a valid password variable, so the complaint
  // has to be about the command: an unknown word, a missing user name, or a mask that is not a
  // number.
  const Case cases[] = {
      {{"--password", kMasterPassword, "list-users"}, {}, "senhas não são aceitas"},
      {{"--password-env", "NAO_DEFINIDA_XYZ", "list-users"}, {}, "NAO_DEFINIDA_XYZ"},
      {{"--password-env", "P", "desconhecido"}, {{"P", kMasterPassword}}, "comando desconhecido"},
      {{"--password-env", "P", "block"}, {{"P", kMasterPassword}}, "número de argumentos"},
      {{"--password-env", "P", "grant", "x", "dez"}, {{"P", kMasterPassword}}, "inválida"},
  };
  TempDir noDeployment;
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OrvtoolPath(), "--host",      hsm_.address(), "--port", port,
                                     "--ca",        hsm_.caFile(), "--user",       "master"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The cases are const, so the base folder is added to a copy.
    auto env = c.env;
    env["TROVA_BASE_DIR"] = noDeployment.path();
    ProcessResult r = RunProcess(argv, env);
    EXPECT_EQ(r.exitCode, 2) << c.errPart;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
  }
  // Without --ca and without a deployment file there is nothing to trust.
  ProcessResult r = RunProcess({OrvtoolPath(), "--host", hsm_.address(), "--port", port, "--user",
                                "master", "--password-env", "P", "list-users"},
                               {{"P", kMasterPassword}, {"TROVA_BASE_DIR", noDeployment.path()}});
  // Address, user and password are all valid here, which leaves the missing certificate as the
  // only cause.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--ca"), std::string::npos) << r.err;
}

// The command line alone, with no HSM behind the address: each form is
// answered or refused before any contact (--help and --version print and
// end; an option the program does not know is never taken for a command).
TEST(OrvtoolCommandLine, FormsAreKnownOrRefused) {
  TempDir noDeployment;
  RunOptions options;
  options.env = {{"TROVA_BASE_DIR", noDeployment.path()}, {"P", "x"}};
  const std::string usage = "uso: orvtool --host ENDERECO";
  // Each row gives the arguments, the exit code and the text expected on standard output and on
  // standard error. Position matters for "-x": before the command it is an unknown option, after
  // list-users it is one argument too many.
  const std::vector<CommandLineCase> cases = {
      {{"--help"}, 0, usage, ""},
      {{"--host", "127.0.0.1", "--help"}, 0, usage, ""},
      {{"--version"}, 0, ExpectedVersionLine("orvtool"), ""},
      {{"--version", "list-users"}, 2, "", "orvtool: --version não recebe outros argumentos\n"},
      {{"--verbose", "list-users"}, 2, "", "orvtool: opção desconhecida: --verbose\n" + usage},
      {{"-v"}, 2, "", "orvtool: opção desconhecida: -v\n" + usage},
      {{"--host", "127.0.0.1", "-x", "list-users"}, 2, "", "orvtool: opção desconhecida: -x\n"},
      {{}, 2, "", "orvtool: falta o comando\n" + usage},
      {{"--host", "127.0.0.1", "--user", "u", "listar"}, 2, "", "orvtool: comando desconhecido"},
      {{"--host", "127.0.0.1", "--user", "u", "list-users", "-x"}, 2, "", "orvtool: número de"},
      // A known form gets as far as the trust anchor, which is missing here.
      {{"--host", "127.0.0.1", "--user", "u", "--password-env", "P", "list-users"},
       2,
       "",
       "orvtool: informe --ca"},
  };
  ExpectCommandLines(OrvtoolPath(), cases, options);
}

}  // namespace
}  // namespace trova::testkit
