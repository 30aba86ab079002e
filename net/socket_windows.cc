// socket.h over Winsock 2 (Windows).
#include <winsock2.h>
#include <windows.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "net/socket.h"
#include "net/socket_platform.h"

namespace trova::net {
namespace {

// Performs the socket calls over Winsock, where the cause of a failure is kept per thread and read
// by WSAGetLastError instead of errno. Winsock must be started first: Listen, Resolve and
// IsNumericAddress see to it through StartSockets, and the other calls count on that having
// happened. Listening and connecting sockets both come from NewSocket, while Wide and Utf8 convert
// text between UTF-8 and the UTF-16 of the system calls. A connect runs from Resolve through
// OpenNonBlocking, StartConnect and WaitConnectEnded to ConnectResult.
SOCKET Handle(Socket s) {
  return static_cast<SOCKET>(s);
}

Socket FromHandle(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX));
  // The first call only measures, the second fills. As the length is passed in, no terminator is
  // counted: a two-byte "é" gives a length of 1.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8(const wchar_t* wide, int length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide, length, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

bool SetFlag(Socket s, int level, int option, bool on) {
  const BOOL value = on ? TRUE : FALSE;
  return ::setsockopt(Handle(s), level, option, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

bool SetNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(Handle(s), FIONBIO, &mode) == 0;
}

// A socket of the process, never handed to child processes; overlapped as
// socket() makes them, so that blocking calls can be cancelled.
Socket NewSocket(int family, int type, int protocol) {
  return FromHandle(::WSASocketW(family, type, protocol, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

// Winsock counts bytes in an int: a buffer of 3221225472 bytes is offered as 2147483647, and the
// caller has to go on from the count returned.
int ClampToInt(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

bool StartSockets() {
  static std::once_flag once;
  static int failure = 0;
  // WSAStartup returns its code directly, so the code is stored once and set as the last error for
  // each caller, including threads that did not run the startup. Concurrent first callers wait in
  // call_once until the result is there.
  std::call_once(once, [] {
    WSADATA data{};
    failure = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (failure != 0) ::WSASetLastError(failure);
  return failure == 0;
}

Socket Listen(const std::string& address, std::uint16_t port, int backlog) {
  if (!StartSockets()) return kNoSocket;
  std::vector<platform::Endpoint> endpoints;
  // GetAddrInfoW returns Winsock error codes, so the code can be passed on as the last error
  // without translation.
  if (const int rc = platform::Resolve(address, port, &endpoints); rc != 0) {
    ::WSASetLastError(rc);
    return kNoSocket;
  }
  const platform::Endpoint& e = endpoints.front();
  const Socket s = NewSocket(e.family, e.type, e.protocol);
  if (s == kNoSocket) return kNoSocket;
  // No SO_REUSEADDR: on Windows it would let another socket take the port.
  SetFlag(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, true);
  if (::bind(Handle(s), reinterpret_cast<const sockaddr*>(e.address.data()),
             static_cast<int>(e.length)) != 0 ||
      ::listen(Handle(s), backlog) != 0) {
    // closesocket may replace the last error, so it is saved first and set again afterwards.
    const int error = ::WSAGetLastError();
    ::closesocket(Handle(s));
    ::WSASetLastError(error);
    return kNoSocket;
  }
  return s;
}

std::uint16_t LocalPort(Socket s) {
  sockaddr_storage bound{};
  int length = sizeof bound;
  if (::getsockname(Handle(s), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  if (bound.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  }
  if (bound.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  }
  return 0;
}

Socket Accept(Socket listener) {
  const Socket s = FromHandle(::accept(Handle(listener), nullptr, nullptr));
  if (s != kNoSocket) {
    // accept takes no flags, so inheritance is switched off on the new handle, as NewSocket does
    // at creation.
    SetHandleInformation(reinterpret_cast<HANDLE>(Handle(s)), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

bool IsNumericAddress(const std::string& text) {
  if (!StartSockets()) return false;
  const std::wstring wide = Wide(text);
  unsigned char probe[16];
  return ::InetPtonW(AF_INET, wide.c_str(), probe) == 1 ||
         ::InetPtonW(AF_INET6, wide.c_str(), probe) == 1;
}

WaitResult WaitReady(Socket s, Want want, int timeoutMs) {
  // POLLRDNORM/POLLWRNORM: WSAPoll refuses some of the bits POLLIN carries
  // on older systems.
  WSAPOLLFD p{};
  p.fd = Handle(s);
  p.events = want == Want::kRead ? POLLRDNORM : POLLWRNORM;
  const int r = ::WSAPoll(&p, 1, timeoutMs);
  // Errors and hang-ups also count as events, so kReady can mean that the next Send or Receive
  // will fail at once.
  if (r > 0) return WaitResult::kReady;
  return r == 0 ? WaitResult::kTimedOut : WaitResult::kFailed;
}

std::ptrdiff_t Send(Socket s, const void* data, std::size_t size) {
  // Windows raises no signal for a peer that went away.
  const int r = ::send(Handle(s), static_cast<const char*>(data), ClampToInt(size), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

std::ptrdiff_t Receive(Socket s, void* data, std::size_t size) {
  const int r = ::recv(Handle(s), static_cast<char*>(data), ClampToInt(size), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

bool IsWouldBlock(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

bool SetBlocking(Socket s, bool blocking) {
  return SetNonBlocking(s, !blocking);
}

bool SetNoDelay(Socket s, bool on) {
  return SetFlag(s, IPPROTO_TCP, TCP_NODELAY, on);
}

bool SetKeepAlive(Socket s, bool on) {
  return SetFlag(s, SOL_SOCKET, SO_KEEPALIVE, on);
}

void Shutdown(Socket s) {
  ::shutdown(Handle(s), SD_BOTH);
  // A blocking receive that has begun may wait on after a shutdown on
  // Windows; cancelling the socket's pending calls ends it.
  ::CancelIoEx(reinterpret_cast<HANDLE>(Handle(s)), nullptr);
}

void Close(Socket s) {
  if (s != kNoSocket) ::closesocket(Handle(s));
}

int LastError() {
  return ::WSAGetLastError();
}

std::string ErrorText(int error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, hence the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are,
  // since no arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = length > 0 ? Utf8(text, static_cast<int>(length)) : std::string("error");
  if (text != nullptr) LocalFree(text);
  // System messages usually end in a line break; without it the code follows on the same line, as
  // in "... (10061)". A code without a message gives "error" and its number.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out + " (" + std::to_string(error) + ")";
}

NoPipeSignalScope::NoPipeSignalScope() = default;
NoPipeSignalScope::~NoPipeSignalScope() = default;

namespace platform {

int Resolve(const std::string& host, std::uint16_t port, std::vector<Endpoint>* out) {
  out->clear();
  // An empty name is the local host to GetAddrInfoW: never a peer.
  if (host.empty()) return WSAHOST_NOT_FOUND;
  if (!StartSockets()) return ::WSAGetLastError();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as decimal text, and AI_NUMERICSERV keeps it from being looked up as a
  // service name.
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  const std::wstring service = std::to_wstring(port);
  if (const int rc = ::GetAddrInfoW(Wide(host).c_str(), service.c_str(), &hints, &found); rc != 0) {
    return rc;
  }
  // Frees the list on return, by which time EndpointsOf has copied the addresses out of it.
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> list(found, &::FreeAddrInfoW);
  *out = EndpointsOf(found);
  return out->empty() ? WSAHOST_NOT_FOUND : 0;
}

Socket OpenNonBlocking(const Endpoint& e) {
  const Socket s = NewSocket(e.family, e.type, e.protocol);
  if (s == kNoSocket) return kNoSocket;
  // A socket left blocking would make connect itself wait, out of reach of the caller's time
  // limit, so this failure gives the socket up. A failed SetNoDelay below only affects latency and
  // is ignored.
  if (!SetNonBlocking(s, true)) {
    const int error = ::WSAGetLastError();
    ::closesocket(Handle(s));
    ::WSASetLastError(error);
    return kNoSocket;
  }
  SetNoDelay(s, true);
  return s;
}

int StartConnect(Socket s, const Endpoint& e) {
  if (::connect(Handle(s), reinterpret_cast<const sockaddr*>(e.address.data()),
                static_cast<int>(e.length)) == 0) {
    return kConnectedNow;
  }
  const int error = ::WSAGetLastError();
  // Winsock reports a non-blocking connect that has begun as WSAEWOULDBLOCK, where POSIX uses
  // EINPROGRESS.
  return error == WSAEWOULDBLOCK ? kInProgress : error;
}

WaitResult WaitConnectEnded(Socket s, int timeoutMs) {
  // select() rather than WSAPoll: a failed connect sets the exception set,
  // where WSAPoll on some systems never reports it.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(Handle(s), &writable);
  FD_SET(Handle(s), &failed);
  timeval limit{};
  // timeval is split into seconds and microseconds: 2500 ms becomes 2 s and 500 * 1000 = 500000
  // microseconds.
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  // Winsock ignores the first argument. A connected socket shows up in the writable set and a
  // failed one in the other; both give kReady, and ConnectResult tells them apart.
  const int r = ::select(0, nullptr, &writable, &failed, &limit);
  if (r > 0) return WaitResult::kReady;
  return r == 0 ? WaitResult::kTimedOut : WaitResult::kFailed;
}

int ConnectResult(Socket s) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(Handle(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
      0) {
    return ::WSAGetLastError();
  }
  return error;
}

const int kRefusedError = WSAECONNREFUSED;
const int kTimedOutError = WSAETIMEDOUT;

}  // namespace platform
}  // namespace trova::net
