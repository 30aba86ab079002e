// The manager dialog's real widgets on Qt's offscreen platform: the
// template's controls and tab order, opening with and without stored
// settings, the change flags behind "Fechar", the show-password switches,
// the framework keys and a close request. The model's own cases are tested
// in the core; these prove that the widgets reach it and show what it says.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QGroupBox>
#include <QMessageBox>
#include <QScrollBar>
#include <QTimer>
#include <functional>

#include "common/credential.h"
#include "tests/manager/panel/panel_harness.h"
#include "tests/manager/recording_view.h"

namespace trova {
namespace {

using namespace testkit;

constexpr char kCaption[] = "Gerenciador da Integração HSM/Brivet e Active Directory (AD)";

class PanelDialogTest : public ::testing::Test {
 protected:
  void Open() {
    dialog_ = MakeDialog(services_, boxes_);
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
  }
  template <typename W>
  W* Get(const char* name) {
    return Widget<W>(*dialog_, name);
  }
  void StoreSettings() {
    const PasswordKey& key = base_.deployment().passwordKey;
    base_.Write("hsm", "host", "127.0.0.9");
    base_.Write("hsm", "usr", "operador");
    base_.Write("hsm", "pwd", ProtectPassword("Oper-Senha-1", key));
    base_.Write("hsm", "removeusers", "yes");
    base_.Write("activedirectory", "usr", "alice");
    base_.Write("activedirectory", "pwd", ProtectPassword("Alic3!Senha", key));
  }

  PanelBase base_;
  FakeServiceManager services_;
  ScriptedBoxes boxes_;
  std::unique_ptr<ManagerDialog> dialog_;
};

TEST_F(PanelDialogTest, TemplateControlsTextsAndTabOrder) {
  Open();
  EXPECT_EQ(Utf8(dialog_->windowTitle()), std::string(kCaption) + " v1.0  -  Serviço Parado");
  EXPECT_FALSE(dialog_->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(dialog_->minimumSize(), dialog_->maximumSize());
  // Every focusable control, in the template's tab order.
  const std::vector<std::pair<const char*, std::string>> order = {
      {"adServerField", ""},
      {"adUserField", ""},
      {"adPasswordField", ""},
      {"showAdPasswordCheck", "Mostrar a Senha"},
      {"applyAdButton", "Aplicar\nActive Directory"},
      {"hsmServerField", ""},
      {"hsmUserField", ""},
      {"hsmPasswordField", ""},
      {"showHsmPasswordCheck", "Mostrar a Senha"},
      {"applyHsmButton", "Aplicar\nHSM/Brivet"},
      {"groupList", ""},
      {"policyList", ""},
      {"applyGroupButton", "Aplicar\nGrupo AD"},
      {"serviceButton", "Iniciar o Serviço"},
      {"openLogButton", "Abrir o LOG"},
      {"closeButton", "Fechar"},
  };
  QWidget* w = Get<QWidget>("adServerField");
  for (const auto& [name, text] : order) {
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->objectName().toStdString(), name);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      EXPECT_EQ(Utf8(b->text()), text) << name;
    }
    do {
      w = w->nextInFocusChain();
    } while (w != nullptr && (!w->isVisible() || !(w->focusPolicy() & Qt::TabFocus)));
  }
  EXPECT_EQ(w->objectName().toStdString(), "adServerField");  // the chain closes
  EXPECT_EQ(Get<QLineEdit>("adPasswordField")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Get<QLineEdit>("hsmPasswordField")->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(Get<QLineEdit>("storedGroupField")->isVisible());
  std::vector<std::string> frames;
  for (auto* f : dialog_->findChildren<QGroupBox*>()) frames.push_back(Utf8(f->title()));
  EXPECT_EQ(frames, (std::vector<std::string>{"Controlador de Domínio do Active Directory (AD)",
                                              "Orvane HSM/Brivet", "Grupo de Usuários no AD:"}));
  EXPECT_EQ(Utf8(Get<QLabel>("serviceStatusLabel")->text()), "Servico Parado.");
  // The colours: white behind, green push buttons.
  EXPECT_EQ(dialog_->palette().color(QPalette::Window), QColor(255, 255, 255));
  EXPECT_EQ(Get<QPushButton>("closeButton")->palette().color(QPalette::Button),
            QColor(121, 210, 113));
  // The layout follows the font: "Fechar" at (386, 260) dialog units.
  const QFontMetricsF m(dialog_->font());
  const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const double x = m.horizontalAdvance(alphabet) / alphabet.size() / 4;
  EXPECT_NEAR(Get<QWidget>("closeButton")->x(), 386 * x, 1.0);
  EXPECT_NEAR(dialog_->width(), 461 * x, 1.0);
}

TEST_F(PanelDialogTest, OpeningWithoutDirectoryServerLeavesTheListsUnselected) {
  Open();
  QTest::qWait(800);  // past the group list's first tick (500 ms)
  EXPECT_EQ(Get<QComboBox>("groupList")->count(), 0);
  auto* policy = Get<QComboBox>("policyList");
  ASSERT_EQ(policy->count(), 3);
  EXPECT_EQ(Utf8(policy->itemText(1)), "Não fazer nada e manter o acesso do usuário ao HSM/Brivet");
  EXPECT_EQ(policy->currentIndex(), -1);
  EXPECT_TRUE(boxes_.shown.empty());
  // Nothing typed: "Fechar" closes at once, as confirmed.
  QTest::mouseClick(Get<QPushButton>("closeButton"), Qt::LeftButton);
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(PanelDialogTest, StoredSettingsFillTheFieldsWithoutMarkingThem) {
  StoreSettings();
  Open();
  EXPECT_EQ(Utf8(Get<QLineEdit>("hsmServerField")->text()), "127.0.0.9");
  EXPECT_EQ(Utf8(Get<QLineEdit>("hsmUserField")->text()), "operador");
  EXPECT_EQ(Utf8(Get<QLineEdit>("hsmPasswordField")->text()), "Oper-Senha-1");
  EXPECT_EQ(Utf8(Get<QLineEdit>("adUserField")->text()), "alice");
  EXPECT_EQ(Utf8(Get<QLineEdit>("adPasswordField")->text()), "Alic3!Senha");
  EXPECT_TRUE(Get<QLineEdit>("adServerField")->text().isEmpty());
  EXPECT_FALSE(dialog_->model().hsmChanged());
  EXPECT_FALSE(dialog_->model().directoryChanged());
  QTest::mouseClick(Get<QPushButton>("closeButton"), Qt::LeftButton);
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(PanelDialogTest, TypingMakesFecharAskAndNoKeepsTheDialog) {
  Open();
  auto* user = Get<QLineEdit>("hsmUserField");
  user->setFocus();
  QTest::keyClicks(user, "x");
  EXPECT_TRUE(dialog_->model().hsmChanged());
  EXPECT_FALSE(dialog_->model().directoryChanged());
  boxes_.answers = {MessageAnswer::kNo, MessageAnswer::kYes};
  QTest::mouseClick(Get<QPushButton>("closeButton"), Qt::LeftButton);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(Utf8(QString::fromStdU16String(boxes_.shown[0].caption)), "Atenção");
  EXPECT_EQ(boxes_.shown[0].buttons, MessageButtons::kYesNo);
  EXPECT_EQ(boxes_.Texts()[0],
            "Algumas configurações foram alteradas.\n\nO Serviço de Integração deve ser "
            "reinicializado para que as alterações tenham efeito.\n\nDeseja fechar o "
            "Gerenciador assim mesmo?");
  EXPECT_TRUE(dialog_->isVisible());
  QTest::mouseClick(Get<QPushButton>("closeButton"), Qt::LeftButton);
  EXPECT_EQ(boxes_.shown.size(), 2u);
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);
}

TEST_F(PanelDialogTest, ChoosingAnotherPolicyMarksTheHsmArea) {
  Open();
  auto* policy = Get<QComboBox>("policyList");
  policy->setFocus();
  QTest::keyClick(policy, Qt::Key_Down);
  EXPECT_NE(policy->currentIndex(), -1);
  EXPECT_TRUE(dialog_->model().hsmChanged());
}

TEST_F(PanelDialogTest, ShowPasswordSwitchesAlternateTheEchoMode) {
  StoreSettings();
  Open();
  for (const auto& [check, field] : {std::pair{"showAdPasswordCheck", "adPasswordField"},
                                     std::pair{"showHsmPasswordCheck", "hsmPasswordField"}}) {
    auto* box = Get<QCheckBox>(check);
    auto* edit = Get<QLineEdit>(field);
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal) << field;
    EXPECT_EQ(edit->displayText(), edit->text());
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password) << field;
    EXPECT_NE(edit->displayText(), edit->text());
  }
  EXPECT_FALSE(dialog_->model().hsmChanged());  // showing is no change
}

TEST_F(PanelDialogTest, EnterOnAFieldConfirmsEscapeCancelsWithoutAsking) {
  Open();
  QTest::keyClicks(Get<QLineEdit>("adUserField"), "x");  // a flag is set: still no question
  QTest::keyClick(Get<QLineEdit>("adUserField"), Qt::Key_Return);
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);
  EXPECT_TRUE(boxes_.shown.empty());

  Open();
  QTest::keyClick(Get<QLineEdit>("hsmUserField"), Qt::Key_Escape);
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_EQ(dialog_->result(), QDialog::Rejected);
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(PanelDialogTest, EnterOnAPushButtonPressesThatButton) {
  Open();
  auto* policy = Get<QComboBox>("policyList");
  policy->setFocus();
  QTest::keyClick(policy, Qt::Key_Down);
  auto* apply = Get<QPushButton>("applyGroupButton");
  apply->setFocus();
  QTest::keyClick(apply, Qt::Key_Return);
  EXPECT_TRUE(dialog_->isVisible());
  ASSERT_EQ(boxes_.shown.size(), 1u);  // a policy but no group: Apply group says so
  EXPECT_EQ(boxes_.shown[0].text, BuildMessage(MessageId::kNoGroup, testkit::kSupportEmail).text);
}

// Enter closes the dialog, so no button may look like the one Enter presses,
// not even the one with the focus; and a disabled button keeps the green
// the style sheet gives (no gradient of the style's own).
TEST_F(PanelDialogTest, NoButtonIsDrawnAsTheDefault) {
  Open();
  EXPECT_EQ(dialog_->windowType(), Qt::Window);
  for (QPushButton* b : dialog_->findChildren<QPushButton*>()) {
    b->setFocus();
    QApplication::processEvents();
    EXPECT_FALSE(b->isDefault()) << b->objectName().toStdString();
    EXPECT_FALSE(b->autoDefault()) << b->objectName().toStdString();
    EXPECT_TRUE(b->styleSheet().contains(QStringLiteral("#79d271")))
        << b->objectName().toStdString();
  }
  EXPECT_EQ(Get<QComboBox>("groupList")->maxVisibleItems(), 15);
}

// A domain lists dozens of groups: the opened list shows 15 rows and
// scrolls, instead of growing to the height of the screen.
TEST_F(PanelDialogTest, TheOpenedGroupListShowsFifteenRowsAndScrolls) {
  Open();
  std::vector<std::u16string> groups;
  for (int i = 0; i < 60; ++i) {
    groups.push_back(u"CN=Grupo " + WidenText(std::to_string(100 + i)) + u",DC=test,DC=local");
  }
  dialog_->model().FillGroupList(groups, u"");
  auto* list = Get<QComboBox>("groupList");
  ASSERT_EQ(list->count(), 60);
  list->showPopup();
  QAbstractItemView* view = list->view();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
  const int row = view->sizeHintForRow(0);
  ASSERT_GT(row, 0);
  const int rowsShown = view->viewport()->height() / row;
  EXPECT_GE(rowsShown, 14);
  EXPECT_LE(rowsShown, 15);
  EXPECT_TRUE(view->verticalScrollBar()->isVisible());
  list->hidePopup();
}

TEST_F(PanelDialogTest, CloseRequestFromTheSystemCancels) {
  Open();
  QTest::keyClicks(Get<QLineEdit>("adUserField"), "x");
  dialog_->close();  // as the window system asks
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_EQ(dialog_->result(), QDialog::Rejected);
  EXPECT_TRUE(boxes_.shown.empty());
}

// The real seam puts a message's detail behind the box's details button and
// leaves its text the table's; a message without one has no details.
TEST(MessageBoxSeamTest, TheDetailIsTheBoxsDetailedText) {
  testkit::EnsureApplication();
  for (const std::u16string detail : {u"conexão recusada por 127.0.0.1:1", u""}) {
    Message message = BuildMessage(MessageId::kNoDomainController, testkit::kSupportEmail);
    message.detail = detail;
    QString shownText, shownDetail;
    bool seen = false;
    // The box is modal: it is read and closed from the event loop it runs.
    std::function<void()> answer = [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) {
        QTimer::singleShot(10, answer);
        return;
      }
      seen = true;
      shownText = box->text();
      shownDetail = box->detailedText();
      box->button(QMessageBox::Ok)->click();
    };
    QTimer::singleShot(0, answer);
    EXPECT_EQ(DefaultMessageBoxSeam().Ask(nullptr, message), MessageAnswer::kOk);
    ASSERT_TRUE(seen);
    EXPECT_EQ(shownText.toStdU16String(), message.text);
    EXPECT_EQ(shownDetail.toStdU16String(), detail);
  }
}

}  // namespace
}  // namespace trova
