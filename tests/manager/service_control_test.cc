// Service control over systemd's D-Bus API against a real systemd user
// manager in a private mount namespace: not installed, then trovasync
// installed there, started from the model (flags cleared), seen running
// through a cycle, stopped (flags kept), and the same through trovactl.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/host/user_manager.h"
#include "tests/manager/recording_view.h"
#include "tests/support/hsm_sim.h"

namespace trova {
namespace {

using namespace testkit;

const std::string kProgram = TROVASYNC_PATH;
const std::string kTrovactl = TROVACTL_PATH;

TEST(ServiceControlTest, NotInstalledThenStartStatusStop) {
  if (const std::string why = testkit::UserManagerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  PanelBase base;
  const std::string top = base.path() + "/manager";
  std::filesystem::create_directories(top);
  UserManager manager(top);
  if (const std::string why = manager.WaitUntilUp(); !why.empty()) GTEST_SKIP() << why;
  setenv("TROVA_SYSTEMD_SCOPE", "user", 1);
  setenv("XDG_RUNTIME_DIR", (top + "/run").c_str(), 1);
  auto trovactl = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kTrovactl};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::RunProcess(argv);
  };

  RecordingView view;
  const auto services = NewPlatformServiceManager();
  PanelModel model(view, *services);
  model.Initialize();

  // Not installed: nothing is shown, the button does nothing.
  EXPECT_TRUE(view.EventsStartingWith("label").empty());
  EXPECT_EQ(EncodeUtf8(view.buttonCaption), "Parar o Serviço");
  EXPECT_EQ(model.OnServiceButton(), ServiceAction::kNothing);
  EXPECT_TRUE(view.messages.empty());
  EXPECT_EQ(trovactl({"status"}).exitCode, 1);
  EXPECT_EQ(trovactl({"start"}).exitCode, 1);

  std::string output;
  ASSERT_EQ(
      manager.Run({kProgram, "-i"}, &output,
                  {{"TROVA_UNIT_DIR", manager.UnitFolder()}, {"TROVA_BASE_DIR", base.path()}}),
      0)
      << output;
  ServiceState state;
  ASSERT_TRUE(model.RefreshServiceState(&state));
  EXPECT_EQ(state, ServiceState::kStopped);
  EXPECT_EQ(EncodeUtf8(view.buttonCaption), "Iniciar o Serviço");
  EXPECT_EQ(trovactl({"status"}).out, "Servico Parado.\n");

  model.OnFieldEdited(PanelField::kAdUser);
  EXPECT_EQ(model.OnServiceButton(), ServiceAction::kStartRequested);
  EXPECT_FALSE(model.directoryChanged());
  ASSERT_TRUE(WaitUntil(
      [&] { return model.RefreshServiceState(&state) && state == ServiceState::kRunning; },
      testkit::kStartLimit));
  EXPECT_EQ(EncodeUtf8(view.label), "Servico em Execução.");
  EXPECT_TRUE(EncodeUtf8(view.title).ends_with("  -  Serviço em Execução"));
  // The unit is the real service: it runs its first cycle.
  ASSERT_TRUE(WaitUntil(
      [&] { return manager.Property("StatusText").find("Último ciclo") != std::string::npos; },
      testkit::kStartLimit))
      << manager.Property("StatusText");
  testkit::ProcessResult r = trovactl({"status"});
  EXPECT_EQ(r.out, "Servico em Execução.\n");
  r = trovactl({"start"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "O Serviço de Integração já está em execução.\n");

  model.OnFieldEdited(PanelField::kHsmUser);
  EXPECT_EQ(model.OnServiceButton(), ServiceAction::kStopRequested);
  EXPECT_TRUE(model.hsmChanged());  // stopping keeps the flags
  ASSERT_TRUE(WaitUntil(
      [&] { return model.RefreshServiceState(&state) && state == ServiceState::kStopped; },
      testkit::kStopLimit));

  r = trovactl({"start"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Início do Serviço de Integração solicitado.\n");
  ASSERT_TRUE(
      WaitUntil([&] { return manager.Property("ActiveState") == "active"; }, testkit::kStartLimit));
  r = trovactl({"stop"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Parada do Serviço de Integração solicitada.\n");
  ASSERT_TRUE(WaitUntil([&] { return manager.Property("ActiveState") == "inactive"; },
                        testkit::kStopLimit));
  EXPECT_EQ(trovactl({"stop"}).out, "O Serviço de Integração já está parado.\n");
  EXPECT_TRUE(view.messages.empty());
  unsetenv("TROVA_SYSTEMD_SCOPE");
}

}  // namespace
}  // namespace trova
