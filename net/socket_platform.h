// The steps of a connect that differ by platform; socket.cc puts them
// together once (resolution order, the deadline, the cancel check, the
// outcome). Private to net/: each socket_<platform>.cc defines them.
//
// Thread-safe as the functions of socket.h are.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/socket.h"

namespace trova::net::platform {

// One address a name resolved to, as the system's socket calls take it.
struct Endpoint {
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::array<unsigned char, 128> address{};  // a sockaddr_storage's bytes
  std::uint32_t length = 0;
};

// The addresses of a resolver's list (addrinfo, ADDRINFOW), in its order.
template <typename AddressInfo>
std::vector<Endpoint> EndpointsOf(const AddressInfo* list) {
  std::vector<Endpoint> out;
  for (const AddressInfo* a = list; a != nullptr; a = a->ai_next) {
    Endpoint e;
    if (a->ai_addrlen > e.address.size()) continue;
    e.family = a->ai_family;
    e.type = a->ai_socktype;
    e.protocol = a->ai_protocol;
    std::memcpy(e.address.data(), a->ai_addr, a->ai_addrlen);
    e.length = static_cast<std::uint32_t>(a->ai_addrlen);
    out.push_back(e);
  }
  return out;
}

// Resolves `host` to the addresses of `port`, in the resolver's order.
// Returns 0, or the resolver's code (ErrorText has its text).
int Resolve(const std::string& host, std::uint16_t port, std::vector<Endpoint>* out);

// A non-blocking stream socket for `e` with TCP_NODELAY, not inherited by
// child processes; kNoSocket on failure (LastError() says why).
Socket OpenNonBlocking(const Endpoint& e);

// Starts connecting `s` to `e`: kConnectedNow, kInProgress, or the system's
// error code.
inline constexpr int kConnectedNow = 0;
inline constexpr int kInProgress = -1;
int StartConnect(Socket s, const Endpoint& e);

// Waits up to timeoutMs until a started connect has ended (either way).
WaitResult WaitConnectEnded(Socket s, int timeoutMs);

// How a connect that ended went: 0 connected, or the system's error code.
int ConnectResult(Socket s);

// The system's codes of a refused connect and of one it gave up on.
extern const int kRefusedError;
extern const int kTimedOutError;

}  // namespace trova::net::platform
