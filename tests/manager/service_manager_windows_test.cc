// The manager's service control against the real service control manager
// (wine's, in the Windows test run): not installed, then a stand-in
// service named trovasync installed by the test, seen stopped, start
// pending, running, stop pending and stopped again, through the platform's
// ServiceManager and through trovactl, with the texts each state shows.
//
// A service named trovasync that the test did not install is left alone
// (the test is skipped). The stand-in is removed at the end, whatever
// happened.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/windows_util.h"
#include "manager/core/service_manager.h"
#include "tests/manager/windows_base.h"
#include "tests/support/files.h"
#include "tests/support/product_base.h"
#include "tests/support/wait.h"
#include "tests/support/windows_process.h"

namespace trova {
namespace {

using testkit::WaitUntil;
using testkit::WindowsPath;

testkit::WindowsRun Trovactl(const std::string& command) {
  return testkit::RunWindowsProgram(L"\"" + WindowsPath(TROVACTL_PATH) + L"\" " +
                                    win::WideFromUtf8(command));
}

// The stand-in installed as the service trovasync for the test's life
// (demand start, as trovasync -i installs it); stopped and deleted at the
// end.
class InstalledStandIn {
 public:
  explicit InstalledStandIn(int pendingMs) {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_ == nullptr) return;
    const std::wstring command = L"\"" + WindowsPath(TROVA_STAND_IN_SERVICE_PATH) +
                                 L"\" --pending " + std::to_wstring(pendingMs);
    service_ = CreateServiceW(manager_, L"trovasync", L"trovasync (stand-in)", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    error_ = service_ == nullptr ? GetLastError() : 0;
  }
  ~InstalledStandIn() {
    if (service_ != nullptr) {
      SERVICE_STATUS status{};
      ControlService(service_, SERVICE_CONTROL_STOP, &status);
      WaitUntil(
          [&] {
            return QueryServiceStatus(service_, &status) &&
                   status.dwCurrentState == SERVICE_STOPPED;
          },
          std::chrono::seconds(30));
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  InstalledStandIn(const InstalledStandIn&) = delete;
  InstalledStandIn& operator=(const InstalledStandIn&) = delete;

  // 0 when installed, else why not.
  DWORD error() const { return manager_ == nullptr ? ERROR_ACCESS_DENIED : error_; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  DWORD error_ = 0;
};

bool AnotherTrovasyncIsInstalled() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceW(manager, L"trovasync", SERVICE_QUERY_STATUS);
  const bool found = service != nullptr;
  if (found) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return found;
}

TEST(ServiceManagerWindowsTest, EachStateThroughStartAndStopWithItsTexts) {
  if (AnotherTrovasyncIsInstalled()) {
    GTEST_SKIP() << "a service named trovasync is installed here already; it is left alone";
  }
  testkit::ProductBase base;
  ASSERT_TRUE(testkit::WritePrivateDeployment(base));
  testkit::ScopedEnv useBase("TROVA_BASE_DIR", base.path());
  const auto services = NewPlatformServiceManager();

  // Not installed: no state, the words trovactl prints, and a request
  // that names the system's code.
  ServiceState state = ServiceState::kRunning;
  EXPECT_EQ(services->Query(&state), ServiceQuery::kNotInstalled);
  EXPECT_EQ(state, ServiceState::kRunning);  // untouched
  const std::string notInstalled =
      "o serviço trovasync não está instalado (o Gerenciador de Controle de Serviços do Windows "
      "não tem o serviço trovasync; trovasync -i o instala)";
  EXPECT_EQ(services->QueryProblem(), notInstalled);
  testkit::WindowsRun r = Trovactl("status");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "trovactl: " + notInstalled + "\n");
  EXPECT_EQ(services->Start(), static_cast<int>(ERROR_SERVICE_DOES_NOT_EXIST));

  // Each pending state lasts long enough for a query and a trovactl run.
  const InstalledStandIn installed(4000);
  ASSERT_EQ(installed.error(), 0u);
  struct Shown {
    ServiceState state;
    const char* label;
  };
  const Shown kStopped{ServiceState::kStopped, "Servico Parado."};
  const Shown kRunning{ServiceState::kRunning, "Servico em Execução."};
  const Shown kPending{ServiceState::kUndefined, "Servico em estado indefinido. Aguarde..."};
  auto expectShown = [&](const Shown& shown) {
    SCOPED_TRACE(shown.label);
    ASSERT_EQ(services->Query(&state), ServiceQuery::kKnown) << services->QueryProblem();
    EXPECT_EQ(state, shown.state);
    EXPECT_EQ(services->QueryProblem(), "");
    const testkit::WindowsRun status = Trovactl("status");
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(status.out, std::string(shown.label) + "\n");
  };
  auto settlesAt = [&](ServiceState wanted) {
    return WaitUntil(
        [&] { return services->Query(&state) == ServiceQuery::kKnown && state == wanted; },
        testkit::kStartLimit);
  };

  // Each request through trovactl, the pending state while the stand-in
  // takes its time, the settled state, and the same request again, which
  // the service control manager refuses and trovactl does not send.
  struct Leg {
    const char* command;
    const char* requested;
    const Shown& settled;
    DWORD repeatedError;
    const char* repeated;
  };
  const Leg legs[] = {
      {"start", "Início do Serviço de Integração solicitado.\n", kRunning,
       ERROR_SERVICE_ALREADY_RUNNING, "O Serviço de Integração já está em execução.\n"},
      {"stop", "Parada do Serviço de Integração solicitada.\n", kStopped, ERROR_SERVICE_NOT_ACTIVE,
       "O Serviço de Integração já está parado.\n"},
  };
  expectShown(kStopped);
  for (const Leg& leg : legs) {
    SCOPED_TRACE(leg.command);
    r = Trovactl(leg.command);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, leg.requested);
    expectShown(kPending);
    ASSERT_TRUE(settlesAt(leg.settled.state));
    expectShown(leg.settled);
    const bool start = std::string(leg.command) == "start";
    EXPECT_EQ(start ? services->Start() : services->Stop(), static_cast<int>(leg.repeatedError));
    r = Trovactl(leg.command);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, leg.repeated);
  }

  // The same requests straight from the ServiceManager, as the dialog makes them.
  EXPECT_EQ(services->Start(), 0);
  ASSERT_TRUE(settlesAt(ServiceState::kRunning));
  EXPECT_EQ(services->Stop(), 0);
  ASSERT_TRUE(settlesAt(ServiceState::kStopped));
}

}  // namespace
}  // namespace trova
