// socket.h over BSD sockets (Linux).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "net/socket.h"
#include "net/socket_platform.h"

namespace trova::net {
namespace {

// Carries out the socket calls over Linux descriptors, leaving the cause of a failure in errno,
// which LastError() has to read before another call changes it. An outgoing connect takes the
// platform steps in order: Resolve fills the endpoints, OpenNonBlocking makes a socket for one,
// StartConnect begins, WaitConnectEnded waits and ConnectResult gives the outcome. Listen uses
// Resolve too, but binds just the first address. Both waits share PollOne, and sockets are made
// close-on-exec so that programs started by the process do not keep them open.
int Fd(Socket s) {
  return static_cast<int>(s);
}

bool SetFlag(Socket s, int level, int option, bool on) {
  const int value = on ? 1 : 0;
  return ::setsockopt(Fd(s), level, option, &value, sizeof value) == 0;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// poll() on one descriptor; a wait cut short by a signal goes on for the
// time that is left.
WaitResult PollOne(Socket s, short events, int timeoutMs) {
  // The end is fixed once, so signals cannot stretch the wait: with timeoutMs 500 and a signal
  // after 200 ms, the next poll gets 300.
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    pollfd p{Fd(s), events, 0};
    const int64_t left = deadline - NowMs();
    const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) return WaitResult::kReady;
    if (r == 0) return WaitResult::kTimedOut;
    if (errno != EINTR) return WaitResult::kFailed;
  }
}

}  // namespace

bool StartSockets() {
  return true;
}

Socket Listen(const std::string& address, std::uint16_t port, int backlog) {
  std::vector<platform::Endpoint> endpoints;
  if (platform::Resolve(address, port, &endpoints) != 0) {
    // Resolver codes are not errno values, so LastError() is given one that ErrorText can put into
    // words.
    errno = EADDRNOTAVAIL;
    return kNoSocket;
  }
  const platform::Endpoint& e = endpoints.front();
  const int fd = ::socket(e.family, e.type | SOCK_CLOEXEC, e.protocol);
  if (fd < 0) return kNoSocket;
  SetFlag(fd, SOL_SOCKET, SO_REUSEADDR, true);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(e.address.data()), e.length) != 0 ||
      ::listen(fd, backlog) != 0) {
    // close() may overwrite errno, so the cause of the failed bind or listen is kept across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return kNoSocket;
  }
  return fd;
}

// After a bind to port 0 this tells which port the system chose; a result of 0 means failure or
// another address family.
std::uint16_t LocalPort(Socket s) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  if (bound.ss_family == AF_INET) {
    // The port is stored high byte first: 443 lies in memory as 01 BB, which a little-endian
    // machine would read as 47873 without ntohs.
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  }
  if (bound.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  }
  return 0;
}

Socket Accept(Socket listener) {
  for (;;) {
    const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd >= 0 ? fd : kNoSocket;
  }
}

bool IsNumericAddress(const std::string& text) {
  unsigned char probe[16];
  return ::inet_pton(AF_INET, text.c_str(), probe) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), probe) == 1;
}

WaitResult WaitReady(Socket s, Want want, int timeoutMs) {
  return PollOne(s, want == Want::kRead ? POLLIN : POLLOUT, timeoutMs);
}

std::ptrdiff_t Send(Socket s, const void* data, std::size_t size) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, whose
  // default action ends the process.
  return ::send(Fd(s), data, size, MSG_NOSIGNAL);
}

std::ptrdiff_t Receive(Socket s, void* data, std::size_t size) {
  return ::recv(Fd(s), data, size, 0);
}

bool IsWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

bool SetBlocking(Socket s, bool blocking) {
  const int flags = ::fcntl(Fd(s), F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(Fd(s), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool SetNoDelay(Socket s, bool on) {
  return SetFlag(s, IPPROTO_TCP, TCP_NODELAY, on);
}

bool SetKeepAlive(Socket s, bool on) {
  return SetFlag(s, SOL_SOCKET, SO_KEEPALIVE, on);
}

void Shutdown(Socket s) {
  ::shutdown(Fd(s), SHUT_RDWR);
}

void Close(Socket s) {
  if (s != kNoSocket) ::close(Fd(s));
}

int LastError() {
  return errno;
}

std::string ErrorText(int error) {
  // The resolver's codes (EAI_*) are negative, errno values positive.
  return error < 0 ? ::gai_strerror(error) : std::strerror(error);
}

// Blocks SIGPIPE for the calling thread and records whether it was blocked or pending before. The
// mask belongs to the thread, so the scope must end on the thread that began it.
NoPipeSignalScope::NoPipeSignalScope() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  wasBlocked_ = sigismember(&old, SIGPIPE) == 1;
  if (!wasBlocked_) {
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
}

NoPipeSignalScope::~NoPipeSignalScope() {
  if (wasBlocked_) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A SIGPIPE raised within the scope is consumed before the unblocking below, which would
  // otherwise deliver it. One that was pending beforehand is left for its owner.
  if (!wasPending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{};
      sigtimedwait(&pipe, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

namespace platform {

int Resolve(const std::string& host, std::uint16_t port, std::vector<Endpoint>* out) {
  out->clear();
  // An empty name would be the local host to some resolvers: never a peer.
  if (host.empty()) return EAI_NONAME;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return rc;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  *out = EndpointsOf(found);
  // EndpointsOf can skip entries, so an empty result is turned into an error; Listen relies on
  // this when it takes front().
  return out->empty() ? EAI_NONAME : 0;
}

Socket OpenNonBlocking(const Endpoint& e) {
  const int fd = ::socket(e.family, e.type | SOCK_NONBLOCK | SOCK_CLOEXEC, e.protocol);
  if (fd < 0) return kNoSocket;
  SetNoDelay(fd, true);
  return fd;
}

int StartConnect(Socket s, const Endpoint& e) {
  if (::connect(Fd(s), reinterpret_cast<const sockaddr*>(e.address.data()), e.length) == 0) {
    return kConnectedNow;
  }
  return errno == EINPROGRESS ? kInProgress : errno;
}

// poll also wakes for errors and hang-ups, so a refused connect ends the wait too: kReady means
// ended, not connected.
WaitResult WaitConnectEnded(Socket s, int timeoutMs) {
  return PollOne(s, POLLOUT, timeoutMs);
}

// Reading SO_ERROR also clears it, so the caller has to keep the result: a second read could give
// 0 for a failed connect.
int ConnectResult(Socket s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

const int kRefusedError = ECONNREFUSED;
const int kTimedOutError = ETIMEDOUT;

}  // namespace platform
}  // namespace trova::net
