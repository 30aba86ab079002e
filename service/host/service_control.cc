#include "service/host/service_control.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "service/host/stop_event.h"
#include "service/log/run_mode.h"
#include "service/log/service_log.h"

namespace trova {
namespace {

// StatusLock: the record, the link, the kept cycle outcome and the stop latch.
std::mutex& StatusLock() {
  static std::mutex lock;
  return lock;
}
ServiceStatusRecord g_record;
ServiceManagerLink* g_link = nullptr;  // the status handle: set once, at registration
std::optional<CycleOutcome> g_lastCycle;
// Set by the stop control. ServiceMain clears the stop request once at its
// start; a stop that came before that clearing is restored from this latch.
bool g_stopLatched = false;

// ControlLock: whether controls can be handled now. Taken before StatusLock,
// LogLock or StateLock, never after them.
enum class HandlerState { kNotRegistered, kRegistered, kFinished };
std::mutex& ControlLock() {
  static std::mutex lock;
  return lock;
}
HandlerState g_handler = HandlerState::kNotRegistered;
bool g_stopBeforeRegistration = false;

// A refused report is repeated after this pause (the manager's queue may be
// full for a moment).
constexpr auto kRetryPause = std::chrono::milliseconds(100);

struct StateWords {
  uint32_t state;
  const char* words;
};
constexpr StateWords kStateWords[] = {
    {kServiceStopped, "Parado"},
    {kServiceStartPending, "Iniciando"},
    {kServiceStopPending, "Encerrando"},
    {kServiceRunning, "Em execução"},
};

// "1 membro", "0 membros", "12 membros".
std::string Count(int32_t n, const char* singular, const char* plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

std::string CycleText(const CycleOutcome& c) {
  std::string text = "Último ciclo " + LocalDateTimeText(c.finishedAt) + ": ";
  if (!c.directoryRead) return text + "falha na consulta ao grupo do Active Directory";
  text += Count(c.members, "membro", "membros");
  if (!c.hsmReached) return text + "; falha no acesso ao HSM";
  if (!c.reconciled) return text + "; reconciliação interrompida";
  text += ", " + Count(c.created, "criado", "criados");
  text += ", " + Count(c.unblocked, "desbloqueado", "desbloqueados");
  text += ", " + Count(c.blocked, "bloqueado", "bloqueados");
  text += ", " + Count(c.removed, "removido", "removidos");
  text += ", " + Count(c.failures, "falha", "falhas");
  if (c.withheld > 0) {
    text += "; proteção contra remoção em massa: " +
            Count(c.withheld, "bloqueio ou remoção retido", "bloqueios ou remoções retidos") +
            " (trovactl allow-removals libera o próximo ciclo)";
  }
  return text;
}

// ReportStatus's steps; StatusLock is held by the caller.
void ReportLocked(int32_t state, int32_t checkpoint) {
  for (int attempt = 1;; ++attempt) {
    if (checkpoint < 0) {
      ++g_record.checkPoint;
    } else {
      g_record.checkPoint = static_cast<uint32_t>(checkpoint);
    }
    if (state >= 0) g_record.currentState = static_cast<uint32_t>(state);
    if (CurrentRunMode() == RunMode::Console) return;
    if (g_link != nullptr &&
        g_link->Publish(g_record,
                        ComposeStatusText(g_record, g_lastCycle, ServiceLog::FileFailing()))) {
      return;
    }
    ServiceLog::Write(LogLevel::Error, "Impossivel setar o status do servico");
    g_record.win32ExitCode = kErrorServiceSpecificError;
    g_record.serviceSpecificExitCode = kExitReportRefused;
    if (attempt >= kMaxReportAttempts) return;
    // The repeat announces the stopped state with the next checkpoint.
    state = static_cast<int32_t>(kServiceStopped);
    checkpoint = kNextCheckpoint;
    if (g_link != nullptr) std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

std::string ComposeStatusText(const ServiceStatusRecord& record,
                              const std::optional<CycleOutcome>& lastCycle, bool logFailing) {
  std::string text = "Estado " + std::to_string(record.currentState);
  for (const StateWords& s : kStateWords) {
    if (s.state == record.currentState) text = s.words;
  }
  if (record.win32ExitCode != 0) {
    text += " com falha (código " + std::to_string(record.win32ExitCode) + ", código específico " +
            std::to_string(record.serviceSpecificExitCode) + ")";
  }
  if (logFailing) text += "; o log não está sendo gravado (as linhas vão para o journal)";
  if (lastCycle) text += ". " + CycleText(*lastCycle);
  return text;
}

void ReportStatus(int32_t state, int32_t checkpoint) {
  std::lock_guard<std::mutex> guard(StatusLock());
  ReportLocked(state, checkpoint);
}

void ControlHandler(uint32_t control) {
  if (control == kServiceControlStop || control == kServiceControlShutdown) {
    ServiceLog::Write(LogLevel::Info, "Inicio da requisicao para termino do servico");
    {
      std::lock_guard<std::mutex> guard(StatusLock());
      g_stopLatched = true;
    }
    StopEvent::Notify(true);
    ServiceLog::Write(LogLevel::Info, "Todas as funcoes foram notificadas para termino do servico");
    ReportStatus(static_cast<int32_t>(kServiceStopPending), kNextCheckpoint);
  }
  ReportStatus(kKeepState, kNextCheckpoint);
}

void DeliverStopControl() {
  std::lock_guard<std::mutex> guard(ControlLock());
  switch (g_handler) {
    case HandlerState::kNotRegistered:
      g_stopBeforeRegistration = true;
      return;
    case HandlerState::kRegistered:
      ControlHandler(kServiceControlStop);
      return;
    case HandlerState::kFinished:
      return;
  }
}

void RunServiceMain(ServiceManagerLink& link, const std::function<void()>& hostLoop) {
  {
    std::lock_guard<std::mutex> guard(StatusLock());
    g_record = ServiceStatusRecord{};
  }
  if (!link.Register()) {
    ServiceLog::Write(LogLevel::Error, "Nao foi possivel registar Service Controle Handler");
    {
      std::lock_guard<std::mutex> guard(StatusLock());
      g_record.currentState = kServiceStopped;
      g_record.win32ExitCode = kErrorServiceSpecificError;
      g_record.serviceSpecificExitCode = kExitHandlerNotRegistered;
    }
    {
      std::lock_guard<std::mutex> guard(ControlLock());
      g_handler = HandlerState::kFinished;
    }
    ReportStatus(static_cast<int32_t>(kServiceStopped), kNextCheckpoint);
    return;
  }
  {
    // The first report goes out as it is; its result is not looked at.
    std::lock_guard<std::mutex> guard(StatusLock());
    g_link = &link;
    g_link->Publish(g_record, ComposeStatusText(g_record, g_lastCycle, ServiceLog::FileFailing()));
  }
  {
    // From here on controls reach the handler; one that came earlier is
    // handled now.
    std::lock_guard<std::mutex> guard(ControlLock());
    g_handler = HandlerState::kRegistered;
    if (g_stopBeforeRegistration) {
      g_stopBeforeRegistration = false;
      ControlHandler(kServiceControlStop);
    }
  }
  StopEvent::Notify(false);
  bool stopLatched = false;
  {
    std::lock_guard<std::mutex> guard(StatusLock());
    stopLatched = g_stopLatched;
  }
  // A stop received before the clearing above still counts.
  if (stopLatched) StopEvent::SetQuietly(true);
  ReportStatus(kKeepState, kNextCheckpoint);
  ReportStatus(static_cast<int32_t>(kServiceRunning), kNextCheckpoint);
  if (!StopEvent::IsSet()) {
    ReportStatus(kKeepState, kNextCheckpoint);
    hostLoop();
  }
  {
    std::lock_guard<std::mutex> guard(ControlLock());
    g_handler = HandlerState::kFinished;
  }
  ReportStatus(static_cast<int32_t>(kServiceStopped), 0);
}

void ReportStatusTick() {
  ReportStatus(kKeepState, kNextCheckpoint);
}

void RecordCycleOutcome(const CycleOutcome& outcome) {
  std::lock_guard<std::mutex> guard(StatusLock());
  g_lastCycle = outcome;
}

ServiceStatusRecord CurrentServiceStatus() {
  std::lock_guard<std::mutex> guard(StatusLock());
  return g_record;
}

void ResetServiceStatusForTesting() {
  std::lock_guard<std::mutex> control(ControlLock());
  std::lock_guard<std::mutex> status(StatusLock());
  g_record = ServiceStatusRecord{};
  g_link = nullptr;
  g_lastCycle.reset();
  g_stopLatched = false;
  g_handler = HandlerState::kNotRegistered;
  g_stopBeforeRegistration = false;
}

}  // namespace trova
