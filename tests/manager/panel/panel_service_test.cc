// The dialog's service display and button on its real widgets, following a
// real systemd user manager in a private mount namespace: not installed
// (no state, the button does nothing), then trovasync installed there,
// stopped, started with a click (flags cleared, the running state within a
// few status ticks), and stopped again with a click (flags kept).

#include <stdlib.h>

#include "tests/host/user_manager.h"
#include "tests/manager/panel/panel_harness.h"
#include "tests/manager/recording_view.h"

namespace trova {
namespace {

using namespace testkit;

const std::string kProgram = TROVASYNC_PATH;
constexpr char kBaseTitle[] = "Gerenciador da Integração HSM/Brivet e Active Directory (AD) v1.0";
// Status ticks come every 2 s; starting and stopping the real unit takes a
// few of them.
constexpr int kSettleMs = 60000;

class PanelServiceTest : public ::testing::Test {
 protected:
  void Open() {
    dialog_ = MakeDialog(*services_, boxes_);
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
  }
  template <typename W>
  W* Get(const char* name) {
    return Widget<W>(*dialog_, name);
  }
  std::string Title() { return Utf8(dialog_->windowTitle()); }
  std::string Label() { return Utf8(Get<QLabel>("serviceStatusLabel")->text()); }
  std::string Caption() { return Utf8(Get<QPushButton>("serviceButton")->text()); }
  bool Enabled() { return Get<QPushButton>("serviceButton")->isEnabled(); }
  void Type(const char* field) {
    auto* edit = Get<QLineEdit>(field);
    edit->setFocus();
    QTest::keyClicks(edit, "x");
  }

  PanelBase base_;
  ScriptedBoxes boxes_;
  std::unique_ptr<ServiceManager> services_;
  std::unique_ptr<ManagerDialog> dialog_;
};

TEST_F(PanelServiceTest, FollowsARealUserManagerThroughStartAndStop) {
  if (const std::string why = testkit::UserManagerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string top = base_.path() + "/manager";
  std::filesystem::create_directories(top);
  UserManager manager(top);
  if (const std::string why = manager.WaitUntilUp(); !why.empty()) GTEST_SKIP() << why;
  setenv("TROVA_SYSTEMD_SCOPE", "user", 1);
  setenv("XDG_RUNTIME_DIR", (top + "/run").c_str(), 1);
  services_ = NewPlatformServiceManager();

  // Not installed: the opening query and the ticks show no state, and the
  // button keeps its template caption and does nothing visible.
  Open();
  QTest::qWait(2500);  // the first tick (100 ms) and one 2 s tick
  EXPECT_EQ(Title(), kBaseTitle);
  EXPECT_EQ(Label(), "Status do Serviço: Indefinido.");
  EXPECT_EQ(Caption(), "Parar o Serviço");
  EXPECT_TRUE(Enabled());
  QTest::mouseClick(Get<QPushButton>("serviceButton"), Qt::LeftButton);
  EXPECT_EQ(Caption(), "Parar o Serviço");
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(Title(), kBaseTitle);
  EXPECT_TRUE(boxes_.shown.empty());

  std::string output;
  ASSERT_EQ(
      manager.Run({kProgram, "-i"}, &output,
                  {{"TROVA_UNIT_DIR", manager.UnitFolder()}, {"TROVA_BASE_DIR", base_.path()}}),
      0)
      << output;

  // Installed and stopped: the next ticks show it.
  QTRY_VERIFY_WITH_TIMEOUT(Title() == std::string(kBaseTitle) + "  -  Serviço Parado", kSettleMs);
  EXPECT_EQ(Label(), "Servico Parado.");
  EXPECT_EQ(Caption(), "Iniciar o Serviço");
  EXPECT_TRUE(Enabled());

  // A change, then a start: the button is disabled at once, the flags are
  // cleared, and the running state follows.
  Type("hsmUserField");
  ASSERT_TRUE(dialog_->model().hsmChanged());
  QTest::mouseClick(Get<QPushButton>("serviceButton"), Qt::LeftButton);
  EXPECT_EQ(Caption(), "Serviço Indefinido ...");
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(dialog_->model().hsmChanged());
  EXPECT_FALSE(dialog_->model().directoryChanged());
  QTRY_VERIFY_WITH_TIMEOUT(Title() == std::string(kBaseTitle) + "  -  Serviço em Execução",
                           kSettleMs);
  EXPECT_EQ(Label(), "Servico em Execução.");
  EXPECT_EQ(Caption(), "Parar o Serviço");
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(manager.Property("ActiveState"), "active");
  EXPECT_TRUE(boxes_.shown.empty());
  // The start cleared the flag: "Fechar" closes without asking.
  QTest::mouseClick(Get<QPushButton>("closeButton"), Qt::LeftButton);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);

  // A new dialog opens on the running state; a change, then a stop: the
  // stopped state follows and the flag stays, so "Fechar" asks.
  Open();
  QTRY_VERIFY_WITH_TIMEOUT(Title() == std::string(kBaseTitle) + "  -  Serviço em Execução",
                           kSettleMs);
  EXPECT_EQ(Caption(), "Parar o Serviço");
  Type("adUserField");
  ASSERT_TRUE(dialog_->model().directoryChanged());
  QTest::mouseClick(Get<QPushButton>("serviceButton"), Qt::LeftButton);
  EXPECT_EQ(Caption(), "Serviço Indefinido ...");
  EXPECT_FALSE(Enabled());
  QTRY_VERIFY_WITH_TIMEOUT(Title() == std::string(kBaseTitle) + "  -  Serviço Parado", kSettleMs);
  EXPECT_EQ(Label(), "Servico Parado.");
  EXPECT_EQ(Caption(), "Iniciar o Serviço");
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(manager.Property("ActiveState"), "inactive");
  EXPECT_TRUE(dialog_->model().directoryChanged());
  EXPECT_TRUE(boxes_.shown.empty());
  boxes_.answers = {MessageAnswer::kNo};
  QTest::mouseClick(Get<QPushButton>("closeButton"), Qt::LeftButton);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].buttons, MessageButtons::kYesNo);
  EXPECT_TRUE(dialog_->isVisible());
  dialog_.reset();
  unsetenv("TROVA_SYSTEMD_SCOPE");
}

}  // namespace
}  // namespace trova
