// trovasync under the Windows service control manager, driven through the
// manager's own interface: the program's switches -i and -d, the
// registration as the manager reports it, a start, the reports while the
// service runs, an interrogate, a stop, and the refusals (installed twice,
// removed twice, marked for deletion while it still runs).
//
// The service writes its log below the machine's Program Files folder (a
// service does not inherit this test's environment), so the test makes the
// product's folder and deployment file there and removes them afterwards.
// It never touches a real installation: when the service or the product's
// folder is there already it is skipped.
//
// Under wine the manager is wine's services.exe, which starts, controls and
// stops the program as Windows does. What wine cannot show, and was checked
// only by reading: the access-denied refusals of a user without
// administrator rights (every wine user is an administrator); the event
// log entry of a service whose log cannot be opened (wine keeps no event
// log); that the control handler runs on the dispatcher's thread (wine
// calls it on a thread of its own).

#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/windows_util.h"
#include "service/host/install.h"
#include "tests/support/log_lines.h"
#include "tests/support/product_base.h"
#include "tests/support/trovasync_service_fixture.h"
#include "tests/support/windows_service.h"

namespace trova {
namespace {

using namespace std::chrono_literals;
using testkit::ProgramRun;
using testkit::RunProgram;

const std::string kSupportLine =
    std::string("Em caso de atendimento de Suporte envie um e-mail para ") +
    testkit::kTestSupportContact + ".\n";

SERVICE_STATUS_PROCESS StatusOf(SC_HANDLE service) {
  bool ok = false;
  const SERVICE_STATUS_PROCESS status = testkit::ServiceStatus(service, &ok);
  if (!ok) ADD_FAILURE() << "QueryServiceStatusEx: " << GetLastError();
  return status;
}

bool WaitForState(SC_HANDLE service, DWORD state) {
  return testkit::WaitForServiceState(service, state);
}

class WindowsServiceTest : public testkit::TrovasyncServiceFixture {
 protected:
  void SetUp() override {
    TrovasyncServiceFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    program_ = trovasync_.program();
  }

  win::ServiceHandle OpenOurService(DWORD access) { return trovasync_.OpenOurService(access); }
  bool WaitUntilGone() { return trovasync_.WaitUntilGone(); }
  void KeepServiceProcess(SC_HANDLE service) {
    ASSERT_TRUE(trovasync_.KeepServiceProcess(service)) << "OpenProcess: " << GetLastError();
  }
  std::optional<DWORD> WaitForServiceProcess() { return trovasync_.WaitForServiceProcess(); }

  // Installs, starts and waits for the running state.
  win::ServiceHandle InstallAndStart() {
    EXPECT_EQ(RunProgram(program_, "-i").out, "Servico instalado com sucesso.\n");
    win::ServiceHandle service = OpenOurService(SERVICE_ALL_ACCESS);
    EXPECT_TRUE(service.ok()) << GetLastError();
    if (!service.ok()) return service;
    EXPECT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
    EXPECT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
    KeepServiceProcess(service.get());
    return service;
  }

  std::vector<std::string> Log() const { return trovasync_.Log(); }

  std::string program_;
};

// -i registers the service as the manager reports it; it does not start by
// itself. A second -i and a -d of a service that is not there are refused
// with the manager's codes and leave everything as it was.
TEST_F(WindowsServiceTest, InstallRegistersADemandStartServiceAndRefusesTwice) {
  const ProgramRun install = RunProgram(program_, "-i");
  EXPECT_EQ(install.out, "Servico instalado com sucesso.\n");
  EXPECT_EQ(install.exitCode, 0);

  win::ServiceHandle service = OpenOurService(SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  ASSERT_TRUE(service.ok()) << GetLastError();
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service.get(),
                                  reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed))
      << GetLastError();
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(win::NarrowFromWide(config->lpBinaryPathName), "\"" + program_ + "\"");
  EXPECT_EQ(win::Utf8FromWide(config->lpDisplayName), kServiceDisplayName);
  EXPECT_EQ(win::Utf8FromWide(config->lpServiceStartName), "LocalSystem");
  EXPECT_EQ(std::wstring(config->lpDependencies), L"");
  EXPECT_EQ(std::wstring(config->lpLoadOrderGroup), L"");

  ASSERT_TRUE(QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &needed))
      << GetLastError();
  const auto* description = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data());
  EXPECT_EQ(win::Utf8FromWide(description->lpDescription),
            std::string(kServiceDescription) + testkit::kTestSupportContact + ".");
  EXPECT_EQ(StatusOf(service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));

  EXPECT_EQ(RunProgram(program_, "-i").out,
            "Nao foi possivel instalar o servico. Codigo 3-1073.\n" + kSupportLine);
  EXPECT_EQ(StatusOf(service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  service.Reset();

  const ProgramRun remove = RunProgram(program_, "-d");
  EXPECT_EQ(remove.out, "Servico desinstalado com sucesso.\n");
  EXPECT_EQ(remove.exitCode, 0);
  EXPECT_TRUE(WaitUntilGone());
  EXPECT_EQ(RunProgram(program_, "-d").out,
            "Nao foi possivel desinstalar o servico. Codigo 2-1060.\n" + kSupportLine);
}

// Started by the manager the program reports running with a checkpoint that advances every second;
// an interrogate is answered; a stop goes through stop pending to stopped with no failure code, the
// log shows the handler's lines, and the process ends with exit code 0.
TEST_F(WindowsServiceTest, StartRunAndStopUnderTheManager) {
  const ProgramRun install = RunProgram(program_, "-i");
  ASSERT_EQ(install.out, "Servico instalado com sucesso.\n");
  win::ServiceHandle service = OpenOurService(SERVICE_ALL_ACCESS);
  ASSERT_TRUE(service.ok()) << GetLastError();
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  KeepServiceProcess(service.get());

  const SERVICE_STATUS_PROCESS running = StatusOf(service.get());
  EXPECT_EQ(running.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(running.dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(running.dwWin32ExitCode, 0u);
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(StatusOf(service.get()).dwCheckPoint, running.dwCheckPoint + 2);

  SERVICE_STATUS answer{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &answer))
      << GetLastError();
  EXPECT_EQ(answer.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer)) << GetLastError();
  EXPECT_EQ(answer.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  const SERVICE_STATUS_PROCESS stopped = StatusOf(service.get());
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(stopped.dwCheckPoint, 0u);
  EXPECT_EQ(WaitForServiceProcess(), std::optional<DWORD>(0));

  // The run's lines in their order, other lines (the worker's) between them.
  const std::vector<std::string> log = Log();
  size_t at = 0;
  for (const char* line : {
           "Info|Servico iniciado",
           "Info|Notificacao para continuar o servico recebida",
           "Info|Inicio da requisicao para termino do servico",
           "Info|Notificacao de 'shutdown' recebida",
           "Info|Todas as funcoes foram notificadas para termino do servico",
           "Info|Servico em modo de encerramento",
           "Info|Servico parado",
           "Info|Log parado",
       }) {
    at = testkit::FindLine(log, line, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line;
  }
}

// -d while the service runs marks it for deletion: it keeps running, a
// second -d and a new -i are refused with the manager's code for that, and
// the entry goes once the service has stopped; then it can be installed
// again.
TEST_F(WindowsServiceTest, RemovalWhileRunningWaitsForTheStop) {
  win::ServiceHandle service = InstallAndStart();
  ASSERT_TRUE(service.ok());

  EXPECT_EQ(RunProgram(program_, "-d").out, "Servico desinstalado com sucesso.\n");
  EXPECT_EQ(StatusOf(service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(RunProgram(program_, "-d").out,
            "Nao foi possivel desinstalar o servico. Codigo 3-1072.\n" + kSupportLine);
  EXPECT_EQ(RunProgram(program_, "-i").out,
            "Nao foi possivel instalar o servico. Codigo 3-1072.\n" + kSupportLine);

  SERVICE_STATUS answer{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answer)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  service.Reset();
  EXPECT_TRUE(WaitUntilGone());
  EXPECT_EQ(WaitForServiceProcess(), std::optional<DWORD>(0));
  EXPECT_EQ(RunProgram(program_, "-d").out,
            "Nao foi possivel desinstalar o servico. Codigo 2-1060.\n" + kSupportLine);
  EXPECT_EQ(RunProgram(program_, "-i").out, "Servico instalado com sucesso.\n");
}

}  // namespace
}  // namespace trova
