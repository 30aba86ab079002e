// Apply HSM against a real orvhsmd on the HSM's port 4433 of a private
// loopback address: the operator login, the Operator permission, the
// integration account and the operator's grant on its objects, and the
// settings written only after all of that.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/credential.h"
#include "hsmsession/hsm_session.h"
#include "tests/manager/model_fixture.h"
#include "tests/manager/recording_view.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/net.h"

namespace trova {
namespace {

using namespace testkit;

constexpr char kIntegrationPassword[] = "Integ-01";  // the test deployment's

std::string Text(const Message& m) {
  return EncodeUtf8(m.text);
}

// Writes `bytes` as the object `name` in the session's view of the HSM.
int32_t WriteObject(OrvSession session, const std::string& name, const std::string& bytes) {
  struct Source {
    const std::string* bytes;
    size_t at = 0;
  } source{&bytes};
  auto give = [](uint8_t* dest, uint32_t* count, void* context, int32_t* last) -> int32_t {
    auto* s = static_cast<Source*>(context);
    const size_t n = std::min<size_t>(*count, s->bytes->size() - s->at);
    std::memcpy(dest, s->bytes->data() + s->at, n);
    s->at += n;
    *count = static_cast<uint32_t>(n);
    *last = s->at == s->bytes->size() ? 1 : 0;
    return 0;
  };
  return OrvWriteFile(session, name.c_str(), static_cast<uint32_t>(bytes.size()), give, &source);
}

class ApplyHsmTest : public ModelFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hsm_.initialized());
    ASSERT_TRUE(hsm_.StartOnPort(4433)) << hsm_.Log();
    OpenModel(hsm_.caFile());
  }

  bool Apply(const std::string& host, const std::string& user, const std::string& password) {
    return TypeAndApply(kHsmApply, host, user, password);
  }
  bool IntegrationLogsIn() const {
    OrvSession s = nullptr;
    const bool ok = hsm_.Open("IntegracaoAD", kIntegrationPassword, &s) == 0;
    if (ok) OrvCloseSession(&s, 0);
    return ok;
  }
  bool IntegrationExists() const {
    return hsm_.Dump().find("\"IntegracaoAD\"") != std::string::npos;
  }
  std::string Only(MessageId id) const { return Text(BuildMessage(id, kSupportEmail)); }

  SimulatedHsm hsm_;
};

TEST_F(ApplyHsmTest, OperatorCheckCreatesTheAccountGrantsAndWrites) {
  ASSERT_EQ(hsm_.CreateUser("operador", "Oper-Senha-1", 0x80 | 0x0F), 0);
  ASSERT_FALSE(IntegrationExists());
  view_.fields[PanelField::kHsmPassword] = u"x";
  model_->OnFieldEdited(PanelField::kHsmPassword);
  for (int round = 0; round < 2; ++round) {  // the second finds the account and renews the grant
    ASSERT_TRUE(Apply(hsm_.address(), "operador", "Oper-Senha-1")) << round;
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(Text(view_.messages[0]), Only(MessageId::kApplied));
    EXPECT_TRUE(model_->hsmChanged());
    EXPECT_EQ(base_->Read("hsm", "usr"), "operador");
    EXPECT_EQ(UnprotectPassword(base_->Read("hsm", "pwd"), base_->deployment().passwordKey),
              "Oper-Senha-1");
    EXPECT_EQ(base_->Read("hsm", "host"), hsm_.address());
    EXPECT_TRUE(IntegrationLogsIn());
  }
  EXPECT_EQ(view_.backgroundRuns, 2);  // the network steps left the dialog's thread
  EXPECT_EQ(view_.events.back(), "message Aplicar");
  // The grant lets the operator keep the state object in the account's space.
  OrvSession op = nullptr;
  ASSERT_EQ(hsm_.Open("operador", "Oper-Senha-1", &op), 0);
  EXPECT_EQ(WriteObject(op, "IntegracaoAD/addb", "estado\r\n"), 0);
  OrvCloseSession(&op, 0);
  EXPECT_EQ(testkit::CountOf(hsm_.Dump(), "\"IntegracaoAD\""), 3u) << hsm_.Dump();
}

TEST_F(ApplyHsmTest, SixteenCharacterNameAndPasswordAreAccepted) {
  const std::string name(16, 'o');
  const std::string password = "Senha-de-16-car!";
  ASSERT_EQ(password.size(), 16u);
  ASSERT_EQ(hsm_.CreateUser(name, password, 0x80), 0);
  EXPECT_TRUE(Apply(hsm_.address(), name, password)) << Text(view_.messages.at(0));
  EXPECT_EQ(base_->Read("hsm", "usr"), name);
}

// Every failure shows its message word for word and says why in the box's
// details, from the HSM library's result codes.
TEST_F(ApplyHsmTest, FailuresWriteNothingAndSayWhy) {
  ASSERT_EQ(hsm_.CreateUser("operador", "Oper-Senha-1", 0x80), 0);
  ASSERT_EQ(hsm_.CreateUser("auditor", "Audi-Senha-1", 0x0F), 0);
  // A CA that did not sign the simulator's certificate: another one's.
  SimulatedHsm other;
  ASSERT_TRUE(other.initialized());
  // A listener on the HSM's port that never answers.
  uint16_t silentPort = 0;
  const int silent = testkit::ListenOn("127.77.0.2", &silentPort, kHsmPort);
  ASSERT_GE(silent, 0);
  const std::string address = hsm_.address() + ":4433";
  struct Row {
    const char* name;
    std::string host, user, password, caFile;
    MessageId message;
    std::string cause;
  };
  const Row rows[] = {
      {"wrong password", hsm_.address(), "operador", "errada", hsm_.caFile(), MessageId::kNoHsm,
       "login de operador: conta ou senha recusada pelo HSM/Brivet"},
      {"unknown user", hsm_.address(), "ninguem", "Oper-Senha-1", hsm_.caFile(), MessageId::kNoHsm,
       "login de ninguem: conta ou senha recusada pelo HSM/Brivet"},
      {"no HSM there", "127.77.0.1", "operador", "Oper-Senha-1", hsm_.caFile(), MessageId::kNoHsm,
       "login de operador: conexão recusada por 127.77.0.1:4433, ou o endereço não é alcançável"},
      {"wrong CA", hsm_.address(), "operador", "Oper-Senha-1", other.caFile(), MessageId::kNoHsm,
       "login de operador: certificado do HSM/Brivet não confiável, ou falha no TLS com " +
           address + " (a CA confiada é a de " + other.caFile() + ")"},
      {"silent listener", "127.77.0.2", "operador", "Oper-Senha-1", hsm_.caFile(),
       MessageId::kNoHsm, "login de operador: sem resposta de 127.77.0.2:4433 em 10 s"},
      {"not an operator", hsm_.address(), "auditor", "Audi-Senha-1", hsm_.caFile(),
       MessageId::kNoOperator, "as permissões de auditor (0xF) não incluem a de Operador (0x80)"},
  };
  for (const Row& row : rows) {
    base_->WriteDeployment(row.caFile, base_->deployment().directoryCaFile);
    view_.fields[PanelField::kHsmUser] = u"y";
    model_->OnFieldEdited(PanelField::kHsmUser);
    EXPECT_FALSE(Apply(row.host, row.user, row.password)) << row.name;
    ASSERT_EQ(view_.messages.size(), 1u) << row.name;
    EXPECT_EQ(Text(view_.messages[0]), Only(row.message)) << row.name;
    EXPECT_EQ(EncodeUtf8(view_.messages[0].detail), row.cause) << row.name;
    EXPECT_EQ(base_->Settings(), "") << row.name;
    EXPECT_TRUE(model_->hsmChanged()) << row.name;  // no flag changes
    EXPECT_EQ(view_.events.back(), "message Acesso ao HSM/Brivet") << row.name;
  }
  ::close(silent);
  // The operator without the Operator bit left no integration account.
  EXPECT_FALSE(IntegrationExists()) << hsm_.Dump();
}

// The dialog shows nothing for it, but the outcome keeps the cause that
// trovactl prints.
TEST_F(ApplyHsmTest, AnIntegrationAccountWithAnotherPasswordEndsSilently) {
  ASSERT_EQ(hsm_.CreateUser("operador", "Oper-Senha-1", 0x80), 0);
  ASSERT_EQ(hsm_.CreateUser("IntegracaoAD", "Outra-01", 0x4F), 0);
  EXPECT_FALSE(Apply(hsm_.address(), "operador", "Oper-Senha-1"));
  EXPECT_TRUE(view_.messages.empty());
  EXPECT_EQ(base_->Settings(), "");
  EXPECT_FALSE(model_->hsmChanged());
  EXPECT_EQ(view_.events.back(), "wait off");
  EXPECT_FALSE(IntegrationLogsIn());
  EXPECT_EQ(model_->lastOutcome().result, OperationResult::kIntegrationLoginFailed);
  EXPECT_EQ(model_->lastOutcome().detail,
            "a conta IntegracaoAD já existia no HSM/Brivet com uma senha diferente da do arquivo "
            "de implantação");
}

}  // namespace
}  // namespace trova
