// Apply HSM typed into the real widgets against orvhsmd on the HSM's port:
// the operator's check, the integration account, the settings written, and
// the message box at the end.

#include "common/credential.h"
#include "tests/manager/panel/panel_harness.h"
#include "tests/manager/recording_view.h"
#include "tests/support/hsm_sim.h"

namespace trova {
namespace {

using namespace testkit;

TEST(PanelHsmTest, ApplyHsmTypedIntoTheWidgets) {
  SimulatedHsm hsm;
  ASSERT_TRUE(hsm.initialized());
  ASSERT_TRUE(hsm.StartOnPort(4433)) << hsm.Log();
  PanelBase base(hsm.caFile());
  FakeServiceManager services;
  ScriptedBoxes boxes;
  auto dialog = MakeDialog(services, boxes);
  dialog->show();  // the opening initialises the HSM library the test uses too
  ASSERT_EQ(hsm.CreateUser("operador", "Oper-Senha-1", 0x80 | 0x0F), 0);
  QTest::keyClicks(Widget<QLineEdit>(*dialog, "hsmServerField"),
                   QString::fromStdString(hsm.address()));
  QTest::keyClicks(Widget<QLineEdit>(*dialog, "hsmUserField"), QStringLiteral("operador"));
  QTest::keyClicks(Widget<QLineEdit>(*dialog, "hsmPasswordField"), QStringLiteral("Oper-Senha-1"));
  ASSERT_TRUE(ClickAndWait(*dialog, Widget<QPushButton>(*dialog, "applyHsmButton")));
  ASSERT_EQ(boxes.shown.size(), 1u) << ::testing::PrintToString(boxes.Texts());
  EXPECT_EQ(boxes.shown[0].text, BuildMessage(MessageId::kApplied, testkit::kSupportEmail).text);
  EXPECT_EQ(base.Read("hsm", "host"), hsm.address());
  EXPECT_EQ(base.Read("hsm", "usr"), "operador");
  EXPECT_EQ(UnprotectPassword(base.Read("hsm", "pwd"), base.deployment().passwordKey),
            "Oper-Senha-1");
  OrvSession session = nullptr;
  ASSERT_EQ(hsm.Open("IntegracaoAD", "Integ-01", &session), 0);
  OrvCloseSession(&session, 0);
  EXPECT_TRUE(dialog->model().hsmChanged());
  EXPECT_TRUE(dialog->isVisible());

  // A wrong password: the operator cannot log in, nothing changes.
  auto* password = Widget<QLineEdit>(*dialog, "hsmPasswordField");
  password->clear();
  QTest::keyClicks(password, QStringLiteral("errada"));
  boxes.shown.clear();
  ASSERT_TRUE(ClickAndWait(*dialog, Widget<QPushButton>(*dialog, "applyHsmButton")));
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, BuildMessage(MessageId::kNoHsm, testkit::kSupportEmail).text);
  EXPECT_EQ(UnprotectPassword(base.Read("hsm", "pwd"), base.deployment().passwordKey),
            "Oper-Senha-1");
}

}  // namespace
}  // namespace trova
