// The seam to the platform's service manager: the status record and its
// reports, the controls, the dispatcher, and the link that carries the
// reports. One header; the platform-free logic is service_control.cc, the
// platform's side one file per platform (service_control_posix.cc: systemd;
// service_control_windows.cc: the Windows service control manager).
//
// On Windows the dispatcher is StartServiceCtrlDispatcherW, which refuses at
// once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) a program started from a
// command prompt. Registration is RegisterServiceCtrlHandlerExW, made with
// the run's ServiceStatus as the handler's context: the handler, on the
// dispatcher's thread (the entry's), hands every control it receives to
// ServiceStatus::DeliverControl. A report is SetServiceStatus with the
// record's seven fields; the status text has no place there and is dropped.
//
// On Linux the service manager is systemd. The program runs as a service
// when systemd started it (NOTIFY_SOCKET is set); started from a shell
// without it, the dispatcher refuses at once, exactly as the Windows
// dispatcher refuses a program started from a command prompt. The only
// control is the stop: SIGTERM, which the signal thread hands to
// ServiceStatus::DeliverStopControl. Each report is one datagram on the
// notification socket:
//   STATUS=<the state in words and the last cycle's outcome>
//   READY=1                      when running
//   STOPPING=1                   when stop pending
//   EXTEND_TIMEOUT_USEC=<n>      the wait hint, while start or stop pending
//   ERRNO=<exit code>            and EXIT_STATUS=<service-specific exit code>,
//                                when the record carries a failure
//   X_TROVA_STATE=<n>            the record's state and checkpoint as numbers
//   X_TROVA_CHECKPOINT=<n>       (systemd ignores X_ fields; tests and
//                                diagnostics read them)
// Registration checks that NOTIFY_SOCKET names a socket address systemd
// could have given (an absolute path or an abstract name that fits a socket
// address); a report is refused when the datagram cannot be sent.
//
// Threads: the entry's thread calls StartServiceDispatcher, which runs the
// service procedure on a service thread of its own and waits for it; the
// thread that receives controls (Windows: the dispatcher's, which is the
// entry's; Linux: the signal thread) calls ServiceStatus::DeliverControl or
// DeliverStopControl; the host loop (on the service thread) calls
// ServiceStatus::Tick.
//
// Thread-safety: every ServiceStatus member may be called from any thread.
// Every update of the record and the report that follows happen under one
// lock (the object's status lock), so reports never interleave; lines may
// be logged while it is held, but it is never taken while LogLock or
// StateLock is held. Nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/engine/cycle_outcome.h"

namespace trova {

// Values of the record's fields (the platform's SERVICE_STATUS numbering).
inline constexpr uint32_t kServiceWin32OwnProcess = 16;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceAcceptStop = 1;
inline constexpr uint32_t kServiceAcceptShutdown = 4;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kStartWaitHintMs = 2000;

// Service-specific exit codes.
inline constexpr uint32_t kExitHandlerNotRegistered = 1;
inline constexpr uint32_t kExitReportRefused = 2;

// Controls the handler receives.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;

// ServiceStatus::Report arguments: a negative state keeps the current one, a negative
// checkpoint means the current checkpoint plus one.
inline constexpr int32_t kKeepState = -1;
inline constexpr int32_t kNextCheckpoint = -1;

// How many times one ServiceStatus::Report call reports before it gives up: the first
// report and, after a refusal, the stopped report repeated.
inline constexpr int kMaxReportAttempts = 3;

// The status record, field for field in the platform's order.
struct ServiceStatusRecord {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t currentState = kServiceStartPending;
  uint32_t controlsAccepted = kServiceAcceptStop | kServiceAcceptShutdown;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = kStartWaitHintMs;

  bool operator==(const ServiceStatusRecord&) const = default;
};

// The service manager as the status logic sees it (one implementation per
// platform, made by MakePlatformServiceLink). Implementations are used
// by one thread at a time (the status lock serialises Publish; Register is called
// once, before any Publish through this link).
class ServiceManagerLink {
 public:
  virtual ~ServiceManagerLink() = default;
  // Registers the service for controls; false when the platform refuses.
  virtual bool Register() = 0;
  // Reports one record; `statusText` is the state in words (UTF-8, one
  // line). False when the manager refuses the report.
  virtual bool Publish(const ServiceStatusRecord& record, const std::string& statusText) = 0;
};

// The status text of a record: the state in words, whether the log file is
// missing lines (`logFailing`: ServiceLog::FileFailing; the lines then go to
// the journal) and, when a cycle has been run, its outcome, e.g. "Em
// execução. Último ciclo 15/12/2026 10:31:02: 12 membros, 3 criados, 9
// desbloqueados, 0 bloqueados, 0 removidos, 0 falhas". Times are local. Pure.
std::string ComposeStatusText(const ServiceStatusRecord& record,
                              const std::optional<CycleOutcome>& lastCycle, bool logFailing);

// The service's side of the service manager for one run: the status record,
// the link it is reported through (once registered), the last cycle's
// outcome for the status text, and whether controls can be handled yet.
// The entry owns the one object of a run and keeps it until no thread may
// deliver a control any more (Linux: the signal thread has stopped;
// Windows: the dispatcher has returned); the link handed to RunServiceMain
// must live as long.
class ServiceStatus {
 public:
  ServiceStatus() = default;
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // Updates the record and reports it (see the .cc for the steps). In
  // console mode the record is updated and nothing is reported.
  void Report(int32_t state, int32_t checkpoint);

  // A control from the service manager. Stop and shutdown write their three
  // lines, set the stop request and report stop pending; every control then
  // re-reports the current state with the next checkpoint.
  void HandleControl(uint32_t control);

  // A control as the platform delivers it (Windows: the control handler;
  // Linux: SIGTERM, through DeliverStopControl). Before RunServiceMain has
  // registered the handler, a stop or shutdown is kept and handled as a
  // stop right after the first report, and any other control is dropped
  // (nothing can be reported yet); after it has reported stopped every
  // control is ignored, the run being over. In between: HandleControl.
  void DeliverControl(uint32_t control);
  void DeliverStopControl() { DeliverControl(kServiceControlStop); }

  // ServiceMain's steps with `hostLoop` as the host loop (RunUntilStopped in
  // the program). Returns after the stopped state has been reported.
  void RunServiceMain(ServiceManagerLink& link, const std::function<void()>& hostLoop);

  // Keeps the last cycle's outcome for the status text; the next report
  // shows it. Matches CycleObserver.
  void RecordCycleOutcome(const CycleOutcome& outcome);

  // Re-reports the record (keep the state, next checkpoint) in service
  // mode; nothing in console mode. Called once a second by the host loop.
  void Tick() { Report(kKeepState, kNextCheckpoint); }

  // A copy of the record (for tests and diagnostics).
  ServiceStatusRecord Current() const;

 private:
  enum class HandlerState { kNotRegistered, kRegistered, kFinished };
  void ReportLocked(int32_t state, int32_t checkpoint);

  // controlLock_: whether controls can be handled now. Taken before
  // statusLock_, LogLock or StateLock, never after them.
  std::mutex controlLock_;
  HandlerState handler_ = HandlerState::kNotRegistered;
  bool stopBeforeRegistration_ = false;

  // statusLock_: the record, the link, the kept cycle outcome and the stop
  // latch.
  mutable std::mutex statusLock_;
  ServiceStatusRecord record_;
  ServiceManagerLink* link_ = nullptr;  // the status handle: set once, at registration
  std::optional<CycleOutcome> lastCycle_;
  // Set by the stop control. RunServiceMain clears the stop request once at
  // its start; a stop that came before that clearing is restored from this
  // latch.
  bool stopLatched_ = false;
};

// Platform side (service_control_<platform>.cc) -----------------------------

// True when the process was started by the service manager (Linux:
// NOTIFY_SOCKET is set; Windows: the parent process is the service control
// manager's, services.exe).
bool StartedByServiceManager();

// The link to the platform's service manager for the run of `status`, which
// must outlive the link. On Windows its registration makes `status` the
// control handler's context, so that controls reach
// ServiceStatus::DeliverControl; on Linux controls come through the signal
// thread and `status` is not used.
std::unique_ptr<ServiceManagerLink> MakePlatformServiceLink(ServiceStatus& status);

// Hands `serviceMain` to the platform's dispatcher, which runs it on a thread
// of its own; returns when it has returned, or at once when the dispatcher
// refuses. The result is whether the dispatcher accepted.
bool StartServiceDispatcher(const std::function<void()>& serviceMain);

// Tells the service manager, in words, why the service ends before it could
// report anything else (systemd shows it as the unit's status; on Windows,
// where the dispatcher is never contacted then, it is an error event of the
// source "trovasync" in the Application event log). Nothing when not started
// by the service manager.
void ReportEarlyFailure(const std::string& statusText);

// How texts for a person name this platform's service manager: what runs
// the program as a service and what -i installs and -d removes (the usage,
// the refusal at a prompt). Static strings, UTF-8.
struct ServiceManagerNames {
  const char* service;       // "serviço do systemd"; "serviço do Windows"
  const char* registration;  // "a unidade do systemd"; "o serviço do Windows"
};
ServiceManagerNames PlatformServiceManagerNames();

// systemd's datagram of one report (exposed for tests; Linux only, where
// service_control_posix.cc defines it).
std::string NotificationText(const ServiceStatusRecord& record, const std::string& statusText);

}  // namespace trova
