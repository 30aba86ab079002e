// Small loopback TCP peers for tests: a listening socket that nobody serves,
// a listener that accepts and never answers, and a forwarding proxy that can
// fail the way a server does. Test-only; only 127.0.0.0/8 addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trova::testkit {

// A TCP socket listening on `address` at `wantedPort`, or at a port of the
// system's choice when it is 0 (the port is written to *port); -1 when it
// cannot be made. Nothing accepts on it: connections complete in the kernel
// and then wait.
int ListenOn(const std::string& address, uint16_t* port, uint16_t wantedPort = 0);

// Accepts TCP connections on 127.0.0.1 and never answers; keeps what arrives.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::string Received();  // every byte received so far, all connections

 private:
  void Run();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::string received_;
  std::vector<int> clients_;
  std::thread thread_;
};

// Forwards each TCP connection to 127.0.0.1:<port()> on to the upstream
// address. Two ways to fail, as servers do:
// - CutAll(): a server that dies. Every forwarded connection is closed at
//   once with a reset, and the port stops listening for good.
// - SetRefusing(true): a server that is not there for a while. New
//   connections are closed as soon as they arrive (live ones go on), until
//   SetRefusing(false).
class TcpProxy {
 public:
  // With `record`, keeps every byte the clients send.
  TcpProxy(const std::string& upstreamAddress, uint16_t upstreamPort, bool record = false);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return port_; }
  // Returns once every connection is closed.
  void CutAll();
  void SetRefusing(bool refusing) { refusing_ = refusing; }
  std::string ClientBytes();

 private:
  void Run();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string upstreamAddress_;
  uint16_t upstreamPort_ = 0;
  bool record_ = false;
  std::mutex lock_;
  std::string clientBytes_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> refusing_{false};
  std::thread thread_;
};

}  // namespace trova::testkit
