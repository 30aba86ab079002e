// The service program's single entry: switch rule, console set-up and banner,
// start-up and tear-down with their log lines, and the host loop shared by
// both run modes.
#pragma once

namespace trova {

// The whole program; returns the process's exit code: always 0, except for
// the dry run (switch "--plan"), whose codes are in plan_mode.h.
int RunServiceProgram(int argc, const char* const* argv);

struct ServiceContext;
class ServiceStatus;

// Starts the worker thread, polls once a second (the status re-report when
// `status` is given, i.e. in service mode; the Escape key) until the stop
// request is set, then waits for the worker.
void RunUntilStopped(ServiceContext& context, ServiceStatus* status);

}  // namespace trova
