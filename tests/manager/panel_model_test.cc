// The dialog's model with a recording view and a real settings file in a
// private base folder; the service manager is a fake here (the systemd one
// has its own tests). The group-list tick runs against a closed loopback
// port, where the listing fails at once and the rest of the tick still runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/credential.h"
#include "manager/core/address.h"
#include "manager/core/messages.h"
#include "tests/manager/recording_view.h"
#include "tests/support/files.h"

namespace trova {
namespace {

using namespace testkit;

// Passes the directory's address rule, which allows a port, so ApplyDirectory gets through its own
// refusals and fails at the connection instead.
constexpr char16_t kClosedDirectory[] = u"127.0.0.1:1";

// The caption before the model adds to it: " v1.0" when the options carry a version, then the
// suffix for the service state, as in "... v1.0  -  Serviço Parado".
const std::string kTitle = "Gerenciador da Integração HSM/Brivet e Active Directory (AD)";

// UTF-8, so that a message can be compared with a plain literal and printed readably when a check
// fails.
std::string Text(const Message& m) {
  return EncodeUtf8(m.text);
}

// Members are built in the order they are declared. The base folder, the view and the fake service
// manager must stay above the model, because it is constructed with the last two and reads its
// settings from the first.
class PanelModelTest : public ::testing::Test {
 protected:
  PanelBase base_;
  RecordingView view_;
  FakeServiceManager services_;
  // The options are hasVersion, major and minor, so this model shows " v1.0". A model built
  // without options shows the bare caption.
  PanelModel model_{view_, services_, PanelOptions{true, 1, 0}};

  // The toolkit's change signals, as the dialog will wire them.
  void WireChangeEvents() {
    // Hooks the view's own writes to the model's edit handler. Tests that leave this out see no
    // change events when the model fills a field.
    view_.onFieldChanged = [this](PanelField f) { model_.OnFieldEdited(f); };
    view_.onSelectionChanged = [this](PanelList l) {
      // The group list's selection is dropped here: choosing a group marks nothing until
      // ApplyGroup has stored it.
      if (l == PanelList::kPolicy) model_.OnPolicySelectionChanged();
    };
  }
  // The user types a field (a change event follows, as in the toolkit).
  void Type(PanelField field, const std::u16string& text) {
    // The text goes in before the event, so a handler that looks at the field finds the new value.
    // Tests that assign to view_.fields directly raise no event and set no flag.
    view_.fields[field] = text;
    model_.OnFieldEdited(field);
  }
  // Covers the three flags at once, so a test that expects no mark also notices one set on the
  // wrong area.
  bool AnyFlag() const {
    return model_.directoryChanged() || model_.hsmChanged() || model_.groupChanged();
  }
};

TEST(PanelMessagesTest, EveryMessageHasItsRowAndFillsItsPlaceholders) {
  // The loop walks the ids as consecutive integers and stops at kUnsafeCaFile. An id numbered
  // after that one is not visited until the bound is moved.
  for (int id = 0; id <= static_cast<int>(MessageId::kUnsafeCaFile); ++id) {
    const auto m = static_cast<MessageId>(id);
    EXPECT_FALSE(MessageName(m).empty()) << id;
    const Message built = BuildMessage(m, "x%s@y", 0x1f);
    EXPECT_FALSE(built.caption.empty()) << id;
    // "%s" became the address (whose own "%s" stays as it is) and "%x" the code.
    EXPECT_EQ(Text(built).find("%x"), std::string::npos) << id;
  }
  // The loop above proves just that names are not empty; these two are pinned to their spelling.
  EXPECT_EQ(MessageName(MessageId::kCloseWithChanges), "close-with-changes");
  EXPECT_EQ(MessageName(MessageId::kBadAddress), "bad-address");

  struct Row {
    MessageId id;
    MessageIcon icon;
    std::string caption;
    std::string text;
  };
  // A std::string, because the rows join it to literals with +, and two character arrays cannot be
  // added.
  const std::string support = std::string(kSupportEmail);
  // The rows are compared byte for byte, trailing blank lines included, so an edit to one of these
  // messages needs the same edit here. The error code appears in hexadecimal without a prefix:
  // 0x1f gives "[1f]".
  const Row rows[] = {
      {MessageId::kNoGroup, MessageIcon::kError, "Atenção",
       "Nenhum Grupo do AD foi selecionado.\n\nVocê deve selecionar um Grupo para Aplicar as "
       "alteraões.\n\nEm caso de atendimento de Suporte envie um e-mail para " +
           support + ".\n\n"},
      {MessageId::kStartRefused, MessageIcon::kError, "Erro",
       "Não possível iniciar o Serviço de Integração.\n\nCódigo [1f]."},
      {MessageId::kStopRefused, MessageIcon::kError, "Erro",
       "Não possível parar o Serviço de Integração.\n\nCódigo [1f]."},
      {MessageId::kApplied, MessageIcon::kInformation, "Aplicar",
       "As alterações foram aplicadas com sucesso.\n\nO Serviço de Integração deve ser "
       "reinicializado para que as alterações tenham efeito.\n\n"},
      {MessageId::kMissingCaFile, MessageIcon::kError, "Atenção",
       "O arquivo com o certificado da Autoridade Certificadora (CA) não existe ou não pode ser "
       "lido:\n\n/etc/trovasync/hsm-ca.pem\n\nCopie o certificado da CA para esse arquivo ou "
       "indique outro arquivo com \"trovactl set-ca\".\n\n"},
      {MessageId::kUnsafeCaFile, MessageIcon::kError, "Atenção",
       "O arquivo com o certificado da Autoridade Certificadora (CA) não é seguro:\n\n"
       "/etc/trovasync/hsm-ca.pem\n\nMotivo: outros usuários podem alterar /etc/trovasync "
       "(permissão 0777).\n\nSomente o root pode alterar esse arquivo e as pastas acima dele. "
       "Indique o certificado com \"trovactl set-ca\", que o copia para uma pasta protegida.\n\n"},
      {MessageId::kAdPasswordTooLong, MessageIcon::kError, "Atenção",
       "Não foi possível aplicar as alterações.\n\nA senha do usuário deverá ter no máximo 31 "
       "caracteres.\n\nEm caso de atendimento de Suporte envie um e-mail para " +
           support + ".\n\n"},
  };
  for (const Row& row : rows) {
    // The same five arguments go to each row, and a text takes those it has a place for:
    // kStartRefused shows the code, kMissingCaFile the path, kUnsafeCaFile the path and the
    // reason, and kApplied none of them.
    const Message m = BuildMessage(row.id, kSupportEmail, 0x1f, "/etc/trovasync/hsm-ca.pem",
                                   "outros usuários podem alterar /etc/trovasync (permissão 0777)");
    EXPECT_EQ(m.icon, row.icon) << MessageName(row.id);
    EXPECT_EQ(EncodeUtf8(m.caption), row.caption);
    EXPECT_EQ(Text(m), row.text);
  }
  // Here just the buttons and the icon are checked; the wording is compared in
  // FlagsDecideWhetherFecharAsks.
  const Message question = BuildMessage(MessageId::kCloseWithChanges, kSupportEmail);
  EXPECT_EQ(question.buttons, MessageButtons::kYesNo);
  EXPECT_EQ(question.icon, MessageIcon::kQuestion);
}

TEST(PanelAddressTest, AcceptedAndRefused) {
  struct Row {
    std::u16string text;
    bool directory;
    bool hsm;
  };
  const Row rows[] = {
      {u"10.0.0.5", true, true},
      {u"255.255.255.255", true, true},
      {u"dc1.test.local", true, true},
      {u"localhost", true, true},
      {u"dc-01", true, true},
      {u"127.0.0.1:636", true, false},
      {u"dc1.test.local:389", true, false},
      {u"[::1]", true, false},
      {u"[fe80::1]:636", true, false},
      {u"10.0.0.256", false, false},
      {u"1.2.3", false, false},
      {u"", false, false},
      {u"host name", false, false},
      {u"a_b.local", false, false},
      {u"-dc.local", false, false},
      {u"dc..local", false, false},
      {u"ldap://dc1", false, false},
      {u"dc1:0", false, false},
      {u"dc1:65536", false, false},
      {u"dc1:", false, false},
      {u"[::1", false, false},
      {u"[]", false, false},
      {u"[xyz::1]", false, false},
      {u"servidor\u00e9", false, false},
      {std::u16string(64, u'a') + u".local", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsDirectoryAddress(row.text), row.directory) << EncodeUtf8(row.text);
    EXPECT_EQ(IsHsmAddress(row.text), row.hsm) << EncodeUtf8(row.text);
  }
  // 60 + 1 + 60 + 1 + 10 = 132 characters. No label is over 63, so what the HSM rule refuses here
  // is the total length.
  EXPECT_FALSE(IsHsmAddress(std::u16string(60, u'a') + u"." + std::u16string(60, u'b') + u"." +
                            std::u16string(10, u'c')));
}

TEST_F(PanelModelTest, OpeningRunsItsStepsInOrderAndSetsNoFlag) {
  base_.Write("hsm", "host", "10.1.1.1");
  base_.Write("hsm", "usr", "operador");
  // Stored in protected form under the deployment's key. The plain text expected in the field
  // below proves that loading reverses it with the same key.
  base_.Write("hsm", "pwd", ProtectPassword("senha-hsm", base_.deployment().passwordKey));
  base_.Write("activedirectory", "host", "dc1.test.local");
  base_.Write("activedirectory", "usr", "alice");
  base_.Write("activedirectory", "pwd",
              ProtectPassword("senha-ad", base_.deployment().passwordKey));
  WireChangeEvents();  // loading writes the fields: their change events must mark nothing
  // Set before Initialize, which queries the service as part of opening; the title, label and
  // button in the expected events come from that query.
  services_.state = ServiceState::kStopped;
  model_.Initialize();

  EXPECT_FALSE(AnyFlag());
  EXPECT_EQ(EncodeUtf8(model_.baseTitle()), kTitle + " v1.0");
  // The title first appears without a state, and the service query adds one later. Timer 2 is the
  // group list's (500 ms) and timer 1 the status timer (100 ms). No "wait" event is among them: a
  // directory address is stored, but contacting it is left to the group-list tick.
  const std::vector<std::string> expected = {
      "title " + kTitle + " v1.0", "fill policy 3",
      "timer-start 2 500",         "title " + kTitle + " v1.0  -  Serviço Parado",
      "label Servico Parado.",     "button Iniciar o Serviço on",
      "timer-start 1 100",
  };
  EXPECT_EQ(view_.events, expected);
  EXPECT_EQ(view_.fields[PanelField::kHsmHost], u"10.1.1.1");
  EXPECT_EQ(view_.fields[PanelField::kHsmUser], u"operador");
  EXPECT_EQ(view_.fields[PanelField::kHsmPassword], u"senha-hsm");
  EXPECT_EQ(view_.fields[PanelField::kAdHost], u"dc1.test.local");
  EXPECT_EQ(view_.fields[PanelField::kAdUser], u"alice");
  EXPECT_EQ(view_.fields[PanelField::kAdPassword], u"senha-ad");
  EXPECT_EQ(view_.lists[PanelList::kPolicy].items, PanelModel::PolicyTexts());
  // Opening fills the policy list but selects nothing in it; the stored policy is selected by the
  // group-list tick.
  EXPECT_EQ(view_.lists[PanelList::kPolicy].selected, -1);
}

TEST_F(PanelModelTest, OpeningWithoutVersionShowsTheCaptionAlone) {
  // A second model on the fixture's view. The fixture's own model is not initialized in this test,
  // so what the view records comes from this one.
  PanelModel plain(view_, services_);
  services_.reachable = false;  // and a failed query shows nothing
  plain.Initialize();
  EXPECT_EQ(EncodeUtf8(view_.title), kTitle);
  EXPECT_TRUE(view_.EventsStartingWith("label").empty());
  EXPECT_TRUE(view_.EventsStartingWith("button").empty());
}

TEST_F(PanelModelTest, NoStoredDirectoryLeavesBothListsAlone) {
  model_.Initialize();
  // Ticks are delivered by calling OnTimer, so the test neither waits nor depends on the clock.
  model_.OnTimer(PanelTimer::kGroupList);
  // An empty address field reads as 0.0.0.0: nothing is listed or selected.
  EXPECT_TRUE(view_.lists[PanelList::kGroups].items.empty());
  // Without an address the tick ends before it reaches the policy. With an address stored, even a
  // failed listing goes on to select one, as the next test shows.
  EXPECT_EQ(view_.lists[PanelList::kPolicy].selected, -1);
  EXPECT_TRUE(view_.messages.empty());
  // The wait display is switched on before the address is looked at, and must be switched off
  // again on this early way out too.
  EXPECT_EQ(view_.EventsStartingWith("wait"), (std::vector<std::string>{"wait on", "wait off"}));
}

TEST_F(PanelModelTest, StoredPolicySelectsItsIndexByteExactly) {
  struct Row {
    // Without a value the [hsm] section is not written at all, which differs from the "" row,
    // where the key is present and empty.
    std::optional<std::string> stored;
    int index;
  };
  // The settings reader drops blanks around a value (as the INI functions
  // always did), so " yes" in the file reads as "yes"; letter case is kept.
  const Row rows[] = {{"yes", 2},   {"block", 0}, {"no", 1}, {"YES", 1},     {"Yes", 1},
                      {"Block", 1}, {" yes", 2},  {"", 1},   {"remover", 1}, {std::nullopt, 1}};
  for (const Row& row : rows) {
    // Built anew for each row, so neither the selection nor the message count can be left over
    // from the row before. The base folder again comes before the model that reads it.
    PanelBase base;
    RecordingView view;
    FakeServiceManager services;
    PanelModel model(view, services);
    // Written as raw bytes: the managers themselves refuse to store a value
    // with blanks around it, but someone's editor may have left one.
    std::string settings = "[activedirectory]\r\nhost=127.0.0.1:1\r\n";
    if (row.stored) settings += "[hsm]\r\nremoveusers=" + *row.stored + "\r\n";
    testkit::WriteBytes(base.settingsPath(), settings);
    model.Initialize();
    model.OnTimer(PanelTimer::kGroupList);
    // Exactly "block" gives 0 and "yes" gives 2. Whatever else is stored, or nothing, gives 1, the
    // entry that does nothing and keeps the user's access, so a misspelt value does not turn into
    // a block or a removal.
    EXPECT_EQ(view.lists[PanelList::kPolicy].selected, row.index)
        << (row.stored ? "\"" + *row.stored + "\"" : "missing");
    // The listing failed with its own message; setting the policy is no change.
    ASSERT_EQ(view.messages.size(), 1u);
    // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
    // text begins with the sentence.
    EXPECT_EQ(
        EncodeUtf8(view.messages[0].text).rfind("Nao foi possivel listar os Grupos do AD.", 0), 0u);
    EXPECT_FALSE(model.hsmChanged());
  }
  // The mapping itself is byte-exact.
  const std::pair<const char*, int> exact[] = {{"yes", 2},  {"block", 0}, {"no", 1},    {" yes", 1},
                                               {"yes ", 1}, {"YES", 1},   {"BLOCK", 1}, {"", 1}};
  // " yes" gives 1 here but 2 in the rows above, because there the settings reader has already
  // dropped the blank. PolicyIndexFor itself trims nothing.
  for (const auto& [stored, index] : exact)
    EXPECT_EQ(PanelModel::PolicyIndexFor(stored), index) << stored;
  // Value and index must be inverses of each other. Otherwise a policy applied in one session
  // would come back as another one in the next.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PanelModel::PolicyIndexFor(PanelModel::PolicyValue(i)), i);
  }
  // -1 is what the list reports when nothing is selected, and 3 is the first index past the end.
  // Both give an empty value.
  EXPECT_TRUE(PanelModel::PolicyValue(-1).empty());
  EXPECT_TRUE(PanelModel::PolicyValue(3).empty());
}

TEST_F(PanelModelTest, StoredGroupSelectsTheFirstEntryItPrefixesIgnoringCase) {
  // Given out of order on purpose: FillGroupList sorts without regard to case before it looks for
  // the stored name, and "first entry" means first in the sorted list.
  const std::vector<std::u16string> groups = {u"CN=Vendas,DC=x", u"cn=hsm users 2,DC=x",
                                              u"CN=HSM Users,DC=x", u"CN=Admins,DC=x"};
  struct Row {
    std::u16string stored;
    std::u16string selected;  // empty: no selection
  };
  // The stored text has to be the beginning of an entry. "CN=HSM Users," with its comma passes
  // over "cn=hsm users 2" and finds the shorter name. An empty text would be the beginning of any
  // entry, so it is treated as no group and selects nothing.
  const Row rows[] = {
      {u"CN=HSM Users,DC=x", u"CN=HSM Users,DC=x"},
      // Both begin so; the list's order puts "cn=hsm users 2" (blank before comma) first.
      {u"cn=hsm users", u"cn=hsm users 2,DC=x"},
      {u"CN=HSM Users,", u"CN=HSM Users,DC=x"},
      {u"CN=HSM USERS 2", u"cn=hsm users 2,DC=x"},
      {u"cn=admins,dc=X", u"CN=Admins,DC=x"},
      {u"CN=Outro", u""},
      {u"", u""},
  };
  for (const Row& row : rows) {
    // Drops the previous row's selection, so that a row expecting none cannot pass or fail on an
    // old index.
    view_.lists.clear();
    model_.FillGroupList(groups, row.stored);
    const auto& list = view_.lists[PanelList::kGroups];
    ASSERT_EQ(list.items, (std::vector<std::u16string>{u"CN=Admins,DC=x", u"cn=hsm users 2,DC=x",
                                                       u"CN=HSM Users,DC=x", u"CN=Vendas,DC=x"}));
    // Compares the selected text instead of its index, with -1 read as the empty text, so the rows
    // do not depend on positions in the sorted list.
    EXPECT_EQ(list.selected < 0 ? u"" : list.items[list.selected], row.selected)
        << EncodeUtf8(row.stored);
  }
}

TEST_F(PanelModelTest, FlagsDecideWhetherFecharAsks) {
  struct Row {
    const char* name;
    std::optional<PanelField> typed;  // none: the policy list, or nothing
    bool policy;
    bool asks;
  };
  // The user, password and policy rows raise a flag. The two addresses and the hidden group field
  // do not, so editing one of those alone lets the dialog close without a question.
  const Row rows[] = {
      {"nothing", std::nullopt, false, false},
      {"AD user", PanelField::kAdUser, false, true},
      {"AD password", PanelField::kAdPassword, false, true},
      {"HSM user", PanelField::kHsmUser, false, true},
      {"HSM password", PanelField::kHsmPassword, false, true},
      {"policy", std::nullopt, true, true},
      {"AD address", PanelField::kAdHost, false, false},
      {"HSM address", PanelField::kHsmHost, false, false},
      {"hidden group", PanelField::kStoredGroup, false, false},
  };
  for (const Row& row : rows) {
    // Both answers are also tried on the rows that do not ask. There the queued answer stays
    // unused and the dialog closes either way.
    for (MessageAnswer answer : {MessageAnswer::kNo, MessageAnswer::kYes}) {
      RecordingView view;
      FakeServiceManager services;
      PanelModel model(view, services);
      model.Initialize();
      if (row.typed) model.OnFieldEdited(*row.typed);
      if (row.policy) model.OnPolicySelectionChanged();
      view.answers = {answer};
      const bool closed = model.OnCloseButton();
      ASSERT_EQ(view.messages.size(), row.asks ? 1u : 0u) << row.name;
      if (row.asks) {
        EXPECT_EQ(Text(view.messages[0]),
                  "Algumas configurações foram alteradas.\n\nO Serviço de Integração deve ser "
                  "reinicializado para que as alterações tenham efeito.\n\nDeseja fechar o "
                  "Gerenciador assim mesmo?");
      }
      // For "AD user" answered No, closed is false and the dialog stays. For "AD address" no box
      // appears, so closed is true even with No waiting in the queue.
      EXPECT_EQ(closed, !row.asks || answer == MessageAnswer::kYes) << row.name;
      // An empty optional means the view was not told to end at all, which is different from
      // ending with false, the cancelled result.
      EXPECT_EQ(view.ended, closed ? std::optional<bool>(true) : std::nullopt) << row.name;
    }
  }
}

TEST_F(PanelModelTest, OtherWaysToCloseNeverAsk) {
  model_.Initialize();
  // Raises a flag first. Without it the absence of a question would prove nothing, since a clean
  // dialog closes silently anyway.
  Type(PanelField::kAdUser, u"x");
  model_.OnEnterKey();
  EXPECT_EQ(view_.ended, std::optional<bool>(true));
  model_.OnEscapeKey();
  EXPECT_EQ(view_.ended, std::optional<bool>(false));
  // Escape has left false here, the same value the next call must produce. Without the reset a
  // system close that did nothing would pass.
  view_.ended.reset();
  model_.OnSystemClose();
  EXPECT_EQ(view_.ended, std::optional<bool>(false));
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(PanelModelTest, ShowPasswordAlternatesPlainAndTheSavedMask) {
  // One field gets a mask of its own. When its row hides the password again, '*' has to come back,
  // which shows that the model restores what the field had and not a fixed character.
  view_.masks[PanelField::kHsmPassword] = u'*';
  model_.Initialize();
  struct Row {
    PanelCheck check;
    PanelField field;
    bool ticked;
    char16_t mask;
  };
  const Row rows[] = {
      {PanelCheck::kShowAdPassword, PanelField::kAdPassword, true, 0},
      {PanelCheck::kShowAdPassword, PanelField::kAdPassword, false, kDefaultMask},
      {PanelCheck::kShowHsmPassword, PanelField::kHsmPassword, true, 0},
      {PanelCheck::kShowHsmPassword, PanelField::kHsmPassword, false, u'*'},
      {PanelCheck::kShowHsmPassword, PanelField::kHsmPassword, true, 0},
  };
  // The rows share one model and run in sequence, so the HSM field is shown, hidden and shown
  // again. A mask lost on the first round would turn up in the later rows.
  for (const Row& row : rows) {
    // The box's state is set before the click is reported, because the model reads the new state
    // to decide between mask 0 (plain text) and the saved one.
    view_.checks[row.check] = row.ticked;
    model_.OnShowPasswordClicked(row.check);
    EXPECT_EQ(view_.masks[row.field], row.mask);
  }
  EXPECT_EQ(view_.masks[PanelField::kAdPassword], kDefaultMask);  // the other one untouched
  EXPECT_FALSE(AnyFlag());
}

TEST_F(PanelModelTest, StatusShowsEachStateAndNothingWhenUnknown) {
  struct Row {
    bool reachable;
    ServiceState state;
    std::string suffix, label, button;
    bool enabled;
  };
  const Row rows[] = {
      {true, ServiceState::kStopped, "  -  Serviço Parado", "Servico Parado.", "Iniciar o Serviço",
       true},
      {true, ServiceState::kRunning, "  -  Serviço em Execução", "Servico em Execução.",
       "Parar o Serviço", true},
      {true, ServiceState::kUndefined, "  -  Serviço em estado indefinido",
       "Servico em estado indefinido. Aguarde...", "Serviço Indefinido...", false},
  };
  model_.Initialize();
  for (const Row& row : rows) {
    services_.state = row.state;
    view_.events.clear();
    model_.OnTimer(PanelTimer::kStatus);
    // The tick stops its timer, queries, and starts it again at 2000 ms. The first 100 ms period
    // is thereby replaced, and the next one counts from the end of the query, so a slow query does
    // not make ticks pile up.
    const std::vector<std::string> expected = {
        "timer-stop 1", "title " + kTitle + " v1.0" + row.suffix, "label " + row.label,
        "button " + row.button + (row.enabled ? " on" : " off"), "timer-start 1 2000"};
    EXPECT_EQ(view_.events, expected);
  }
  // Not installed or no bus: nothing on screen changes, the timer goes on.
  services_.reachable = false;
  view_.events.clear();
  model_.OnTimer(PanelTimer::kStatus);
  EXPECT_EQ(view_.events, (std::vector<std::string>{"timer-stop 1", "timer-start 1 2000"}));
  // With no state to act on, a press requests neither a start nor a stop. The button keeps its
  // caption as well, unlike a press in the undefined state, which disables it.
  EXPECT_EQ(model_.OnServiceButton(), ServiceAction::kNothing);
  EXPECT_EQ(services_.starts + services_.stops, 0);
  // The events were last cleared before the tick, so this covers both the tick and the press.
  EXPECT_TRUE(view_.EventsStartingWith("button").empty());
}

TEST_F(PanelModelTest, StartClearsTheFlagsAndStopDoesNot) {
  model_.Initialize();
  struct Row {
    ServiceState state;
    int error;
    ServiceAction action;
    bool flagsAfter;
    std::string message;
  };
  const Row rows[] = {
      {ServiceState::kRunning, 0, ServiceAction::kStopRequested, true, ""},
      {ServiceState::kRunning, 5, ServiceAction::kRefused, true,
       "Não possível parar o Serviço de Integração.\n\nCódigo [5]."},
      {ServiceState::kStopped, 0x2a, ServiceAction::kRefused, true,
       "Não possível iniciar o Serviço de Integração.\n\nCódigo [2a]."},
      {ServiceState::kUndefined, 0, ServiceAction::kNothing, true, ""},
      {ServiceState::kStopped, 0, ServiceAction::kStartRequested, false, ""},
  };
  for (const Row& row : rows) {
    // Typed again for each row, so a flag is up before each press and flagsAfter tells whether
    // this press cleared it. Only the accepted start, the last row, does.
    Type(PanelField::kHsmUser, u"outro");
    services_.state = row.state;
    // Both errors are set; the state decides which one is used. The code is shown in hexadecimal,
    // 0x2a as "2a".
    services_.startError = services_.stopError = row.error;
    view_.messages.clear();
    view_.events.clear();
    // The caption set by a press has a blank before the dots, "Serviço Indefinido ...", while the
    // status tick writes "Serviço Indefinido..." without it. They are two texts, and tests rely on
    // the difference.
    EXPECT_EQ(model_.OnServiceButton(), row.action);
    EXPECT_EQ(AnyFlag(), row.flagsAfter);
    EXPECT_EQ(view_.messages.empty() ? "" : Text(view_.messages[0]), row.message);
    // The button waits, disabled, for the next status query.
    EXPECT_EQ(view_.EventsStartingWith("button"),
              (std::vector<std::string>{"button Serviço Indefinido ... off"}));
    // The wait display ends after a refusal and after a press with nothing to do, as it does after
    // success.
    EXPECT_EQ(view_.events.back(), "wait off");
  }
  // Refused requests count too: two rows are stopped and two are running, one of each pair with an
  // error. The undefined row reaches the service manager with neither.
  EXPECT_EQ(services_.starts, 2);
  EXPECT_EQ(services_.stops, 2);
}

TEST_F(PanelModelTest, RequestedChangeActsOnlyFromTheGivenState) {
  model_.Initialize();
  services_.state = ServiceState::kRunning;
  // The argument is the state the caller believes the service is in, not the one it wants.
  // Believing "stopped" while it runs must not stop it; believing "running" does request the stop
  // below.
  EXPECT_EQ(model_.RequestServiceChange(ServiceState::kStopped), ServiceAction::kNothing);
  EXPECT_EQ(services_.stops, 0);
  EXPECT_EQ(model_.RequestServiceChange(ServiceState::kRunning), ServiceAction::kStopRequested);
  EXPECT_EQ(services_.stops, 1);
}

class ApplyGroupTest : public PanelModelTest {
 protected:
  void SetUp() override {
    model_.Initialize();
    // Old values, written after Initialize, so a test can tell a key that was overwritten from one
    // left alone.
    base_.Write("hsm", "removeusers", "no");
    base_.Write("activedirectory", "group", "CN=Antigo,DC=x");
  }
  // Puts the lists in the state a user would leave them in. policy -1 means none chosen. A group
  // goes in through FillGroupList, which selects it because the stored name equals the entry; an
  // empty group just takes the selection away. Nothing here raises a change event.
  void Choose(int policy, std::u16string group) {
    if (!group.empty()) model_.FillGroupList({group, u"CN=Zeta,DC=x"}, group);
    view_.lists[PanelList::kPolicy].selected = policy;
    if (group.empty()) view_.lists[PanelList::kGroups].selected = -1;
  }
};

TEST_F(ApplyGroupTest, EachPolicyIsWrittenWithTheGroup) {
  // Indexed by the position in the policy list, so the order must match PolicyValue: 0 block, 1
  // no, 2 yes.
  const char* stored[] = {"block", "no", "yes"};
  for (int index = 0; index < 3; ++index) {
    view_.messages.clear();
    Choose(index, u"CN=HSM Users,OU=Sync Test,DC=test,DC=local");
    EXPECT_TRUE(model_.ApplyGroup());
    EXPECT_EQ(base_.Read("hsm", "removeusers"), stored[index]);
    EXPECT_EQ(base_.Read("activedirectory", "group"), "CN=HSM Users,OU=Sync Test,DC=test,DC=local");
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(EncodeUtf8(view_.messages[0].caption), "Aplicar");
    EXPECT_TRUE(model_.groupChanged());
  }
  // A group name with Latin-1 letters is stored narrowed (one byte each).
  Choose(0, u"CN=Produ\u00e7\u00e3o,DC=x");
  EXPECT_TRUE(model_.ApplyGroup());
  // A hex escape runs on for as long as hex digits follow. \xe3 ends here because 'o' is not one;
  // a letter from a to f in that place would need the literal split in two.
  EXPECT_EQ(base_.Read("activedirectory", "group"), "CN=Produ\xe7\xe3o,DC=x");
}

TEST_F(ApplyGroupTest, NoPolicyWritesNothing) {
  Choose(-1, u"CN=HSM Users,DC=x");
  // The whole file is compared, not two keys, so a stray write elsewhere would show as well.
  const std::string before = base_.Settings();
  EXPECT_FALSE(model_.ApplyGroup());
  EXPECT_EQ(base_.Settings(), before);
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_EQ(Text(view_.messages[0]), Text(BuildMessage(MessageId::kNotApplied, kSupportEmail)));
  EXPECT_FALSE(model_.groupChanged());
}

TEST_F(ApplyGroupTest, NoGroupWritesThePolicyAndKeepsTheFlag) {
  // The pass with the flag down must come first: the second pass raises it with a successful
  // ApplyGroup, and nothing in this test lowers it again.
  for (bool flagBefore : {false, true}) {
    if (flagBefore) {
      Choose(0, u"CN=HSM Users,DC=x");
      ASSERT_TRUE(model_.ApplyGroup());
    }

    view_.messages.clear();
    // "yes" differs from the value stored before either pass ("no", then "block"), so reading it
    // back proves that this call wrote it.
    Choose(2, u"");
    EXPECT_FALSE(model_.ApplyGroup());
    // The policy is stored before the group is checked, so a refusal for a missing group still
    // leaves the new policy in the file.
    EXPECT_EQ(base_.Read("hsm", "removeusers"), "yes");
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(Text(view_.messages[0]), Text(BuildMessage(MessageId::kNoGroup, kSupportEmail)));
    EXPECT_EQ(model_.groupChanged(), flagBefore);
  }
}

// The settings file keeps 255 bytes of a value: a longer name would be read
// back as another group's, so it is refused with nothing written.
TEST_F(ApplyGroupTest, TooLongGroupWritesNothing) {
  // 3 + 252 = 255 characters, one byte each once narrowed. With the "x" added below it is 256, one
  // too many.
  const std::u16string longest = u"CN=" + std::u16string(252, u'g');
  Choose(0, longest + u"x");
  const std::string before = base_.Settings();
  EXPECT_FALSE(model_.ApplyGroup());
  EXPECT_EQ(base_.Settings(), before);
  EXPECT_EQ(Text(view_.messages.at(0)), Text(BuildMessage(MessageId::kNotApplied, kSupportEmail)));
  EXPECT_FALSE(model_.lastWriteFailure().ok());
  // The box shows the general "not applied" message; the cause is kept in lastWriteFailure for
  // whoever needs the detail.
  EXPECT_NE(model_.lastWriteFailure().Reason().find("no máximo 255"), std::string::npos)
      << model_.lastWriteFailure().Reason();
  // 255 bytes fit, and come back whole.
  Choose(0, longest);
  EXPECT_TRUE(model_.ApplyGroup());
  EXPECT_EQ(base_.Read("activedirectory", "group"), NarrowText(longest));
}

TEST_F(ApplyGroupTest, FailedWriteClearsTheFlagAndSaysWhy) {
  Choose(1, u"CN=HSM Users,DC=x");
  // A successful apply first: it raises the flag whose clearing is checked below and puts the
  // settings file in place.
  ASSERT_TRUE(model_.ApplyGroup());
  // A folder where the settings file should be: every write fails.
  std::filesystem::remove(base_.settingsPath());
  std::filesystem::create_directory(base_.settingsPath());
  view_.messages.clear();
  EXPECT_FALSE(model_.ApplyGroup());
  // A failed write lowers the flag even though an earlier apply had raised it. A missing group, in
  // the test above, leaves it as it was.
  EXPECT_FALSE(model_.groupChanged());
  EXPECT_EQ(Text(view_.messages.at(0)), Text(BuildMessage(MessageId::kNotApplied, kSupportEmail)));
  EXPECT_FALSE(model_.lastWriteFailure().ok());
  EXPECT_FALSE(model_.lastWriteFailure().ToString().empty());
}

TEST_F(PanelModelTest, ApplyRefusesWhatCannotBeStoredBeforeAnyContact) {
  model_.Initialize();
  struct Row {
    const char* name;
    PanelField hostField;
    std::u16string host;
    PanelField passwordField;
    std::u16string password;
    MessageId expected;
    bool hsm;
  };
  // Each row breaks one rule: a password one over the directory's 31, an address with a blank, an
  // octet above 255, 17 characters for the HSM, and a port, which the HSM's address rule does not
  // take.
  const Row rows[] = {
      {"AD password of 32", PanelField::kAdHost, u"127.0.0.1", PanelField::kAdPassword,
       std::u16string(32, u'p'), MessageId::kAdPasswordTooLong, false},
      {"AD bad address", PanelField::kAdHost, u"dc 1", PanelField::kAdPassword, u"x",
       MessageId::kBadDirectoryAddress, false},
      {"AD bad IPv4", PanelField::kAdHost, u"10.0.0.300", PanelField::kAdPassword, u"x",
       MessageId::kBadDirectoryAddress, false},
      {"HSM password of 17", PanelField::kHsmHost, u"127.0.0.1", PanelField::kHsmPassword,
       std::u16string(17, u'p'), MessageId::kHsmPasswordTooLong, true},
      {"HSM with a port", PanelField::kHsmHost, u"127.0.0.1:4433", PanelField::kHsmPassword, u"x",
       MessageId::kBadAddress, true},
  };
  for (const Row& row : rows) {
    // The user name goes in through Type to raise the area's flag, while host and password are set
    // without an event. The check at the end of the loop then shows that a refusal leaves the flag
    // up.
    Type(row.hsm ? PanelField::kHsmUser : PanelField::kAdUser, u"alguem");
    view_.fields[row.hostField] = row.host;
    view_.fields[row.passwordField] = row.password;
    view_.messages.clear();
    view_.events.clear();
    EXPECT_FALSE(row.hsm ? model_.ApplyHsm() : model_.ApplyDirectory()) << row.name;
    ASSERT_EQ(view_.messages.size(), 1u) << row.name;
    EXPECT_EQ(Text(view_.messages[0]), Text(BuildMessage(row.expected, kSupportEmail))) << row.name;
    EXPECT_TRUE(view_.EventsStartingWith("wait").empty()) << row.name;  // nothing was contacted
    EXPECT_EQ(base_.Settings(), "") << row.name;
    EXPECT_TRUE(row.hsm ? model_.hsmChanged() : model_.directoryChanged())
        << row.name;  // unchanged
  }
  // 31 bytes pass the rule (and then fail at the closed port).
  view_.fields[PanelField::kAdHost] = kClosedDirectory;
  view_.fields[PanelField::kAdPassword] = std::u16string(31, u'p');
  view_.messages.clear();
  EXPECT_FALSE(model_.ApplyDirectory());
  EXPECT_EQ(Text(view_.messages.at(0)),
            Text(BuildMessage(MessageId::kNoDomainController, kSupportEmail)));
}

TEST_F(PanelModelTest, ApplyRefusesAMissingCaFileBeforeAnyContact) {
  model_.Initialize();
  const std::string missing = base_.path() + "/sem-ca.pem";
  const std::string folder = base_.path();  // a directory is no certificate either
  // Kept as a copy before the loop starts rewriting the deployment, since it serves as the good
  // file for the other side in each row.
  const std::string readable = base_.deployment().hsmCaFile;  // the fixture's placeholder
  struct Row {
    const char* name;
    bool hsm;
    std::string caFile;
  };
  const Row rows[] = {
      {"AD, missing file", false, missing},
      {"AD, a directory", false, folder},
      {"HSM, missing file", true, missing},
      {"HSM, a directory", true, folder},
  };
  for (const Row& row : rows) {
    // The HSM's file is the first argument and the directory's the second. Just the side under
    // test gets the bad path, which proves that each Apply checks its own file.
    base_.WriteDeployment(row.hsm ? row.caFile : readable, row.hsm ? readable : row.caFile);
    view_.fields[row.hsm ? PanelField::kHsmHost : PanelField::kAdHost] = u"127.0.0.1";
    view_.fields[row.hsm ? PanelField::kHsmUser : PanelField::kAdUser] = u"alguem";
    view_.fields[row.hsm ? PanelField::kHsmPassword : PanelField::kAdPassword] = u"x";
    view_.messages.clear();
    view_.events.clear();
    EXPECT_FALSE(row.hsm ? model_.ApplyHsm() : model_.ApplyDirectory()) << row.name;
    ASSERT_EQ(view_.messages.size(), 1u) << row.name;
    EXPECT_EQ(Text(view_.messages[0]),
              Text(BuildMessage(MessageId::kMissingCaFile, kSupportEmail, 0, row.caFile)))
        << row.name;
    // The comparison above sets one BuildMessage result against another; this one makes sure the
    // path really is in the text.
    EXPECT_NE(Text(view_.messages[0]).find(row.caFile), std::string::npos) << row.name;
    EXPECT_TRUE(view_.EventsStartingWith("wait").empty()) << row.name;  // nothing was contacted
    EXPECT_EQ(base_.Settings(), "") << row.name;
  }
}

// A CA file in a folder that others can write: whoever can write there could
// swap the CA. Apply AD, Apply HSM and the group listing refuse it with the
// part at fault, before any contact.
TEST_F(PanelModelTest, ApplyAndListingRefuseACaFileOthersCouldSwap) {
  model_.Initialize();
  const std::string open = base_.path() + "/aberta";
  std::filesystem::create_directory(open);
  // Set explicitly, because the umask reduces the mode a new folder gets. perms::all is 0777, the
  // figure quoted in the expected reason.
  std::filesystem::permissions(open, std::filesystem::perms::all);
  const std::string ca = open + "/ca.pem";
  // The temporary stream closes at the end of the statement, so the file is written before the
  // first Apply. One header line is enough, since the refusal comes from the folder's mode and not
  // from the content.
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  const std::string reason = "outros usuários podem alterar " + open + " (permissão 0777)";
  const std::string readable = base_.deployment().hsmCaFile;  // the fixture's placeholder
  // Serves both Apply calls and the listing: the path names the file, while the reason names the
  // folder above it that is at fault.
  const Message expected = BuildMessage(MessageId::kUnsafeCaFile, kSupportEmail, 0, ca, reason);
  for (const bool hsm : {false, true}) {
    base_.WriteDeployment(hsm ? ca : readable, hsm ? readable : ca);
    view_.fields[hsm ? PanelField::kHsmHost : PanelField::kAdHost] = u"127.0.0.1";
    view_.fields[hsm ? PanelField::kHsmUser : PanelField::kAdUser] = u"alguem";
    view_.fields[hsm ? PanelField::kHsmPassword : PanelField::kAdPassword] = u"x";
    view_.messages.clear();
    view_.events.clear();
    EXPECT_FALSE(hsm ? model_.ApplyHsm() : model_.ApplyDirectory()) << hsm;
    ASSERT_EQ(view_.messages.size(), 1u) << hsm;
    EXPECT_EQ(Text(view_.messages[0]), Text(expected)) << hsm;
    EXPECT_TRUE(view_.EventsStartingWith("wait").empty()) << hsm;
    EXPECT_EQ(base_.Settings(), "") << hsm;
  }
  // The listing binds with the stored account: the same refusal, no list.
  base_.WriteDeployment(readable, ca);
  // Written after Initialize had already read the settings, hence the explicit LoadStoredSettings:
  // the tick has to work with the stored address.
  base_.Write("activedirectory", "host", "127.0.0.1:1");
  model_.LoadStoredSettings();
  view_.messages.clear();
  model_.OnTimer(PanelTimer::kGroupList);
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_EQ(Text(view_.messages[0]), Text(expected));
  EXPECT_TRUE(view_.lists[PanelList::kGroups].items.empty());
}

}  // namespace
}  // namespace trova
