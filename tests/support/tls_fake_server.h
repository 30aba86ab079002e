// The scaffolding of a hostile TLS peer of a test's own: a listener on a
// loopback address, a server context whose certificate comes from the HSM
// simulator's authority, a thread that accepts one connection at a time and
// hands it to the test's handler, and a bounded life so that no fake can
// outlive its test by much. What the peer says (or fails to say) is the
// handler's. Test-only.
//
// Ownership: the server owns its listener, its context, its thread and the
// sockets a handler asks it to keep. Destroying it stops and joins the
// thread first, so a handler may use the members of the object that holds
// the server as long as the server is declared after them.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace trova::testkit {

class TlsFakeServer {
 public:
  // What became of an accepted socket once the handler returned.
  enum class Socket {
    kDone,      // the server closes it now
    kKeepOpen,  // held open, never read, until the server ends (a frozen peer)
    kTaken,     // the handler handed it to something that closes it
  };
  // Called on the server's thread for each connection, with the blocking
  // socket and the server context.
  using Handler = std::function<Socket(int fd, SSL_CTX* ctx)>;

  // `authorityDir` holds the simulator's CA (orvsim::CreateAuthority). Port 0
  // takes any free port.
  TlsFakeServer(const std::string& authorityDir, const std::string& address, uint16_t port,
                std::chrono::seconds life, Handler handler);
  ~TlsFakeServer();
  TlsFakeServer(const TlsFakeServer&) = delete;
  TlsFakeServer& operator=(const TlsFakeServer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // False once the server is being destroyed or its life is over: a
  // handler's loops end then.
  bool Alive() const { return !done_ && std::chrono::steady_clock::now() < end_; }

 private:
  void Run();

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;
  std::chrono::steady_clock::time_point end_;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace trova::testkit
