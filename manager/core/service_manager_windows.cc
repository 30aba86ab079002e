// The service manager on Windows: the local service control manager. Every
// query and every request opens the manager and the service with full
// access and closes both handles before it returns, so nothing is held
// between the dialog's timer ticks.

#include <windows.h>

#include <memory>
#include <string>

#include "manager/core/service_manager.h"

namespace trova {
namespace {

// Service names are compared without regard to case: this is the service
// that trovasync -i installs as "trovasync".
constexpr wchar_t kServiceName[] = L"TROVASYNC";

struct StateRow {
  DWORD current;
  ServiceState state;
};
// Every other state (start or stop pending, paused, ...) is the undefined
// state: the service is on its way somewhere.
constexpr StateRow kStates[] = {
    {SERVICE_STOPPED, ServiceState::kStopped},
    {SERVICE_RUNNING, ServiceState::kRunning},
};

// A refused account is told apart from a manager that does not answer;
// every other failure to open the manager counts as no manager at all.
ServiceQuery QueryOfOpenFailure(DWORD error) {
  struct Row {
    DWORD error;
    ServiceQuery query;
  };
  static constexpr Row kRows[] = {
      {ERROR_ACCESS_DENIED, ServiceQuery::kAccessDenied},
      {ERROR_SERVICE_DOES_NOT_EXIST, ServiceQuery::kNotInstalled},
      // Deleted while something still held it open: it is going away.
      {ERROR_SERVICE_MARKED_FOR_DELETE, ServiceQuery::kNotInstalled},
  };
  for (const Row& row : kRows) {
    if (row.error == error) return row.query;
  }
  return ServiceQuery::kNoManager;
}

struct QueryProblemRow {
  ServiceQuery query;
  const char* text;
  bool withCode;
};
constexpr QueryProblemRow kQueryProblems[] = {
    {ServiceQuery::kNotInstalled,
     "o serviço trovasync não está instalado (o Gerenciador de Controle de Serviços do Windows "
     "não tem o serviço trovasync; trovasync -i o instala)",
     false},
    {ServiceQuery::kNoManager,
     "nenhum gerenciador de serviços responde: o Gerenciador de Controle de Serviços do Windows "
     "não pôde ser consultado; sem ele, rode o serviço em primeiro plano com trovasync -c",
     true},
    {ServiceQuery::kAccessDenied,
     "o Gerenciador de Controle de Serviços do Windows recusou o acesso: consultar, iniciar e "
     "parar o serviço exige um administrador",
     true},
};

// Owns a handle of the service control manager (of the manager itself or
// of one service).
class ScHandle {
 public:
  ScHandle() = default;
  ~ScHandle() { Reset(nullptr); }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  bool ok() const { return h_ != nullptr; }
  SC_HANDLE get() const { return h_; }
  void Reset(SC_HANDLE h) {
    if (h_ != nullptr) CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_ = nullptr;
};

// The service opened for one call; `error` holds GetLastError of the step
// that failed, 0 when both handles are open. The service's handle is
// closed before the manager's.
struct OpenedService {
  OpenedService() {
    manager.Reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.ok()) {
      error = GetLastError();
      return;
    }
    service.Reset(OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (!service.ok()) error = GetLastError();
  }
  ScHandle manager;
  ScHandle service;
  DWORD error = 0;
};

// A failure's code, never 0 (the service control functions give codes far
// below 2^31, so the value stays positive).
int CodeOf(DWORD error) {
  return static_cast<int>(error == 0 ? ERROR_GEN_FAILURE : error);
}

class WindowsServiceManager : public ServiceManager {
 public:
  ServiceQuery Query(ServiceState* state) override {
    lastError_ = 0;
    last_ = Ask(state);
    return last_;
  }

  std::string QueryProblem() const override {
    for (const QueryProblemRow& row : kQueryProblems) {
      if (row.query != last_) continue;
      std::string text = row.text;
      if (row.withCode) text += " (código " + std::to_string(lastError_) + " do Windows)";
      return text;
    }
    return "";
  }

  int Start() override {
    OpenedService opened;
    if (opened.error != 0) return CodeOf(opened.error);
    if (!StartServiceW(opened.service.get(), 0, nullptr)) return CodeOf(GetLastError());
    return 0;
  }

  int Stop() override {
    OpenedService opened;
    if (opened.error != 0) return CodeOf(opened.error);
    SERVICE_STATUS status{};
    if (!ControlService(opened.service.get(), SERVICE_CONTROL_STOP, &status)) {
      return CodeOf(GetLastError());
    }
    return 0;
  }

 private:
  ServiceQuery Ask(ServiceState* state) {
    OpenedService opened;
    if (opened.error != 0) {
      lastError_ = opened.error;
      return QueryOfOpenFailure(opened.error);
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(opened.service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
      lastError_ = GetLastError();
      return lastError_ == ERROR_ACCESS_DENIED ? ServiceQuery::kAccessDenied
                                               : ServiceQuery::kNoManager;
    }
    *state = ServiceState::kUndefined;
    for (const StateRow& row : kStates) {
      if (status.dwCurrentState == row.current) *state = row.state;
    }
    return ServiceQuery::kKnown;
  }

  ServiceQuery last_ = ServiceQuery::kKnown;
  DWORD lastError_ = 0;
};

}  // namespace

std::unique_ptr<ServiceManager> NewPlatformServiceManager() {
  return std::make_unique<WindowsServiceManager>();
}

}  // namespace trova
