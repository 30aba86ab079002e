// The host's operating-system services: console, keyboard, priority, signals.
// One implementation file per platform (platform_posix.cc on Linux).
#pragma once

#include <functional>
#include <string>

namespace trova::host {

// Console mode start: locale (Brazilian Portuguese when installed), the
// banner on standard output, and the terminal put in non-canonical mode so
// that an Escape byte can be sampled without blocking. Prints only; nothing
// is logged. RestoreConsole undoes the terminal change (also at exit).
void SetUpConsole();
void RestoreConsole();

// True when an Escape byte is waiting on standard input at this instant
// (the "held key" of a terminal). Never blocks; false when stdin is not a
// terminal. Other pending bytes are consumed.
bool EscapeKeyHeld();

// A closed terminal or pipe on standard output must not end the service:
// writes to it then fail quietly instead of raising SIGPIPE.
void IgnoreBrokenPipe();

// Lowers the CPU priority of the process by ten steps (at most to the
// lowest) before threads start; never raises it. True when the process now
// runs below its priority at start or already ran at the lowest.
bool LowerProcessPriority();

// Keeps the passwords the process holds out of core files and away from
// other processes of the same user (no core, not dumpable). True when both
// took effect.
bool KeepSecretsOutOfCoreDumps();

// Blocks SIGINT and SIGTERM in the calling thread (call before any thread is
// created, so every thread inherits the mask) and starts a thread that waits
// for them and calls `onSignal` with the signal's name ("SIGINT", "SIGTERM").
// The handler runs on that thread, never in an asynchronous context.
void StartSignalThread(std::function<void(const char* name)> onSignal);
void StopSignalThread();

}  // namespace trova::host
