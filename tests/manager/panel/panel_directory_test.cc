// The dialog against the shared Samba test DC: opening with stored settings
// lists the domain's groups and selects the stored one, and an Apply AD
// typed into the real widgets checks the account, writes it and lists the
// groups of that controller.

#include "common/credential.h"
#include "tests/manager/panel/panel_harness.h"
#include "tests/manager/recording_view.h"
#include "tests/support/net.h"
#include "tests/support/samba.h"

namespace trova {
namespace {

using namespace testkit;

constexpr int kListingLimitMs = 60000;

class PanelDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(facts_.ok()) << "no Samba facts at " << SambaFacts::Path();
    base_ = std::make_unique<PanelBase>("/nonexistent/ca.pem", facts_.Get("SAMBA_DC_CA_FILE"));
  }
  void Open() {
    dialog_ = MakeDialog(services_, boxes_);
    dialog_->show();
  }
  template <typename W>
  W* Get(const char* name) {
    return Widget<W>(*dialog_, name);
  }
  bool Listed() {
    return QTest::qWaitFor([&] { return Get<QComboBox>("groupList")->count() > 0; },
                           kListingLimitMs);
  }

  SambaFacts facts_;
  std::unique_ptr<PanelBase> base_;
  FakeServiceManager services_;
  ScriptedBoxes boxes_;
  std::unique_ptr<ManagerDialog> dialog_;
};

TEST_F(PanelDirectoryTest, StoredSettingsListTheGroupsAndSelectTheStoredOne) {
  base_->Write("activedirectory", "host", facts_.Get("SAMBA_DC_HOST"));
  base_->Write("activedirectory", "usr", facts_.Get("SAMBA_DC_USER"));
  base_->Write(
      "activedirectory", "pwd",
      ProtectPassword(facts_.Get("SAMBA_DC_USER_PASSWORD"), base_->deployment().passwordKey));
  base_->Write("activedirectory", "group", facts_.Get("SAMBA_DC_GROUP_DN"));
  base_->Write("hsm", "removeusers", "block");
  Open();
  EXPECT_EQ(Utf8(Get<QLineEdit>("adServerField")->text()), facts_.Get("SAMBA_DC_HOST"));
  ASSERT_TRUE(Listed()) << ::testing::PrintToString(boxes_.Texts());
  auto* groups = Get<QComboBox>("groupList");
  EXPECT_EQ(Utf8(groups->currentText()), facts_.Get("SAMBA_DC_GROUP_DN"));
  EXPECT_GE(groups->findText(QString::fromStdString(facts_.Get("SAMBA_DC_EMPTY_GROUP_DN"))), 0);
  // Shown in the model's order (sorted without regard to case).
  for (int i = 1; i < groups->count(); ++i) {
    EXPECT_LE(groups->itemText(i - 1).compare(groups->itemText(i), Qt::CaseInsensitive), 0);
  }
  EXPECT_EQ(Get<QComboBox>("policyList")->currentIndex(), 0);
  EXPECT_TRUE(boxes_.shown.empty()) << ::testing::PrintToString(boxes_.Texts());
  EXPECT_FALSE(dialog_->model().directoryChanged());
  EXPECT_FALSE(dialog_->model().hsmChanged());
}

TEST_F(PanelDirectoryTest, ApplyAdTypedIntoTheWidgets) {
  Open();
  QTest::qWait(700);  // the first tick finds no server and leaves the list empty
  EXPECT_EQ(Get<QComboBox>("groupList")->count(), 0);
  // A wrong password: refused, nothing written, no listing.
  QTest::keyClicks(Get<QLineEdit>("adServerField"),
                   QString::fromStdString(facts_.Get("SAMBA_DC_HOST")));
  QTest::keyClicks(Get<QLineEdit>("adUserField"),
                   QString::fromStdString(facts_.Get("SAMBA_DC_USER")));
  QTest::keyClicks(Get<QLineEdit>("adPasswordField"), QStringLiteral("errada"));
  ASSERT_TRUE(ClickAndWait(*dialog_, Get<QPushButton>("applyAdButton")));
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text,
            BuildMessage(MessageId::kNoDomainController, testkit::kSupportEmail).text);
  EXPECT_EQ(base_->Read("activedirectory", "usr"), "");
  EXPECT_EQ(Get<QComboBox>("groupList")->count(), 0);

  auto* password = Get<QLineEdit>("adPasswordField");
  password->clear();
  QTest::keyClicks(password, QString::fromStdString(facts_.Get("SAMBA_DC_USER_PASSWORD")));
  boxes_.shown.clear();
  ASSERT_TRUE(ClickAndWait(*dialog_, Get<QPushButton>("applyAdButton")));
  ASSERT_GE(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, BuildMessage(MessageId::kApplied, testkit::kSupportEmail).text);
  EXPECT_TRUE(dialog_->model().directoryChanged());
  EXPECT_EQ(base_->Read("activedirectory", "host"), facts_.Get("SAMBA_DC_HOST"));
  EXPECT_EQ(base_->Read("activedirectory", "usr"), facts_.Get("SAMBA_DC_USER"));
  EXPECT_EQ(
      UnprotectPassword(base_->Read("activedirectory", "pwd"), base_->deployment().passwordKey),
      facts_.Get("SAMBA_DC_USER_PASSWORD"));
  ASSERT_TRUE(Listed());
  EXPECT_GE(Get<QComboBox>("groupList")
                ->findText(QString::fromStdString(facts_.Get("SAMBA_DC_GROUP_DN"))),
            0);
  EXPECT_EQ(boxes_.shown.size(), 1u) << ::testing::PrintToString(boxes_.Texts());
}

// The controller's check waits for the network off the GUI thread: against
// a controller that never answers, the window takes no input and shows the
// wait cursor, but it repaints and its status timer keeps ticking; the
// check's end comes back as the usual message, with nothing written.
TEST_F(PanelDirectoryTest, WindowStaysResponsiveDuringASlowCheck) {
  testkit::SilentListener silent;
  Open();
  // The first tick finds no server; typed before it, the address would be
  // listed from instead of checked.
  QTest::qWait(700);
  ASSERT_FALSE(dialog_->model().busy());
  QTest::keyClicks(Get<QLineEdit>("adServerField"),
                   QStringLiteral("127.0.0.1:%1").arg(silent.port()));
  QTest::keyClicks(Get<QLineEdit>("adUserField"), QStringLiteral("alguem"));
  QTest::keyClicks(Get<QLineEdit>("adPasswordField"), QStringLiteral("senha"));
  QTest::mouseClick(Get<QPushButton>("applyAdButton"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return silent.accepted() > 0; }, 30000));
  EXPECT_TRUE(dialog_->model().busy());
  EXPECT_FALSE(dialog_->isEnabled());
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  const int queriesBefore = services_.queries;
  QTest::qWait(2500);  // longer than the status period
  EXPECT_GT(services_.queries, queriesBefore);
  EXPECT_TRUE(dialog_->model().busy());  // the check is still waiting
  EXPECT_TRUE(boxes_.shown.empty());

  // The deployment's time limit ends the check.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog_->model().busy(); }, 60000));
  EXPECT_TRUE(dialog_->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text,
            BuildMessage(MessageId::kNoDomainController, testkit::kSupportEmail).text);
  EXPECT_EQ(base_->Read("activedirectory", "host"), "");
}

}  // namespace
}  // namespace trova
