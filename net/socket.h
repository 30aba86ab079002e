// TCP sockets as the HSM client's TLS transport and the LDAP connection use
// them: start the socket layer, resolve and connect with a deadline, wait
// until a socket is readable or writable, send without a signal, receive,
// the few options both set, shutdown and close, and the system's error
// codes with their text. One implementation file per platform: BSD sockets
// on Linux (socket_posix.cc), Winsock on Windows (socket_windows.cc).
// Loopback listeners (Listen, Accept) exist for tests and peers on this
// machine.
//
// Ownership: a Socket is a plain handle (a descriptor on Linux, a SOCKET on
// Windows); whoever receives one from Connect, Listen or Accept owns it and
// gives it back with Close. Nothing here closes a socket it did not open.
//
// Thread safety: every function is safe to call from any thread on distinct
// sockets. On one socket, Shutdown may be called from another thread while
// a call of the owner's is blocked in it, to wake that call; Close must not
// race with anything else on the same socket.
//
// Failure: nothing throws. A call that fails says so in its result; the
// system's error code is LastError() right after the call (errno on Linux,
// WSAGetLastError() on Windows) and ErrorText() turns a code into text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace trova::net {

// A descriptor on Linux, a SOCKET on Windows (pointer-sized there).
using Socket = std::intptr_t;
// No socket: -1 on Linux, INVALID_SOCKET (all bits set) on Windows.
inline constexpr Socket kNoSocket = -1;

using Clock = std::chrono::steady_clock;

// Starts the process's socket layer the first time it is called (Windows:
// WSAStartup for version 2.2; Linux: nothing) and returns whether it is up;
// later calls return the first answer. Connect, Listen and IsNumericAddress
// call it themselves; a caller that hands sockets to another library first
// only needs it for that library's own socket calls. The layer stays up for
// the life of the process.
bool StartSockets();

enum class ConnectOutcome {
  kConnected,
  kNotResolved,  // the name has no address (error: the resolver's code)
  kRefused,      // nobody listens at the address (error: the system's code)
  kUnreachable,  // any other failure of the last address tried (error: the system's code)
  kTimedOut,     // the deadline passed (error 0), or the system gave up (its code)
  kCancelled,    // the cancel check asked to stop (error 0)
};

struct ConnectStatus {
  ConnectOutcome outcome = ConnectOutcome::kConnected;
  int error = 0;       // the system's or the resolver's code; 0 when none applies
  std::string detail;  // that code's text (UTF-8); empty when error is 0

  bool ok() const { return outcome == ConnectOutcome::kConnected; }
};

struct ConnectOptions {
  Clock::time_point deadline;  // the whole connect (every address) ends by then
  bool blocking = false;       // the connected socket's mode
  bool keepAlive = false;      // SO_KEEPALIVE on the connected socket
  // Asked each time `slice` passes without the connection completing (never
  // before: a peer that answers at once is never interrupted); true stops
  // the connect with kCancelled. May be empty.
  std::function<bool()> cancel;
  std::chrono::milliseconds slice{60000};
};

// Resolves `host` (a DNS name, IPv4 or IPv6 text) and connects to `port` at
// each of its addresses in turn until one accepts, with TCP_NODELAY set.
// On success *out is the connected socket (its mode as options.blocking
// asks), not inheritable by child processes; on failure *out is kNoSocket
// and the status says why, after the last address tried. A deadline or a
// cancel ends the whole connect at once.
ConnectStatus Connect(const std::string& host, std::uint16_t port, const ConnectOptions& options,
                      Socket* out);

// A listening TCP socket on `address` (numeric) at `port`, or at a port of
// the system's choice when it is 0 (LocalPort tells which), with `backlog`
// as the queue of connections not yet accepted. Blocking. kNoSocket on
// failure (LastError() says why).
Socket Listen(const std::string& address, std::uint16_t port, int backlog);
// The local port of a bound socket; 0 when it cannot be read.
std::uint16_t LocalPort(Socket s);
// The next connection waiting on `listener` (blocking, as the listener is);
// kNoSocket on failure.
Socket Accept(Socket listener);

// Whether `text` is a numeric IPv4 or IPv6 address (no brackets).
bool IsNumericAddress(const std::string& text);

enum class Want { kRead, kWrite };
enum class WaitResult {
  kReady,  // a call of that kind would not block now (data, end of stream or an error to pick up)
  kTimedOut,  // timeoutMs passed first
  kFailed,    // the wait itself failed (LastError() says why)
};
// Waits up to timeoutMs (0: just looks) until `s` is ready for `want`. A
// wait interrupted by a signal goes on for the time that is left.
WaitResult WaitReady(Socket s, Want want, int timeoutMs);

// Sends up to `size` bytes; never raises a signal when the peer has gone
// (the call fails instead). Returns how many were sent, or -1 (LastError()
// says why; IsWouldBlock tells a full buffer of a non-blocking socket).
std::ptrdiff_t Send(Socket s, const void* data, std::size_t size);
// Receives up to `size` bytes: how many came, 0 at the peer's orderly end,
// or -1 (LastError() says why).
std::ptrdiff_t Receive(Socket s, void* data, std::size_t size);

// Whether a failed Send or Receive only has to be tried again once the
// socket is ready (non-blocking socket with nothing to do, or interrupted).
bool IsWouldBlock(int error);

// Blocking or non-blocking mode; false when it cannot be set.
bool SetBlocking(Socket s, bool blocking);
// TCP_NODELAY (no coalescing of small writes); false when it cannot be set.
bool SetNoDelay(Socket s, bool on);
// SO_KEEPALIVE (the system probes an idle peer); false when it cannot be set.
bool SetKeepAlive(Socket s, bool on);

// Ends both directions of the connection without releasing the socket. A
// call blocked in `s` on another thread returns at once (this is how a
// watchdog ends a read that a library started and cannot finish); later
// calls on `s` fail. Safe to call more than once.
void Shutdown(Socket s);
// Releases the socket; kNoSocket is ignored.
void Close(Socket s);

// The calling thread's last socket error (errno; WSAGetLastError()).
int LastError();
// The system's text for a socket or resolver error code (UTF-8).
std::string ErrorText(int error);

// While one lives, a write by any library on this thread to a socket whose
// peer has gone fails with an error instead of ending the process: for
// libraries that write to a socket they were given without asking for
// Send's guarantee. Linux: SIGPIPE is blocked for the thread, and one raised
// meanwhile is taken off it before the old mask comes back. Windows has no
// such signal: nothing to do. Lives on one thread; not copyable.
class NoPipeSignalScope {
 public:
  NoPipeSignalScope();
  ~NoPipeSignalScope();
  NoPipeSignalScope(const NoPipeSignalScope&) = delete;
  NoPipeSignalScope& operator=(const NoPipeSignalScope&) = delete;

 private:
  bool wasBlocked_ = false;
  bool wasPending_ = false;
};

}  // namespace trova::net
