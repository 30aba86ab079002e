/*
 * The constructor makes the TLS context, the listener and then the thread, and stops at the first
 * failure with port_ still 0. The thread polls the listener, accepts a connection and gives it to
 * the handler, whose answer decides who closes the socket. A handler that blocks therefore holds
 * up both later connections and the destructor's join.
 */
#include "tests/support/tls_fake_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hsmsim/pki.h"
#include "tests/support/net.h"

namespace trova::testkit {

TlsFakeServer::TlsFakeServer(const std::string& authorityDir, const std::string& address,
                             uint16_t port, std::chrono::seconds life, Handler handler)
    : handler_(std::move(handler)), end_(std::chrono::steady_clock::now() + life) {
  std::string error;
  ctx_ = orvsim::NewServerContext(authorityDir, {address, false}, &error);
  if (ctx_ == nullptr) return;
  uint16_t bound = 0;
  listener_ = ListenOn(address, &bound, port);
  if (listener_ < 0) return;
  port_ = bound;
  // The thread starts last because Run reads the listener, context and end time without a lock.
  thread_ = std::thread([this] { Run(); });
}

TlsFakeServer::~TlsFakeServer() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void TlsFakeServer::Run() {
  while (Alive()) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit lets the loop notice done_ or the end of its life when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    switch (handler_(fd, ctx_)) {
      case Socket::kDone:
        ::close(fd);
        break;
      case Socket::kKeepOpen:
        held_.push_back(fd);
        break;
      case Socket::kTaken:
        break;
    }
  }
  // The end of the server's life: frozen connections close now.
  for (int fd : held_) ::close(fd);
  held_.clear();
}

}  // namespace trova::testkit
