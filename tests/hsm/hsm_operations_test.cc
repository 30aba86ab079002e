// The service's HSM operations against a real orvhsmd on port 4433 of a
// loopback address, with the login taken from a real settings file and the
// log lines read back from the real log file.
#include "service/hsmusers/hsm_operations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/credential.h"
#include "common/deployment.h"
#include "common/ini_file.h"
#include "common/settings.h"
#include "common/text.h"
#include "hsmsession/hsm_session.h"
#include "service/log/run_mode.h"
#include "service/log/service_log.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/log_lines.h"
#include "tests/support/product_base.h"

namespace trova::testkit {
namespace {

// Drives the service's block, unblock, create and remove operations through a live simulator and
// checks three results: the returned bool, the user state in the simulator's dump and the exact
// log text. The fixture starts the simulator, sets the deployment and run mode, and writes the
// login file before any operation runs. Operations read that file by themselves, so a test changes
// the login by rewriting the file and, where a kept login would hide the change, by building a new
// HsmUserOperations. The later tests call the plain session functions with an explicit login and
// expect codes in place of log lines.
constexpr char kOperator[] = "operador";
constexpr char kOperatorPassword[] = "Senha-Op-1";
// 15 characters, 'A' and 14 lower-case hex digits: the form IsManagedIdentifier accepts.
constexpr char kId[] = "A0123456789abcd";
constexpr char kCommonName[] = "Fulano de Tal";

// Each test gets its own simulator, base folder and log, so users and log lines do not carry over
// from one test to the next.
class HsmOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hsm_.initialized());
    // The settings file written by WriteLogin holds host, user and password but no port, so the
    // simulator has to listen on kHsmPort itself.
    ASSERT_TRUE(hsm_.StartOnPort(kHsmPort)) << hsm_.Log();
    base_ = base_dir_.path();
    // The variable belongs to the whole process, which is why TearDown removes it again.
    setenv("TROVA_BASE_DIR", base_.c_str(), 1);

    const Deployment d = InMemoryTestDeployment();
    SetCurrentDeployment(d);
    SetRunMode(RunMode::Service);
    base_dir_.UseForServiceLog();
    // Replaces the member built with an empty password rule. It must follow SetCurrentDeployment,
    // because NewOperations takes the rule from the current deployment.
    ops_ = NewOperations();
    WriteLogin(hsm_.address(), kOperator, kOperatorPassword);

    OrvInitialize(0);
    ASSERT_EQ(OrvSetTrustFile(hsm_.caFile().c_str()), ORV_OK);
    // 0x4F is 79, the acl that the managed users in these tests carry; the Operator bit on top is
    // what lets this account create users.
    ASSERT_EQ(hsm_.CreateUser(kOperator, kOperatorPassword, ORV_ACL_OPERATOR | 0x4F), ORV_OK);
  }
  void TearDown() override {
    OrvFinalize();
    unsetenv("TROVA_BASE_DIR");
  }

  // The operations as a fresh service process has them (empty login caches).
  HsmUserOperations NewOperations() const {
    return HsmUserOperations(CurrentDeployment().initialPassword);
  }

  // Stores the password in protected form with the deployment's key, so the deployment must be set
  // before the first call.
  void WriteLogin(const std::string& host, const std::string& user, const std::string& password) {
    const std::string path = GetSettingsFilePath();
    ASSERT_TRUE(WriteIniValue(path, "hsm", "host", host).ok());
    ASSERT_TRUE(WriteIniValue(path, "hsm", "usr", user).ok());
    ASSERT_TRUE(WriteIniValue(path, "hsm", "pwd",
                              ProtectPassword(password, CurrentDeployment().passwordKey))
                    .ok());
  }

  // The log's lines as "Label|message", each checked to end with CR LF; the
  // lines read before are skipped.
  std::vector<std::string> NewLogLines() {
    const LogContents log = ReadLog(base_dir_.LogPath());
    EXPECT_EQ(log.partial, "") << "line without CR LF";
    std::vector<std::string> lines;
    // ReadLog returns the whole file on each call. If the first call returned 3 lines, consumed_
    // is 3 and the next call starts at index 3, so a test sees just the lines written in between.
    for (size_t index = consumed_; index < log.lines.size(); ++index) {
      lines.push_back(log.lines[index]);
    }
    // The maximum keeps the mark from moving back should the log hold fewer lines than before.
    consumed_ = std::max(consumed_, log.lines.size());
    return lines;
  }

  // Only the ID varies. Expected log lines show the common name and the ID, not the login name
  // "fulano".
  DirectoryMember Member(const std::string& id) {
    return DirectoryMember{"fulano", kCommonName, id};
  }

  // Searches the dump for one exact entry, so it is also false when the user is missing or has an
  // acl other than 79.
  bool IsBlocked(const std::string& id) {
    return hsm_.Dump().find("{\"name\": \"" + id + "\", \"acl\": 79, \"blocked\": true}") !=
           std::string::npos;
  }

  SimulatedHsm hsm_;
  ProductBase base_dir_;
  std::string base_;
  // Number of log lines already handed out by NewLogLines.
  size_t consumed_ = 0;
  // Placeholder value; SetUp assigns the instance the tests use.
  HsmUserOperations ops_{InitialPasswordRule{}};
};

// Three calls give three lines: the repeated block changes no state but still succeeds and is
// logged.
TEST_F(HsmOperationsTest, BlockAndUnblockWriteTheirInfoLines) {
  ASSERT_EQ(hsm_.CreateUser(kId, "Inicial-1", 79), ORV_OK);
  EXPECT_TRUE(ops_.SetUserBlocked(kId, true));
  EXPECT_TRUE(IsBlocked(kId));
  EXPECT_TRUE(ops_.SetUserBlocked(kId, true)) << "sent as decided, also when already blocked";
  EXPECT_TRUE(ops_.SetUserBlocked(kId, false));
  EXPECT_FALSE(IsBlocked(kId));
  const std::vector<std::string> expected = {
      "Info|O usuario [A0123456789abcd] foi bloqueado no HSM/Brivet",
      "Info|O usuario [A0123456789abcd] foi bloqueado no HSM/Brivet",
      "Info|O usuario [A0123456789abcd] foi desbloqueado no HSM/Brivet",
  };
  EXPECT_EQ(NewLogLines(), expected);
}

// Here a session can be opened and the request itself is refused, which shows only in the return
// value. A session that cannot be opened does write a line, as
// SessionFailuresAreReportedWithTheOpeningCode checks.
TEST_F(HsmOperationsTest, RefusedBlockOrUnblockReturnsFalseWithoutALine) {
  EXPECT_FALSE(ops_.SetUserBlocked("A00000000000000", true));
  EXPECT_FALSE(ops_.SetUserBlocked("A00000000000000", false));
  EXPECT_FALSE(ops_.SetUserBlocked("master", true));
  EXPECT_TRUE(NewLogLines().empty());
}

// The second removal finds no such user. Unlike a refused block, it writes an error line with the
// code.
TEST_F(HsmOperationsTest, RemoveManagedUserLogsRemovalOrTheCode) {
  ASSERT_EQ(hsm_.CreateUser(kId, "Inicial-1", 79), ORV_OK);
  EXPECT_TRUE(ops_.RemoveManagedUser(kId));
  EXPECT_FALSE(ops_.RemoveManagedUser(kId));
  const std::vector<std::string> expected = {
      "Info|O usuario [A0123456789abcd] foi removido do HSM/Brivet. Essa operacao nao poderah "
      "ser desfeita",
      "Erro|Nao foi possivel remover o usuario [A0123456789abcd] do HSM/Brivet. Procure o "
      "atendimento de Suporte. Codigo 5004.",
  };
  EXPECT_EQ(NewLogLines(), expected);
  EXPECT_EQ(hsm_.Dump().find(kId), std::string::npos);
}

TEST_F(HsmOperationsTest, CreateMissingUserCreatesWithTheInitialPasswordNeverLogged) {
  EXPECT_TRUE(ops_.CreateMissingUser(Member(kId)));
  const std::vector<std::string> expected = {
      "Info|Usuario criado no HSM/Brivet [Fulano de Tal] [A0123456789abcd]"};
  EXPECT_EQ(NewLogLines(), expected);
  EXPECT_NE(hsm_.Dump().find("{\"name\": \"A0123456789abcd\", \"acl\": 79, \"blocked\": false}"),
            std::string::npos);
  // '#' in front, positions 3 and 9 exchanged.
  const std::string initial = ApplyInitialPasswordRule(kId, CurrentDeployment().initialPassword);
  // Counted from one, '1' at position 3 and '7' at position 9 change places, and '#' takes the
  // place of 'A'. The length stays 15, within the 16 characters a password may have.
  EXPECT_EQ(initial, "#0723456189abcd");
  OrvSession s = nullptr;
  EXPECT_EQ(hsm_.Open(kId, initial, &s), ORV_OK);
  OrvCloseSession(&s, 0);
  // The bare ID must not open a session, which shows that the rule was applied before the user was
  // created.
  EXPECT_EQ(hsm_.Open(kId, kId, &s), ORV_E_LOGIN);
  // Searches the complete log text, not only the lines NewLogLines has yet to return.
  const std::string log = base_dir_.LogText();
  EXPECT_EQ(log.find(initial), std::string::npos);
}

// An existing user counts as success: the call returns true, warns, and then lifts the block.
TEST_F(HsmOperationsTest, CreateMissingUserThatExistsWarnsAndUnblocks) {
  ASSERT_EQ(hsm_.CreateUser(kId, "Inicial-1", 79), ORV_OK);
  {
    OrvSession s = nullptr;
    // Blocks through a separate master session, so the setup leaves no line of its own in the
    // service log.
    ASSERT_EQ(hsm_.Open("master", kMasterPassword, &s), ORV_OK);
    // 15 is the length of kId, passed next to the pointer.
    ASSERT_EQ(OrvSetUserParam(s, ORV_PARAM_BLOCK, kId, 15, 0), ORV_OK);
    OrvCloseSession(&s, 0);
  }
  ASSERT_TRUE(IsBlocked(kId));
  EXPECT_TRUE(ops_.CreateMissingUser(Member(kId)));
  const std::vector<std::string> expected = {
      "Atencao|O usuario [Fulano de Tal] [A0123456789abcd] jah existe dentro do HSM/Brivet",
      "Info|O usuario [A0123456789abcd] foi desbloqueado no HSM/Brivet",
  };
  EXPECT_EQ(NewLogLines(), expected);
  EXPECT_FALSE(IsBlocked(kId));
}

TEST_F(HsmOperationsTest, CreateMissingUserReportsInvalidAndOtherCodes) {
  // The length is right at 15; only the '!' makes this ID invalid.
  EXPECT_FALSE(ops_.CreateMissingUser(Member("A0123456789abc!")));
  // 17 characters cannot fit the record: refused before anything is sent.
  EXPECT_FALSE(ops_.CreateMissingUser(Member("A0123456789abcdef")));
  // An operator that has lost the Operator bit.
  {
    OrvSession s = nullptr;
    ASSERT_EQ(hsm_.Open("master", kMasterPassword, &s), ORV_OK);
    // Removes and recreates the operator with the same name and password but without the Operator
    // bit. The login still succeeds, so code 6006 comes from the creation and not from opening the
    // session.
    ASSERT_EQ(OrvRemoveUser(s, kOperator), ORV_OK);
    ASSERT_EQ(OrvCreateUser(s, MakeUserRecord(kOperator, kOperatorPassword, 0x4F)), ORV_OK);
    OrvCloseSession(&s, 0);
  }
  EXPECT_FALSE(ops_.CreateMissingUser(Member(kId)));
  const std::vector<std::string> expected = {
      "Erro|ID do usuario [Fulano de Tal] [A0123456789abc!] invalido para o HSM/Brivet",
      "Erro|Nao foi possivel criar o usuario no HSM/Brivet [Fulano de Tal] [A0123456789abcdef] "
      "codigo 6008",
      "Erro|Nao foi possivel criar o usuario no HSM/Brivet [Fulano de Tal] [A0123456789abcd] "
      "codigo 6006",
  };
  EXPECT_EQ(NewLogLines(), expected);
}

TEST_F(HsmOperationsTest, SessionFailuresAreReportedWithTheOpeningCode) {
  struct Case {
    const char* what;
    std::string code;
  };
  // Wrong password first (login refused), then the HSM gone (connection refused).
  WriteLogin(hsm_.address(), kOperator, "errada");
  // The wrong password stays in the file for both cases. With the simulator stopped the connection
  // already fails, so the code is 6001 and the login is never judged.
  for (const Case& c : {Case{"login refused", "6004"}, Case{"hsm down", "6001"}}) {
    if (std::string(c.what) == "hsm down") {
      ASSERT_EQ(hsm_.Stop(), 0);
    }
    ops_ = NewOperations();  // as after a restart
    EXPECT_FALSE(ops_.SetUserBlocked(kId, true)) << c.what;
    EXPECT_FALSE(ops_.SetUserBlocked(kId, false)) << c.what;
    EXPECT_FALSE(ops_.RemoveManagedUser(kId)) << c.what;
    EXPECT_FALSE(ops_.CreateMissingUser(Member(kId))) << c.what;
    // Lines follow the order of the four calls. A failed opening during creation gives the general
    // connection message, without the member's name or ID.
    const std::vector<std::string> expected = {
        "Erro|Nao foi possivel fazer a operacao de bloqueio do usuario. Procure o atendimento "
        "de Suporte. Codigo " +
            c.code + ".",
        "Erro|Nao foi possivel fazer a operacao de desbloqueio do usuario. Procure o "
        "atendimento de Suporte. Codigo " +
            c.code + ".",
        "Erro|Nao foi possivel remover o usuario [A0123456789abcd] do HSM/Brivet. Procure o "
        "atendimento de Suporte. Codigo " +
            c.code + ".",
        "Erro|Nao foi possivel conectar com o HSM/Brivet. Procure o atendimento de Suporte. "
        "Codigo " +
            c.code + ".",
    };
    EXPECT_EQ(NewLogLines(), expected) << c.what;
  }
}

TEST_F(HsmOperationsTest, IncompleteSettingsMeanNoContactAndNoLine) {
  ASSERT_TRUE(WriteIniValue(GetSettingsFilePath(), "hsm", "pwd", "").ok());
  // A stale entry shows that the list is emptied even when the call fails.
  std::vector<std::string> names = {"velho"};
  HsmSettings login;
  EXPECT_FALSE(LoadHsmSettings(login));
  EXPECT_EQ(ListHsmUsers(login, &names), kIncompleteLoginCode);
  EXPECT_TRUE(names.empty());
  // ops_ has not been used yet in this test, so each operation reads the emptied password now
  // rather than a login kept from before.
  EXPECT_FALSE(ops_.SetUserBlocked(kId, false));
  EXPECT_FALSE(ops_.RemoveManagedUser(kId));
  EXPECT_FALSE(ops_.CreateMissingUser(Member(kId)));
  EXPECT_TRUE(NewLogLines().empty());
  EXPECT_EQ(hsm_.Dump().find(kId), std::string::npos);
}

// The comparison is case-sensitive: "master" is left out, while a user named "Master" is listed.
TEST_F(HsmOperationsTest, ListHsmUsersLeavesOutMasterOnly) {
  ASSERT_EQ(hsm_.CreateUser("Master", "x", 0), ORV_OK);
  ASSERT_EQ(hsm_.CreateUser(kId, "x", 79), ORV_OK);
  HsmSettings login{hsm_.address(), kOperator, kOperatorPassword};
  std::vector<std::string> names = {"velho"};
  EXPECT_EQ(ListHsmUsers(login, &names), ORV_OK);
  const std::vector<std::string> expected = {kOperator, "Master", kId};
  EXPECT_EQ(names, expected);
  // names still holds the three users here, so the refused login also has to clear a filled list.
  login.password = "errada";
  EXPECT_EQ(ListHsmUsers(login, &names), ORV_E_LOGIN);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(NewLogLines().empty()) << "the plain operations write no line";
}

// Blocking and unblocking share one kept login, while removal keeps its own. That is why the
// unblock below still works after the file has changed and the removal does not.
TEST_F(HsmOperationsTest, LoginIsKeptPerOperationUntilRestart) {
  ASSERT_EQ(hsm_.CreateUser(kId, "x", 79), ORV_OK);
  EXPECT_TRUE(ops_.SetUserBlocked(kId, true));
  // The settings change; the block operation keeps what it read, the
  // removal reads the file at its first use and gets the new login.
  WriteLogin(hsm_.address(), "outro", "errada");
  EXPECT_TRUE(ops_.SetUserBlocked(kId, false));
  EXPECT_FALSE(ops_.RemoveManagedUser(kId));
  ops_ = NewOperations();  // as after a restart
  EXPECT_FALSE(ops_.SetUserBlocked(kId, true));
  const std::vector<std::string> expected = {
      "Info|O usuario [A0123456789abcd] foi bloqueado no HSM/Brivet",
      "Info|O usuario [A0123456789abcd] foi desbloqueado no HSM/Brivet",
      "Erro|Nao foi possivel remover o usuario [A0123456789abcd] do HSM/Brivet. Procure o "
      "atendimento de Suporte. Codigo 6004.",
      "Erro|Nao foi possivel fazer a operacao de bloqueio do usuario. Procure o atendimento de "
      "Suporte. Codigo 6004.",
  };
  EXPECT_EQ(NewLogLines(), expected);
}

TEST_F(HsmOperationsTest, ValuesThatDoNotFitTheRecordsAreRefusedBeforeSending) {
  OrvSession s = nullptr;
  struct Case {
    HsmSettings login;
    int32_t code;
  };
  const std::string sixteen = "0123456789abcdef";
  ASSERT_EQ(hsm_.CreateUser("op16", sixteen, ORV_ACL_OPERATOR), ORV_OK);
  // Limits on both sides: a host of 128 characters and a user or password of 17 are refused, while
  // a password of 16 still fits and logs in.
  const Case cases[] = {
      {{std::string(128, '1'), kOperator, kOperatorPassword}, ORV_E_TOO_LONG},
      {{hsm_.address(), std::string(17, 'u'), kOperatorPassword}, ORV_E_TOO_LONG},
      {{hsm_.address(), kOperator, std::string(17, 'p')}, ORV_E_TOO_LONG},
      {{hsm_.address(), "op16", sixteen}, ORV_OK},
      {{hsm_.address(), kOperator, kOperatorPassword}, ORV_OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenHsmSession(c.login, &s), c.code)
        << c.login.host.size() << " " << c.login.user << " " << c.login.password;
    // The refused cases come first and leave s null, so only sessions that were opened are closed.
    if (s) OrvCloseSession(&s, 0);
  }
  ASSERT_EQ(OpenHsmSession(HsmSettings{hsm_.address(), kOperator, kOperatorPassword}, &s), 0);
  EXPECT_EQ(CreateHsmUser(s, 79, std::string(17, 'a'), "x"), ORV_E_TOO_LONG);
  EXPECT_EQ(CreateHsmUser(s, 79, "ok", std::string(17, 'x')), ORV_E_TOO_LONG);
  // The plain functions take any name that fits the record; this one does not have the managed
  // form.
  EXPECT_EQ(CreateHsmUser(s, 79, "IntegracaoAD", "Integr01"), ORV_OK);
  EXPECT_EQ(CreateHsmUser(s, 79, "IntegracaoAD", "Integr01"), ORV_E_USER_EXISTS);
  OrvCloseSession(&s, 0);
  EXPECT_EQ(
      RemoveHsmUser(HsmSettings{hsm_.address(), kOperator, kOperatorPassword}, "IntegracaoAD"),
      ORV_OK);
  // The login is refused before the name matters, so it makes no difference that no user "x"
  // exists.
  EXPECT_EQ(RemoveHsmUser(HsmSettings{hsm_.address(), kOperator, "errada"}, "x"), ORV_E_LOGIN);
}

// The form is 'A' followed by exactly 14 lower-case hex digits. Apart from the empty name and
// "master", each refused name breaks one part of it: the first letter or its case, the case of the
// digits, a length of 14 or 16, or a 'g' among the digits.
TEST(ManagedIdentifier, Form) {
  struct Case {
    const char* name;
    bool managed;
  };
  const Case cases[] = {
      {"A0123456789abcd", true},   {"A00000000000000", true},
      {"Affffffffffffff", true},   {"a0123456789abcd", false},
      {"A0123456789ABCD", false},  {"A0123456789abc", false},
      {"A0123456789abcde", false}, {"B0123456789abcd", false},
      {"A0123456789abcg", false},  {"", false},
      {"master", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsManagedIdentifier(c.name), c.managed) << c.name;
}

}  // namespace
}  // namespace trova::testkit
