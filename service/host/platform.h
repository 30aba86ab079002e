// The host's operating-system services: console, keyboard, priority, signals.
// One implementation file per platform (platform_posix.cc on Linux).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace trova::host {

// Console mode start: locale (Brazilian Portuguese when installed), the
// banner on standard output, and the terminal put in non-canonical mode so
// that an Escape byte can be sampled without blocking. Prints only; nothing
// is logged. RestoreConsole undoes the terminal change (also at exit).
void SetUpConsole();
void RestoreConsole();

// True when the Escape key was pressed since the last call (the "held key"
// of a terminal): a lone Escape byte on standard input. Arrow, function and
// Alt+key sequences also begin with an Escape byte and do not count; an
// Escape that ends what is pending counts when nothing follows it within a
// few milliseconds. False when stdin is not a terminal. Pending bytes are
// consumed.
bool EscapeKeyHeld();

// What a chunk of terminal input holds (pure; exposed for tests).
enum class EscapeScan {
  kNone,     // no lone Escape
  kLone,     // an Escape on its own, followed by other keys
  kPending,  // ends in an Escape: lone only if nothing follows it soon
};
EscapeScan ScanForLoneEscape(std::string_view input);

// A closed terminal or pipe on standard output must not end the service:
// writes to it then fail quietly instead of raising SIGPIPE.
void IgnoreBrokenPipe();

// Lowers the CPU priority of the process by ten steps (at most to the
// lowest) before threads start; never raises it. True when the process now
// runs below its priority at start or already ran at the lowest.
bool LowerProcessPriority();

// Blocks SIGINT and SIGTERM in the calling thread (call before any thread is
// created, so every thread inherits the mask) and starts a thread that waits
// for them and calls `onSignal` with the signal's name ("SIGINT", "SIGTERM").
// The handler runs on that thread, never in an asynchronous context.
void StartSignalThread(std::function<void(const char* name)> onSignal);
void StopSignalThread();

}  // namespace trova::host
