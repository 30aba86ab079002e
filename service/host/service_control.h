// The seam to the platform's service manager, as the entry sees it.
//
// On Linux the service manager is systemd: the program runs as a service when
// systemd started it (NOTIFY_SOCKET is set). Started from a shell without it,
// the dispatcher refuses at once, exactly as the Windows dispatcher refuses a
// program started from a command prompt.
//
// Threads: the entry's thread calls StartServiceDispatcher, which runs
// ServiceMain on a service thread of its own and waits for it; the signal
// thread calls HandleStopSignal; the host loop (on the service thread) calls
// ReportStatusTick. The status logic behind them is service_status.h.
#pragma once

#include <cstdint>

namespace trova {

// Hands ServiceMain to the platform's dispatcher; returns when the service
// has stopped, or at once when the dispatcher refuses. The result is whether
// the dispatcher accepted (the entry does not look at it).
bool StartServiceDispatcher();

// The service procedure: registers the control handler and the cycle
// observer, reports the start-up states, runs RunUntilStopped and reports
// the stopped state. Its arguments are ignored.
void ServiceMain(int argc, char** argv);

// Re-reports the status record (keep the state, next checkpoint) in service
// mode; nothing in console mode. Called once a second by the host loop.
void ReportStatusTick();

// Stop-control path of a termination signal received in service mode.
void HandleStopSignal();

}  // namespace trova
