// The service's stop request. Every long-running step of the worker asks
// IsSet between its steps; the stop control, the Escape key, Ctrl+C and
// SIGTERM set it through Notify(true).
//
// Thread-safe: the flag is read and written under StateLock, which guards
// nothing else and is never held while a line is logged.
#pragma once

#include "common/stop_request.h"

namespace trova {

// The stop request as the layers below the host take it: IsSet asks the
// flag, Request notifies a stop (with its log line).
StopRequest HostStopRequest();

}  // namespace trova

namespace trova::StopEvent {

bool IsSet();

// Logs "Notificacao de 'shutdown' recebida" (stop) or "Notificacao para
// continuar o servico recebida" (continue), then sets the flag to `stop`.
void Notify(bool stop);

// Sets the flag without a log line: for signal threads and tests.
void SetQuietly(bool stop);

}  // namespace trova::StopEvent
