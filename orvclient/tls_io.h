// TLS connections of the wire protocol (wire.h), shared by orvclient and the
// HSM simulator: TCP connect with a deadline, the TLS handshake, and whole
// frames in and out, every wait bounded by a readiness wait (net/socket.h)
// on a non-blocking socket.
//
// Writes never raise SIGPIPE (the socket is driven through a BIO that sends
// with net::Send), so a library user's process is not killed by a peer that
// went away.
//
// A TlsConn is used by one thread at a time; Interrupt() alone may be called
// from another thread to wake it (server shutdown).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/socket.h"

namespace orv {

namespace net = ::trova::net;

enum class IoStatus {
  kOk,
  kTimeout,      // the deadline passed
  kClosed,       // orderly end of the stream before a frame began
  kBroken,       // reset, end in the middle of a frame, or a TLS error
  kBadFrame,     // length prefix 0 or above the maximum
  kRefused,      // connect: nobody listens
  kUnreachable,  // connect: no route, bad address
  kTlsFailed,    // handshake: verification or negotiation failed
  kCancelled,    // the calling thread's cancel check asked to stop
};

// A cancel check for the waits of the calling thread: while one is set,
// every wait of this thread (connect, handshake, read, write) that has
// gone kCancelSliceMs without the peer looks at it, and again every
// kCancelSliceMs, and ends with kCancelled when it answers non-zero. Null removes it. Threads that
// set none wait as before.
using CancelCheck = int32_t (*)(void* context);
inline constexpr int64_t kCancelSliceMs = 200;
void SetThreadCancelCheck(CancelCheck check, void* context);

const char* IoStatusName(IoStatus s);

// Empties this thread's OpenSSL error queue and returns its entries as one
// line ("; " between them); empty when the queue was empty.
std::string OpensslErrors();

// Milliseconds on the monotonic clock.
int64_t NowMs();

// Resolves `host` (numeric IPv4/IPv6 or a name) and connects with TCP_NODELAY,
// giving up after timeoutMs. On success returns a non-blocking socket that
// the caller owns (TlsConn takes it); net::kNoSocket on failure. A name that
// does not resolve counts as kUnreachable.
net::Socket ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMs,
                       IoStatus* status);

// A client context that verifies the peer against the PEM CA file (TLS 1.2
// at least). nullptr when the file cannot be loaded; `error` says why.
SSL_CTX* NewClientContext(const std::string& caFile, std::string* error);

class TlsConn {
 public:
  // Takes ownership of the non-blocking `socket`; `ctx` is only used here.
  TlsConn(SSL_CTX* ctx, net::Socket socket);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  bool valid() const { return ssl_ != nullptr; }

  // Client handshake; the certificate must name `host` (IP address or DNS
  // name) and chain to the context's CA. `detail` receives the reason of a
  // failure.
  IoStatus Connect(const std::string& host, int64_t deadlineMs, std::string* detail);
  // Server handshake.
  IoStatus Accept(int64_t deadlineMs, std::string* detail);

  // Writes one whole frame (length prefix included).
  IoStatus Write(std::string_view bytes, int64_t deadlineMs);
  // Reads one frame's payload. The first byte must come before
  // firstByteDeadlineMs, the rest before restMs after it began.
  IoStatus ReadFrame(std::string* payload, uint32_t maxPayload, int64_t firstByteDeadlineMs,
                     uint32_t restMs);

  // True when the peer closed or sent something unasked (checked without
  // waiting): such a pooled connection must not be reused.
  bool PeerClosedOrChatty();

  // Wakes a thread blocked in this connection; later calls fail.
  void Interrupt();
  // Sends close_notify (best effort, no wait).
  void SendCloseNotify();

 private:
  IoStatus Wait(int sslResult, int64_t deadlineMs);
  IoStatus Handshake(int (*step)(SSL*), int64_t deadlineMs, std::string* detail);
  IoStatus ReadExact(char* dest, size_t n, int64_t deadlineMs);

  net::Socket socket_ = net::kNoSocket;
  SSL* ssl_ = nullptr;
};

}  // namespace orv
