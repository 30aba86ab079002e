// The simulator's network side: a TLS listener on one address and port, one
// thread per connection (at most kMaxConnections at once), the wire protocol
// of orvclient/wire.h mapped onto HsmState.
//
// A connection that breaks the protocol (bad length, unknown or malformed
// frame, a request outside a session) is closed with a log line; the other
// connections and the state are not affected. A connection is also closed
// after kIdleMs without a request, and when a frame that has begun does not
// complete within kFrameMs.
//
// Run() returns once the stop descriptor becomes readable and every
// connection thread has ended.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hsmsim/hsm_state.h"
#include "orvclient/tls_io.h"

namespace orvsim {

class Server {
 public:
  static constexpr int kMaxConnections = 256;
  static constexpr int64_t kHandshakeMs = 10000;
  static constexpr int64_t kIdleMs = 300000;
  static constexpr uint32_t kFrameMs = 30000;

  // verbose: log every session's start and end (user names only).
  Server(HsmState* state, SSL_CTX* ctx, bool verbose = false);
  ~Server();

  bool Listen(const std::string& address, uint16_t port, std::string* error);
  uint16_t port() const { return port_; }
  void Run(int stopFd);
  int openSessions() const { return openSessions_.load(); }

 private:
  struct Worker {
    std::thread thread;
    std::unique_ptr<orv::TlsConn> conn;
    std::string peer;
    std::atomic<bool> done{false};
  };
  void Serve(Worker* w);
  void Reap(bool all);

  HsmState* state_;
  SSL_CTX* ctx_;
  bool verbose_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> openSessions_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace orvsim
