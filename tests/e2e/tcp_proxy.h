// A loopback TCP forwarder for tests: listens on 127.0.0.1 (a port of the
// system's choice) and relays each connection to an upstream address, or,
// while "down", closes every new connection at once, like a directory
// server that is not there. Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trova::testing {

// Relays bytes between clients and the upstream with one accepting thread plus one thread per
// connection. The constructor has the listener bound and accepting before it returns, so port()
// can be used at once. The loops wait in poll for at most 100 ms at a time, so they notice stop_
// even when no traffic comes. down_ is looked at only when a connection is accepted: relays
// already running carry on after SetDown(true).
class TcpProxy {
 public:
  TcpProxy(const std::string& upstreamHost, uint16_t upstreamPort) {
    upstream_.sin_family = AF_INET;
    upstream_.sin_port = htons(upstreamPort);
    inet_pton(AF_INET, upstreamHost.c_str(), &upstream_.sin_addr);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 here, so the system picks a free one at bind; getsockname below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 64);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TcpProxy() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    // Joined before mu_ is taken: the acceptor may need mu_ to finish adding a relay, and once it
    // has ended relays_ can no longer grow.
    acceptor_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& t : relays_) t.join();
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return port_; }
  void SetDown(bool down) { down_ = down; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The kernel has already completed the handshake, so the client sees a connection that
      // closes, not a refused one.
      if (down_) {
        close(client);
        continue;
      }
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(server, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
        close(client);
        close(server);
        continue;
      }
      std::lock_guard<std::mutex> g(mu_);
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }
  void Relay(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 100) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        // A hangup or error also goes on to read, whose result of 0 or -1 then ends the relay.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        // With i = 0 the client's bytes go to p[1], the server; with i = 1 the reverse. End of
        // data on one side ends both directions.
        if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) closed = true;
      }
      if (closed) break;
    }
    close(a);
    close(b);
  }

  sockaddr_in upstream_{};
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> down_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

}  // namespace trova::testing
