#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/windows_util.h"
#include "service/host/install.h"
#include "service/host/service_control.h"

namespace trova {
namespace {

std::wstring ServiceNameW() {
  return win::WideFromUtf8(kServiceName);
}

// The control handler: runs on the dispatcher's thread, which is the
// entry's. `context` is the run's ServiceStatus, given at registration; it
// outlives the dispatcher, so every control the handler can receive finds
// it. Every control is answered as handled: the stop and the shutdown end
// the run, any other re-reports the state (interrogate among them).
DWORD WINAPI ControlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/,
                            LPVOID context) {
  static_cast<ServiceStatus*>(context)->DeliverControl(control);
  return NO_ERROR;
}

class ServiceControlManagerLink final : public ServiceManagerLink {
 public:
  explicit ServiceControlManagerLink(ServiceStatus& status) : status_(status) {}

  bool Register() override {
    // The status handle needs no closing; it stays valid for the process.
    handle_ = RegisterServiceCtrlHandlerExW(ServiceNameW().c_str(), ControlHandler, &status_);
    return handle_ != nullptr;
  }

  // The text has no place in the manager's status record: only the
  // numbers are reported.
  bool Publish(const ServiceStatusRecord& record, const std::string& /*statusText*/) override {
    if (handle_ == nullptr) return false;
    SERVICE_STATUS status{};
    status.dwServiceType = record.serviceType;
    status.dwCurrentState = record.currentState;
    status.dwControlsAccepted = record.controlsAccepted;
    status.dwWin32ExitCode = record.win32ExitCode;
    status.dwServiceSpecificExitCode = record.serviceSpecificExitCode;
    status.dwCheckPoint = record.checkPoint;
    status.dwWaitHint = record.waitHint;
    return SetServiceStatus(handle_, &status) != FALSE;
  }

 private:
  ServiceStatus& status_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
};

// The one service procedure of the process and whether it has run. The
// dispatcher returns as soon as the stopped state is reported, which the
// procedure does just before it returns; StartServiceDispatcher then waits
// here until the procedure has really returned, as its callers rely on.
struct DispatchedRun {
  std::mutex lock;
  std::condition_variable changed;
  const std::function<void()>* procedure = nullptr;
  bool running = false;
};
DispatchedRun dispatchedRun;

void WINAPI ServiceMainW(DWORD /*argc*/, LPWSTR* /*argv*/) {
  const std::function<void()>* procedure = nullptr;
  {
    std::lock_guard<std::mutex> guard(dispatchedRun.lock);
    procedure = std::exchange(dispatchedRun.procedure, nullptr);
    dispatchedRun.running = procedure != nullptr;
  }
  // The manager starts the one service of the process once; a second
  // start request could only find the procedure gone.
  if (procedure == nullptr) return;
  (*procedure)();
  {
    std::lock_guard<std::mutex> guard(dispatchedRun.lock);
    dispatchedRun.running = false;
  }
  dispatchedRun.changed.notify_all();
}

// The name of the process `pid` as the system lists it ("services.exe");
// empty when it is not listed.
std::wstring ProcessName(const std::vector<PROCESSENTRY32W>& processes, DWORD pid) {
  for (const PROCESSENTRY32W& p : processes) {
    if (p.th32ProcessID == pid) return p.szExeFile;
  }
  return {};
}

}  // namespace

bool StartedByServiceManager() {
  win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.ok()) return false;
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    processes.push_back(entry);
  }
  DWORD parent = 0;
  for (const PROCESSENTRY32W& p : processes) {
    if (p.th32ProcessID == GetCurrentProcessId()) parent = p.th32ParentProcessID;
  }
  return parent != 0 && _wcsicmp(ProcessName(processes, parent).c_str(), L"services.exe") == 0;
}

std::unique_ptr<ServiceManagerLink> MakePlatformServiceLink(ServiceStatus& status) {
  return std::make_unique<ServiceControlManagerLink>(status);
}

void ReportEarlyFailure(const std::string& statusText) {
  // The dispatcher is not contacted: the service never starts, and the
  // manager sees its process end. The reason goes to the event log, where
  // an administrator looks for why a service did not start.
  if (!StartedByServiceManager()) return;
  HANDLE source = RegisterEventSourceW(nullptr, ServiceNameW().c_str());
  if (source == nullptr) return;
  const std::wstring text = win::WideFromUtf8(statusText);
  const wchar_t* strings[] = {text.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

ServiceManagerNames PlatformServiceManagerNames() {
  return {"serviço do Windows", "o serviço do Windows"};
}

bool StartServiceDispatcher(const std::function<void()>& serviceMain) {
  {
    std::lock_guard<std::mutex> guard(dispatchedRun.lock);
    dispatchedRun.procedure = &serviceMain;
  }
  std::wstring name = ServiceNameW();
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMainW}, {nullptr, nullptr}};
  // Started from a command prompt, the dispatcher refuses at once
  // (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) and the run ends normally.
  const bool accepted = StartServiceCtrlDispatcherW(table) != FALSE;
  std::unique_lock<std::mutex> guard(dispatchedRun.lock);
  dispatchedRun.procedure = nullptr;
  dispatchedRun.changed.wait(guard, [] { return !dispatchedRun.running; });
  return accepted;
}

}  // namespace trova
