// Service control over systemd's D-Bus API against a real systemd user
// manager in a private mount namespace: not installed, then trovasync
// installed there, started from the model (flags cleared), seen running
// through a cycle, stopped (flags kept), and the same through trovactl.
// And with no systemd to ask at all, which trovactl tells apart from a
// service that is not installed.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "tests/host/user_manager.h"
#include "tests/manager/recording_view.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/process.h"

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
  testkit::ProcessResult missing = trovactl({"status"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err,
            "trovactl: o serviço trovasync não está instalado (o systemd não tem a unidade "
            "trovasync.service)\n");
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

// The system bus as sd-bus finds it through DBUS_SYSTEM_BUS_ADDRESS: a
// socket that does not exist (no bus at all), and a D-Bus daemon of the
// test's own on which nobody owns systemd's name, as on a machine where
// systemd is not PID 1. Both are "no service manager", never "not
// installed", for the query and for trovactl status and start.
TEST(ServiceQueryTest, NoServiceManagerIsNotANotInstalledService) {
  PanelBase base;
  testkit::TempDir top;
  const std::string socket = top / "bus";
  const std::string config = top / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>custom</type><listen>unix:path="
                        << socket
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                           "</busconfig>\n";
  testkit::Child daemon({"dbus-daemon", "--nofork", "--config-file=" + config}, {},
                        top / "dbus.log");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10)))
      << testkit::ReadBytes(top / "dbus.log").value_or("");

  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {
      {"no bus", "unix:path=" + (top / "nonexistent/bus")},
      {"a bus without systemd", "unix:path=" + socket},
  };
  const std::string told =
      "trovactl: nenhum gerenciador de serviços responde: o barramento do sistema não está "
      "acessível ou o systemd não é o PID 1 deste sistema; sem ele, rode o serviço em primeiro "
      "plano com trovasync -c\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv scope("TROVA_SYSTEMD_SCOPE", std::nullopt);
    testkit::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", c.address);
    ServiceState state = ServiceState::kRunning;
    EXPECT_EQ(NewPlatformServiceManager()->Query(&state), ServiceQuery::kNoManager);
    EXPECT_EQ(state, ServiceState::kRunning);  // untouched
    for (const char* command : {"status", "start"}) {
      const testkit::ProcessResult r = testkit::RunProcess({kTrovactl, command});
      EXPECT_EQ(r.exitCode, 1) << command;
      EXPECT_EQ(r.out, "") << command;
      EXPECT_EQ(r.err, told) << command;
    }
  }
  EXPECT_TRUE(daemon.running());  // the bus was there all along
}

}  // namespace
}  // namespace trova
