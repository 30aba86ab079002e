// The link to systemd's notification socket, against a real datagram socket
// bound by the test: registration, the fields of each report, refusals, and
// ServiceMain's whole sequence as systemd receives it.

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "service/host/service_control.h"
#include "service/host/stop_event.h"
#include "service/log/run_mode.h"
#include "service/log/service_log.h"
#include "tests/host/notify_socket.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

using namespace std::chrono_literals;
using namespace testkit;

// No receiver is bound in this test, yet the absolute path and the abstract name are expected to
// register. Registration therefore judges only the address and does not need a listener.
TEST(NotifyLinkTest, RegistrationNeedsASocketAddress) {
  TempDir dir;
  struct Case {
    std::optional<std::string> value;
    bool started;
    bool registers;
  };
  // The two expectations differ on purpose: a non-empty value is enough to count as started by the
  // manager, even when it is unusable as an address. The last path has 151 characters, while
  // sun_path holds 108 bytes on Linux.
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {"relative/socket", true, false},
      {dir / "notify", true, true},
      {"@trova-abstract-name", true, true},
      {"/" + std::string(150, 'x'), true, false},  // longer than a socket address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Set before the link is made and registered, and scoped to one pass of the loop so that no
    // case sees the value of the one before.
    ScopedEnv env("NOTIFY_SOCKET", c.value);
    EXPECT_EQ(StartedByServiceManager(), c.started);
    ServiceStatus status;
    EXPECT_EQ(MakePlatformServiceLink(status)->Register(), c.registers);
  }
}

TEST(NotifyLinkTest, EachStateIsPublishedWithItsFields) {
  TempDir dir;
  NotifyReceiver receiver(dir / "notify");
  ScopedEnv env("NOTIFY_SOCKET", receiver.path());
  ServiceStatus status;
  auto link = MakePlatformServiceLink(status);
  ASSERT_TRUE(link->Register());

  // The first four values go into the record; `fields` is the complete set expected on the socket.
  struct Case {
    uint32_t state, checkpoint, exitCode, specific;
    std::map<std::string, std::string> fields;
  };
  // In the failure case the two codes travel apart: 1066 arrives as ERRNO and the specific code 2
  // as EXIT_STATUS, while the text shows both.
  const Case cases[] = {
      {kServiceStartPending,
       1,
       0,
       0,
       {{"STATUS", "Iniciando"},
        {"EXTEND_TIMEOUT_USEC", "2000000"},
        {"X_TROVA_STATE", "2"},
        {"X_TROVA_CHECKPOINT", "1"}}},
      {kServiceRunning,
       3,
       0,
       0,
       {{"STATUS", "Em execução"},
        {"READY", "1"},
        {"X_TROVA_STATE", "4"},
        {"X_TROVA_CHECKPOINT", "3"}}},
      {kServiceStopPending,
       9,
       0,
       0,
       {{"STATUS", "Encerrando"},
        {"STOPPING", "1"},
        {"EXTEND_TIMEOUT_USEC", "2000000"},
        {"X_TROVA_STATE", "3"},
        {"X_TROVA_CHECKPOINT", "9"}}},
      {kServiceStopped,
       0,
       1066,
       2,
       {{"STATUS", "Parado com falha (código 1066, código específico 2)"},
        {"ERRNO", "1066"},
        {"EXIT_STATUS", "2"},
        {"X_TROVA_STATE", "1"},
        {"X_TROVA_CHECKPOINT", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ServiceStatusRecord record;
    record.currentState = c.state;
    record.checkPoint = c.checkpoint;
    record.win32ExitCode = c.exitCode;
    record.serviceSpecificExitCode = c.specific;
    ASSERT_TRUE(link->Publish(record, ComposeStatusText(record, std::nullopt, false)));
    auto datagram = receiver.Next(10s);
    ASSERT_TRUE(datagram);
    // Whole maps are compared, so an extra field fails as well as a missing one: READY, for
    // example, may appear only in the running case.
    EXPECT_EQ(NotifyFields(*datagram), c.fields);
  }

  // Nobody listening any more: the report is refused.
  receiver.Close();
  EXPECT_FALSE(link->Publish(ServiceStatusRecord{}, "Iniciando"));
}

// ServiceMain's reports as systemd sees them, stopped through the path a
// SIGTERM takes.
TEST(NotifyLinkTest, ServiceMainSequenceOnTheSocket) {
  TempDir dir;
  testkit::MakeProductFolders(dir.path(), true);
  // The base folder, run mode and stop event are process-wide, not owned by this test, so they are
  // set before the service body runs.
  ServiceLog::SetBaseFolder(WidenText(dir.path()));
  SetRunMode(RunMode::Service);
  StopEvent::SetQuietly(false);
  ServiceStatus status;
  NotifyReceiver receiver(dir / "notify");
  ScopedEnv env("NOTIFY_SOCKET", receiver.path());
  auto link = MakePlatformServiceLink(status);

  // The stop is delivered between two ticks, so the sequence covers a tick while running and one
  // after the stop request.
  status.RunServiceMain(*link, [&status] {
    status.Tick();
    status.DeliverStopControl();
    status.Tick();
  });

  std::vector<std::string> seen;
  // RunServiceMain has already returned, so its reports are waiting in the socket; 200 ms without
  // another one ends the loop.
  while (auto datagram = receiver.Next(200ms)) {
    auto f = NotifyFields(*datagram);
    std::string item = f["X_TROVA_STATE"] + "/" + f["X_TROVA_CHECKPOINT"];
    if (f.count("READY")) item += " READY";
    if (f.count("STOPPING")) item += " STOPPING";
    if (f.count("EXTEND_TIMEOUT_USEC")) item += " EXTEND";
    seen.push_back(item);
  }
  // Each item is state/checkpoint plus flags. The checkpoint rises by one per report across state
  // changes, from 2/0 to 3/7, and returns to 0 once stopped.
  EXPECT_EQ(seen, (std::vector<std::string>{"2/0 EXTEND", "2/1 EXTEND", "4/2 READY", "4/3 READY",
                                            "4/4 READY", "3/5 STOPPING EXTEND",
                                            "3/6 STOPPING EXTEND", "3/7 STOPPING EXTEND", "1/0"}));
  // Puts the shared event back for later tests in this process.
  StopEvent::SetQuietly(false);
}

}  // namespace
}  // namespace trova
