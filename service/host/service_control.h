// The seam to the platform's service manager.
//
// On Linux the service manager is systemd: the program runs as a service when
// systemd started it (NOTIFY_SOCKET is set). Started from a shell without it,
// the dispatcher refuses at once, exactly as the Windows dispatcher refuses a
// program started from a command prompt.
#pragma once

#include <cstdint>

namespace trova {

// Hands ServiceMain to the platform's dispatcher; returns when the service
// has stopped, or at once when the dispatcher refuses. The result is whether
// the dispatcher accepted (the entry does not look at it).
bool StartServiceDispatcher();

// Re-reports the status record (keep the state, next checkpoint) in service
// mode; nothing in console mode. Called once a second by the host loop.
void ReportStatusTick();

// Stop-control path of a termination signal received in service mode.
void HandleStopSignal();

}  // namespace trova
