/*
 * Keeps a run's status record, reports it to the service manager and acts on the controls that
 * come back. RunServiceMain sets the order: register, publish once, open the way for controls,
 * clear the stop request, report running, run the host loop, shut controls out, report stopped.
 * Report changes the record and publishes it under statusLock_; DeliverControl decides under
 * controlLock_ whether a control is kept, handled or dropped. Handling a control reports too, so
 * controlLock_ is the outer lock and statusLock_ the inner one.
 */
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

// The flags are tested in the order of the cycle's steps, and the first one not set ends the text,
// so counts of steps that were not completed are never shown.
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

}  // namespace

std::string ComposeStatusText(const ServiceStatusRecord& record,
                              const std::optional<CycleOutcome>& lastCycle, bool logFailing) {
  // A state without a row in the table keeps its number: 7 gives "Estado 7".
  std::string text = "Estado " + std::to_string(record.currentState);
  for (const StateWords& s : kStateWords) {
    if (s.state == record.currentState) text = s.words;
  }
  // After a refused report the repeat reads "Parado com falha (código 1066, código específico 2)".
  if (record.win32ExitCode != 0) {
    text += " com falha (código " + std::to_string(record.win32ExitCode) + ", código específico " +
            std::to_string(record.serviceSpecificExitCode) + ")";
  }
  if (logFailing) text += "; o log não está sendo gravado (as linhas vão para o journal)";
  if (lastCycle) text += ". " + CycleText(*lastCycle);
  return text;
}

// Report's steps; the status lock is held by the caller.
void ServiceStatus::ReportLocked(int32_t state, int32_t checkpoint) {
  // A running record at checkpoint 5, reported with kKeepState and kNextCheckpoint, goes out as 6.
  // If that is refused, stopped goes out as 7 and, refused again, as 8; then the loop gives up.
  for (int attempt = 1;; ++attempt) {
    if (checkpoint < 0) {
      ++record_.checkPoint;
    } else {
      record_.checkPoint = static_cast<uint32_t>(checkpoint);
    }
    if (state >= 0) record_.currentState = static_cast<uint32_t>(state);
    if (CurrentRunMode() == RunMode::Console) return;
    if (link_ != nullptr && link_->Publish(record_, ComposeStatusText(record_, lastCycle_,
                                                                      ServiceLog::FileFailing()))) {
      return;
    }
    ServiceLog::Write(LogLevel::Error, "Impossivel setar o status do servico");
    // These codes stay in the record for later reports; only the reset at the start of
    // RunServiceMain clears them.
    record_.win32ExitCode = kErrorServiceSpecificError;
    record_.serviceSpecificExitCode = kExitReportRefused;
    if (attempt >= kMaxReportAttempts) return;
    // The repeat announces the stopped state with the next checkpoint.
    state = static_cast<int32_t>(kServiceStopped);
    checkpoint = kNextCheckpoint;
    // The pause is made with the status lock held, so other reporters wait, up to 200 ms over the
    // two repeats. Without a link there is no queue to wait for.
    if (link_ != nullptr) std::this_thread::sleep_for(kRetryPause);
  }
}

void ServiceStatus::Report(int32_t state, int32_t checkpoint) {
  std::lock_guard<std::mutex> guard(statusLock_);
  ReportLocked(state, checkpoint);
}

void ServiceStatus::HandleControl(uint32_t control) {
  if (control == kServiceControlStop || control == kServiceControlShutdown) {
    ServiceLog::Write(LogLevel::Info, "Inicio da requisicao para termino do servico");
    {
      // The lock is confined to this block because Report takes it again below, and a std::mutex
      // must not be locked twice by one thread.
      std::lock_guard<std::mutex> guard(statusLock_);
      // Latched before Notify: the other way round, RunServiceMain could clear the request and
      // read the latch in between, and the stop would be lost.
      stopLatched_ = true;
    }
    StopEvent::Notify(true);
    ServiceLog::Write(LogLevel::Info, "Todas as funcoes foram notificadas para termino do servico");
    Report(static_cast<int32_t>(kServiceStopPending), kNextCheckpoint);
  }
  Report(kKeepState, kNextCheckpoint);
}

void ServiceStatus::DeliverControl(uint32_t control) {
  const bool stop = control == kServiceControlStop || control == kServiceControlShutdown;
  // Held until HandleControl returns, so RunServiceMain cannot mark the run finished, and report
  // stopped, while a control is still sending its reports.
  std::lock_guard<std::mutex> guard(controlLock_);
  switch (handler_) {
    case HandlerState::kNotRegistered:
      // A flag, not a queue: several early stops or shutdowns are handled as a single stop.
      if (stop) stopBeforeRegistration_ = true;
      return;
    case HandlerState::kRegistered:
      HandleControl(control);
      return;
    case HandlerState::kFinished:
      return;
  }
}

void ServiceStatus::RunServiceMain(ServiceManagerLink& link,
                                   const std::function<void()>& hostLoop) {
  {
    std::lock_guard<std::mutex> guard(statusLock_);
    // stopBeforeRegistration_ is left alone here, since a stop may already have arrived.
    record_ = ServiceStatusRecord{};
  }
  if (!link.Register()) {
    ServiceLog::Write(LogLevel::Error, "Nao foi possivel registar Service Controle Handler");
    {
      std::lock_guard<std::mutex> guard(statusLock_);
      record_.currentState = kServiceStopped;
      record_.win32ExitCode = kErrorServiceSpecificError;
      record_.serviceSpecificExitCode = kExitHandlerNotRegistered;
    }
    {
      std::lock_guard<std::mutex> guard(controlLock_);
      handler_ = HandlerState::kFinished;
    }
    Report(static_cast<int32_t>(kServiceStopped), kNextCheckpoint);
    return;
  }
  {
    // The first report goes out as it is; its result is not looked at.
    std::lock_guard<std::mutex> guard(statusLock_);
    link_ = &link;
    // Published directly, not through ReportLocked, so the checkpoint stays 0 and a refusal does
    // not turn the state into stopped.
    link_->Publish(record_, ComposeStatusText(record_, lastCycle_, ServiceLog::FileFailing()));
  }
  {
    // From here on controls reach the handler; one that came earlier is
    // handled now.
    std::lock_guard<std::mutex> guard(controlLock_);
    handler_ = HandlerState::kRegistered;
    if (stopBeforeRegistration_) {
      stopBeforeRegistration_ = false;
      // Called directly because controlLock_ is already held; DeliverControl would lock it again.
      HandleControl(kServiceControlStop);
    }
  }
  StopEvent::Notify(false);
  bool stopLatched = false;
  {
    std::lock_guard<std::mutex> guard(statusLock_);
    // Read after the clearing: a stop latched later than this also calls Notify later, so its
    // request stands without help.
    stopLatched = stopLatched_;
  }
  // A stop received before the clearing above still counts.
  if (stopLatched) StopEvent::SetQuietly(true);
  Report(kKeepState, kNextCheckpoint);
  Report(static_cast<int32_t>(kServiceRunning), kNextCheckpoint);
  // A stop that came during start-up skips the host loop but still leads to the stopped report
  // below.
  if (!StopEvent::IsSet()) {
    Report(kKeepState, kNextCheckpoint);
    hostLoop();
  }
  {
    std::lock_guard<std::mutex> guard(controlLock_);
    // Set before the last report, so that no control delivered later can follow stopped with
    // another state.
    handler_ = HandlerState::kFinished;
  }
  // The checkpoint restarts at 0; if the report is refused, the repeats carry 1 and 2.
  Report(static_cast<int32_t>(kServiceStopped), 0);
}

void ServiceStatus::RecordCycleOutcome(const CycleOutcome& outcome) {
  std::lock_guard<std::mutex> guard(statusLock_);
  // Replaces the previous outcome; the lock keeps a report from composing its text out of a
  // half-written one.
  lastCycle_ = outcome;
}

ServiceStatusRecord ServiceStatus::Current() const {
  std::lock_guard<std::mutex> guard(statusLock_);
  return record_;
}

}  // namespace trova
