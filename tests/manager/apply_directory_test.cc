// Apply AD and the group list against the shared Samba test DC: the check
// with the typed account, the three keys, the list refilled 100 ms after a
// success from the controller just applied, and the failures that write
// nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "common/credential.h"
#include "tests/manager/model_fixture.h"
#include "tests/manager/recording_view.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/net.h"
#include "tests/support/samba.h"

namespace trova {
namespace {

using namespace testkit;

std::string Text(const Message& m) {
  return EncodeUtf8(m.text);
}

class ApplyDirectoryTest : public ModelFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(facts_.ok()) << "no Samba facts at " << SambaFacts::Path();
    OpenModel("/nonexistent/ca.pem", facts_.Get("SAMBA_DC_CA_FILE"));
  }
  bool Apply(const std::string& host, const std::string& user, const std::string& password) {
    return TypeAndApply(kDirectoryApply, host, user, password);
  }
  std::vector<std::u16string> ListedGroups() const {
    return view_.lists.count(PanelList::kGroups) ? view_.lists.at(PanelList::kGroups).items
                                                 : std::vector<std::u16string>{};
  }
  std::u16string SelectedGroup() const {
    const auto& list = view_.lists.at(PanelList::kGroups);
    return list.selected < 0 ? u"" : list.items[list.selected];
  }

  SambaFacts facts_;
};

TEST_F(ApplyDirectoryTest, SuccessWritesTheKeysAndRefillsTheListFromThatController) {
  const std::string user = facts_.Get("SAMBA_DC_USER");
  const std::string password = facts_.Get("SAMBA_DC_USER_PASSWORD");
  const std::u16string watched = WidenText(facts_.Get("SAMBA_DC_GROUP_DN"));
  base_->Write("activedirectory", "group", facts_.Get("SAMBA_DC_GROUP_DN"));
  base_->Write("hsm", "removeusers", "block");
  // What an earlier listing left: it must go when the list is refilled.
  model_->FillGroupList({u"CN=Grupo de Outro DC,DC=outro,DC=local"}, u"");

  // The DC's certificate names it by address and by DNS name: both work.
  for (const std::string host : {"127.0.0.1", "localhost:389"}) {
    ASSERT_TRUE(Apply(host, user, password)) << host;
    EXPECT_TRUE(model_->directoryChanged());
    EXPECT_EQ(base_->Read("activedirectory", "usr"), user);
    EXPECT_EQ(
        UnprotectPassword(base_->Read("activedirectory", "pwd"), base_->deployment().passwordKey),
        password);
    EXPECT_EQ(base_->Read("activedirectory", "host"), host);
    // The timer starts before the message box.
    const auto start = std::find(view_.events.begin(), view_.events.end(), "timer-start 2 100");
    const auto box = std::find(view_.events.begin(), view_.events.end(), "message Aplicar");
    ASSERT_NE(box, view_.events.end());
    EXPECT_LT(start, box);
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(Text(view_.messages[0]), Text(BuildMessage(MessageId::kApplied, kSupportEmail)));

    model_->OnTimer(PanelTimer::kGroupList);
    const auto groups = ListedGroups();
    EXPECT_EQ(std::set<std::u16string>(groups.begin(), groups.end()).size(), groups.size());
    EXPECT_EQ(std::count(groups.begin(), groups.end(), watched), 1);
    EXPECT_EQ(
        std::count(groups.begin(), groups.end(), WidenText(facts_.Get("SAMBA_DC_EMPTY_GROUP_DN"))),
        1);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), u"CN=Grupo de Outro DC,DC=outro,DC=local"),
              0);
    EXPECT_EQ(SelectedGroup(), watched);
    EXPECT_EQ(view_.lists.at(PanelList::kPolicy).selected, 0);
    EXPECT_EQ(view_.messages.size(), 1u);  // the listing said nothing
    model_->FillGroupList({u"CN=Grupo de Outro DC,DC=outro,DC=local"}, u"");
  }
}

// Every failed check shows the one message of a failed check, word for
// word, and says why in the box's details, from what the LDAP and TLS
// layers reported.
TEST_F(ApplyDirectoryTest, FailedChecksWriteNothingAndSayWhy) {
  const std::string user = facts_.Get("SAMBA_DC_USER");
  const std::string password = facts_.Get("SAMBA_DC_USER_PASSWORD");
  const std::string samba = facts_.Get("SAMBA_DC_CA_FILE");
  // A CA the DC's certificate does not chain to: the HSM simulator's.
  SimulatedHsm other;
  ASSERT_TRUE(other.initialized());
  SilentListener silent;
  const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.port());
  const std::string invalid = "nao-existe.invalid";
  // Samba answers 49 with "data 52e" alike for an unknown account and a
  // wrong password: one cause for both, with the DC's own words.
  const std::string refused =
      "conta ou senha recusada (código LDAP 49, invalidCredentials: o Controlador de Domínio dá "
      "o mesmo código para uma conta que não existe e para uma senha errada): ";
  struct Row {
    const char* name;
    std::string host, user, password, caFile;
    std::string cause;  // what the detail starts with
    std::string also;   // and holds further on ("" for nothing more)
  };
  const Row rows[] = {
      {"wrong password", "127.0.0.1", user, "errada", samba, refused, "data 52e"},
      {"unknown account", "127.0.0.1", "ninguem", password, samba, refused, "data 52e"},
      {"wrong CA", "127.0.0.1", user, password, other.caFile(),
       "certificado do DC não confiável: o certificado não foi emitido pela CA de " +
           other.caFile() + " (TLS: ",
       "issuer"},
      {"closed port", "127.0.0.1:1", user, password, samba, "conexão recusada por 127.0.0.1:1", ""},
      {"no DC at that address", "127.0.0.2", user, password, samba,
       "conexão recusada por 127.0.0.2:389", ""},
      {"silent listener", silentAddress, user, password, samba,
       "sem resposta de " + silentAddress + " em 10 s", ""},
      // An empty field reads as 0.0.0.0, which reaches this machine's DC;
      // its certificate names neither that address nor a name of it.
      {"empty address", "", user, password, samba,
       "certificado do DC não confiável: o certificado não é de 0.0.0.0 (TLS: ", "name"},
      {"unknown name", invalid, user, password, samba,
       "o nome " + invalid + " não foi encontrado: ", ""},
  };
  for (const Row& row : rows) {
    base_->WriteDeployment("/nonexistent/ca.pem", row.caFile);
    view_.fields[PanelField::kAdUser] = u"x";
    model_->OnFieldEdited(PanelField::kAdUser);
    EXPECT_FALSE(Apply(row.host, row.user, row.password)) << row.name;
    ASSERT_EQ(view_.messages.size(), 1u) << row.name;
    EXPECT_EQ(EncodeUtf8(view_.messages[0].caption), "Acesso ao Controlador de Domínio");
    EXPECT_EQ(Text(view_.messages[0]),
              Text(BuildMessage(MessageId::kNoDomainController, kSupportEmail)));
    const std::string detail = EncodeUtf8(view_.messages[0].detail);
    EXPECT_EQ(detail.rfind(row.cause, 0), 0u) << row.name << ": " << detail;
    EXPECT_NE(detail.find(row.also, row.cause.size()), std::string::npos)
        << row.name << ": " << detail;
    EXPECT_EQ(detail, model_->lastOutcome().detail) << row.name;
    EXPECT_EQ(base_->Settings(), "") << row.name;
    EXPECT_TRUE(model_->directoryChanged()) << row.name;
    EXPECT_TRUE(view_.EventsStartingWith("timer-start").empty()) << row.name;
  }
  // The silent listener was reached, and heard the StartTLS request only.
  EXPECT_GE(silent.accepted(), 1);
}

// A listing that cannot bind keeps its own message and says why in its
// details, as the check does.
TEST_F(ApplyDirectoryTest, AFailedListingSaysWhy) {
  // The list binds with the stored account.
  base_->Write("activedirectory", "host", "127.0.0.1");
  base_->Write("activedirectory", "usr", facts_.Get("SAMBA_DC_USER"));
  base_->Write("activedirectory", "pwd",
               ProtectPassword("errada", base_->deployment().passwordKey));
  model_ = std::make_unique<PanelModel>(view_, services_);
  model_->Initialize();
  view_.messages.clear();
  model_->OnTimer(PanelTimer::kGroupList);
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_EQ(Text(view_.messages[0]).rfind("Nao foi possivel listar os Grupos do AD.", 0), 0u);
  EXPECT_EQ(
      EncodeUtf8(view_.messages[0].detail).rfind("conta ou senha recusada (código LDAP 49", 0), 0u)
      << EncodeUtf8(view_.messages[0].detail);
}

TEST_F(ApplyDirectoryTest, AFailedWriteAfterTheCheckClearsTheFlag) {
  std::filesystem::create_directory(base_->settingsPath());
  view_.fields[PanelField::kAdUser] = u"x";
  model_->OnFieldEdited(PanelField::kAdUser);
  EXPECT_FALSE(
      Apply("127.0.0.1", facts_.Get("SAMBA_DC_USER"), facts_.Get("SAMBA_DC_USER_PASSWORD")));
  EXPECT_FALSE(model_->directoryChanged());
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_EQ(Text(view_.messages[0]), Text(BuildMessage(MessageId::kNotApplied, kSupportEmail)));
  EXPECT_FALSE(model_->lastWriteFailure().ok());
  EXPECT_TRUE(view_.EventsStartingWith("timer-start").empty());
}

}  // namespace
}  // namespace trova
