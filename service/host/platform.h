// The host's operating-system services: console, keyboard, priority, signals.
// One implementation file per platform (platform_posix.cc, platform_windows.cc);
// the scan of terminal input is platform-free (escape_scan.cc).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace trova::host {

// Console mode start: locale (Brazilian Portuguese when installed), the
// banner on standard output, and the console made ready for the Escape key
// to be sampled without blocking. POSIX: the terminal in non-canonical mode.
// Windows: UTF-8 output code page (the program's texts are UTF-8) and
// console input without line editing, mouse or quick edit (a selection
// would freeze every writer of the console, the log among them); the font
// is left as it is, so the banner is the same as on Linux. Prints only; nothing is logged.
// RestoreConsole undoes the changes (also at exit); it may be called twice.
void SetUpConsole();
void RestoreConsole();

// True when the Escape key was pressed since the last call (the "held key"
// of a terminal). POSIX: a lone Escape byte on standard input; arrow,
// function and Alt+key sequences also begin with an Escape byte and do not
// count; an Escape that ends what is pending counts when nothing follows it
// within a few milliseconds. Windows: a key-down event of the Escape key in
// the console input. False when stdin is not a terminal (console) or
// SetUpConsole did not run. Pending input is consumed; never blocks.
bool EscapeKeyHeld();

// What a chunk of terminal input holds (pure; exposed for tests).
enum class EscapeScan {
  kNone,     // no lone Escape
  kLone,     // an Escape on its own, followed by other keys
  kPending,  // ends in an Escape: lone only if nothing follows it soon
};
EscapeScan ScanForLoneEscape(std::string_view input);

// A closed terminal or pipe on standard output must not end the service:
// writes to it then fail quietly instead of raising SIGPIPE. (Windows has no
// such signal: there is nothing to do.)
void IgnoreBrokenPipe();

// Lowers the CPU priority of the process before threads start; never raises
// it. POSIX: ten nice steps down, at most to the lowest; true when the
// process now runs below its priority at start or already ran at the lowest.
// Windows: the below-normal priority class; true when the process now runs
// in it, or already ran there or in the idle class.
bool LowerProcessPriority();

// Starts a thread that receives the requests to end the program and calls
// `onSignal` with the request's name; `onSignal` runs on that thread, never
// in an asynchronous context. Call before any other thread is created.
// POSIX: SIGINT and SIGTERM ("SIGINT", "SIGTERM"), blocked in the calling
// thread so that every later thread inherits the mask. Windows: the console
// events "CTRL_C_EVENT", "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT",
// "CTRL_LOGOFF_EVENT" (console mode only: a service hears every user's
// logoff) and "CTRL_SHUTDOWN_EVENT". Windows ends the process as soon as a
// close, logoff or shutdown has been handled, so for those the system's
// handler thread then waits for the program to end on its own (main
// returning), up to the system's limit (about 5 s after a console close).
// After StopSignalThread the requests are no longer delivered, and a close
// still waits for the program's end.
void StartSignalThread(std::function<void(const char* name)> onSignal);
void StopSignalThread();

}  // namespace trova::host
