/*
 * Runs TLS over a non-blocking socket and turns OpenSSL's "try again" answers into waits bounded
 * by an absolute deadline. ConnectTcp yields a socket, NewClientContext a verifying context, and a
 * TlsConn joins the two; a handshake must succeed before frames are written or read. Each step
 * calls OpenSSL, which reaches the socket through a custom BIO; when the BIO reports a
 * would-block, Wait picks the direction and PollUntil sleeps. The cancel check those waits consult
 * is per-thread state, so it follows the calling thread and not the connection.
 */
#include "orvclient/tls_io.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <utility>

#include "net/socket.h"

namespace orv {
namespace {

// A socket BIO over net::Send, which never raises a signal. The socket (a
// descriptor, or a Windows SOCKET, either way pointer-sized) is stored as the
// BIO's data; the BIO never closes it (TlsConn does).
net::Socket SocketOf(BIO* b) {
  return reinterpret_cast<net::Socket>(BIO_get_data(b));
}

int SockWrite(BIO* b, const char* in, int len) {
  // A retry flag left from an earlier call would make OpenSSL report a hard failure as "want
  // write", and Wait would then poll a dead socket until the deadline.
  BIO_clear_retry_flags(b);
  const std::ptrdiff_t r = net::Send(SocketOf(b), in, static_cast<size_t>(len));
  if (r < 0 && net::IsWouldBlock(net::LastError())) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int SockRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  const std::ptrdiff_t r = net::Receive(SocketOf(b), out, static_cast<size_t>(len));
  // The error code must be read before any other socket call can replace it. An end of stream (0)
  // sets no retry flag, so it is not mistaken for "no data yet".
  if (r < 0 && net::IsWouldBlock(net::LastError())) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

long SockCtrl(BIO*, int cmd, long, void*) {  // NOLINT(runtime/int): OpenSSL's signature
  // OpenSSL flushes the BIO during the handshake and takes 0 as failure; nothing is buffered here,
  // so 1 is true at once.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int SockCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Built once, on first use, even if several threads arrive together; shared by all connections
  // and never freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orv-socket");
    BIO_meth_set_write(m, SockWrite);
    BIO_meth_set_read(m, SockRead);
    BIO_meth_set_ctrl(m, SockCtrl);
    BIO_meth_set_create(m, SockCreate);
    return m;
  }();
  return method;
}

thread_local CancelCheck t_cancel = nullptr;
// Kept as a bare pointer, so it must stay valid until the check is replaced or removed.
thread_local void* t_cancelContext = nullptr;

bool CancelAsked() {
  return t_cancel != nullptr && t_cancel(t_cancelContext) != 0;
}

// How long one wait may last before the cancel check is asked again.
int64_t SliceMs() {
  // Without a check the 60 s is no limit of its own: PollUntil just loops again. It keeps the wait
  // small enough for the cast to int.
  return t_cancel != nullptr ? kCancelSliceMs : 60000;
}

// Waits until `s` is ready for `want` or the deadline passes; with a
// cancel check, in slices so that a stop is seen within one slice.
IoStatus PollUntil(net::Socket s, net::Want want, int64_t deadlineMs) {
  for (;;) {
    // Recomputed each round from the absolute deadline, so slices never add up to more. With a
    // check set and 500 ms left, the waits are about 200, 200 and 100 ms.
    int64_t left = deadlineMs - NowMs();
    if (left <= 0) return IoStatus::kTimeout;
    const int64_t slice = SliceMs();
    switch (net::WaitReady(s, want, static_cast<int>(left > slice ? slice : left))) {
      case net::WaitResult::kReady:
        return IoStatus::kOk;
      case net::WaitResult::kFailed:
        return IoStatus::kBroken;
      case net::WaitResult::kTimedOut:
        // Asked only once a slice has passed without the peer: a peer that
        // answers at once is never interrupted.
        if (CancelAsked()) return IoStatus::kCancelled;
        break;
    }
  }
}

}  // namespace

void SetThreadCancelCheck(CancelCheck check, void* context) {
  t_cancel = check;
  t_cancelContext = context;
}

std::string OpensslErrors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {  // NOLINT(runtime/int)
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

const char* IoStatusName(IoStatus s) {
  static constexpr std::pair<IoStatus, const char*> kNames[] = {
      {IoStatus::kOk, "ok"},
      {IoStatus::kTimeout, "timeout"},
      {IoStatus::kClosed, "closed"},
      {IoStatus::kBroken, "broken"},
      {IoStatus::kBadFrame, "bad frame"},
      {IoStatus::kRefused, "refused"},
      {IoStatus::kUnreachable, "unreachable"},
      {IoStatus::kTlsFailed, "tls failed"},
      {IoStatus::kCancelled, "cancelled"},
  };
  for (const auto& [status, name] : kNames) {
    if (status == s) return name;
  }
  return "?";
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

net::Socket ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMs,
                       IoStatus* status) {
  static constexpr std::pair<net::ConnectOutcome, IoStatus> kStatuses[] = {
      {net::ConnectOutcome::kConnected, IoStatus::kOk},
      {net::ConnectOutcome::kNotResolved, IoStatus::kUnreachable},
      {net::ConnectOutcome::kRefused, IoStatus::kRefused},
      {net::ConnectOutcome::kUnreachable, IoStatus::kUnreachable},
      {net::ConnectOutcome::kTimedOut, IoStatus::kTimeout},
      {net::ConnectOutcome::kCancelled, IoStatus::kCancelled},
  };
  net::ConnectOptions options;
  options.deadline = net::Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (t_cancel != nullptr) options.cancel = [] { return CancelAsked(); };
  options.slice = std::chrono::milliseconds(SliceMs());
  net::Socket s = net::kNoSocket;
  const net::ConnectStatus connected = net::Connect(host, port, options, &s);
  *status = IoStatus::kUnreachable;
  // An outcome absent from the table keeps the kUnreachable set above.
  for (const auto& [outcome, io] : kStatuses) {
    if (outcome == connected.outcome) *status = io;
  }
  return s;
}

SSL_CTX* NewClientContext(const std::string& caFile, std::string* error) {
  // Entries left by earlier OpenSSL calls on this thread would otherwise end up in the error text.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    *error = OpensslErrors();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // An OpenSSL client does not reject an unverified certificate by default; this makes the
  // handshake fail on one.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Take whatever the socket holds in one read instead of header and body
  // apart: fewer system calls per reply.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (caFile.empty() || SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    *error = caFile.empty() ? "no CA file set" : "cannot load CA file: " + OpensslErrors();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

TlsConn::TlsConn(SSL_CTX* ctx, net::Socket socket) : socket_(socket) {
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ ? BIO_new(SocketMethod()) : nullptr;
  // On failure ssl_ stays null, which valid() reports and the other methods test; the socket is
  // still owned and closed by the destructor.
  if (!bio) {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(socket));
  // One BIO serves both directions, and the SSL takes over its single reference, so SSL_free
  // releases it too.
  SSL_set_bio(ssl_, bio, bio);
}

TlsConn::~TlsConn() {
  if (ssl_) SSL_free(ssl_);
  net::Close(socket_);
}

// Must directly follow the failed SSL call on the same thread: SSL_get_error also looks at the
// thread's error queue, which is why callers clear it first. The direction comes from OpenSSL,
// since a TLS read may need to write and the reverse.
IoStatus TlsConn::Wait(int sslResult, int64_t deadlineMs) {
  switch (SSL_get_error(ssl_, sslResult)) {
    case SSL_ERROR_WANT_READ:
      return PollUntil(socket_, net::Want::kRead, deadlineMs);
    case SSL_ERROR_WANT_WRITE:
      return PollUntil(socket_, net::Want::kWrite, deadlineMs);
    case SSL_ERROR_ZERO_RETURN:
      return IoStatus::kClosed;
    default:
      return IoStatus::kBroken;
  }
}

// Runs one side's handshake step until it completes, the peer fails it or
// the deadline passes. The detail names the certificate check that failed
// when there was one, else OpenSSL's own reasons.
IoStatus TlsConn::Handshake(int (*step)(SSL*), int64_t deadlineMs, std::string* detail) {
  for (;;) {
    ERR_clear_error();
    int r = step(ssl_);
    if (r == 1) return IoStatus::kOk;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      IoStatus w = Wait(r, deadlineMs);
      if (w == IoStatus::kOk) continue;
      // These two return without touching detail; a broken wait falls through to have its reason
      // filled in.
      if (w == IoStatus::kTimeout || w == IoStatus::kCancelled) return w;
    }
    long verify = SSL_get_verify_result(ssl_);  // NOLINT(runtime/int)
    if (verify != X509_V_OK) {
      *detail = X509_verify_cert_error_string(verify);
    } else {
      *detail = OpensslErrors();
      if (detail->empty()) *detail = "connection closed during the handshake";
    }
    return IoStatus::kTlsFailed;
  }
}

IoStatus TlsConn::Connect(const std::string& host, int64_t deadlineMs, std::string* detail) {
  if (!ssl_) return IoStatus::kTlsFailed;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // An address is matched against the certificate's IP entries, a name against its DNS entries.
  // The server name extension carries host names only, so it is not sent for an address.
  if (net::IsNumericAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
  }
  return Handshake(SSL_connect, deadlineMs, detail);
}

IoStatus TlsConn::Accept(int64_t deadlineMs, std::string* detail) {
  if (!ssl_) return IoStatus::kTlsFailed;
  return Handshake(SSL_accept, deadlineMs, detail);
}

IoStatus TlsConn::Write(std::string_view bytes, int64_t deadlineMs) {
  if (!ssl_) return IoStatus::kBroken;
  size_t done = 0;
  while (done < bytes.size()) {
    ERR_clear_error();
    size_t n = 0;
    // After a wait, OpenSSL expects the same data again; done moves only on success, so the retry
    // passes the same range.
    int r = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n);
    if (r == 1) {
      done += n;
      continue;
    }
    IoStatus w = Wait(r, deadlineMs);
    // A peer that closes while a frame is still being sent is no orderly end.
    if (w == IoStatus::kClosed) return IoStatus::kBroken;
    if (w != IoStatus::kOk) return w;
  }
  return IoStatus::kOk;
}

IoStatus TlsConn::ReadExact(char* dest, size_t n, int64_t deadlineMs) {
  size_t got = 0;
  while (got < n) {
    ERR_clear_error();
    size_t r = 0;
    int ok = SSL_read_ex(ssl_, dest + got, n - got, &r);
    if (ok == 1) {
      got += r;
      continue;
    }
    IoStatus w = Wait(ok, deadlineMs);
    if (w == IoStatus::kOk) continue;
    if (w == IoStatus::kClosed || w == IoStatus::kBroken) {
      // An end of stream counts as orderly only before the first byte.
      return got == 0 ? IoStatus::kClosed : IoStatus::kBroken;
    }
    return w;
  }
  return IoStatus::kOk;
}

IoStatus TlsConn::ReadFrame(std::string* payload, uint32_t maxPayload, int64_t firstByteDeadlineMs,
                            uint32_t restMs) {
  if (!ssl_) return IoStatus::kBroken;
  char head[4];
  IoStatus s = ReadExact(head, 1, firstByteDeadlineMs);
  if (s != IoStatus::kOk) return s;
  // The clock for the rest starts once the first byte is in, so a long idle wait for a reply does
  // not use up restMs.
  const int64_t deadline = NowMs() + restMs;
  s = ReadExact(head + 1, 3, deadline);
  if (s != IoStatus::kOk) return s == IoStatus::kClosed ? IoStatus::kBroken : s;
  uint32_t len = 0;
  // The length is little-endian: bytes 2C 01 00 00 give 44 + 256 = 300. The cast to uint8_t stops
  // bytes from 80 up being sign-extended where char is signed.
  for (int i = 0; i < 4; ++i)
    len |= static_cast<uint32_t>(static_cast<uint8_t>(head[i])) << (8 * i);
  // Checked before the resize, so an announced length cannot make the buffer grow past maxPayload.
  // The body stays unread, so the stream is no longer at a frame boundary.
  if (len == 0 || len > maxPayload) return IoStatus::kBadFrame;
  payload->resize(len);
  s = ReadExact(payload->data(), len, deadline);
  if (s != IoStatus::kOk) return s == IoStatus::kClosed ? IoStatus::kBroken : s;
  return IoStatus::kOk;
}

bool TlsConn::PeerClosedOrChatty() {
  if (!ssl_ || socket_ == net::kNoSocket) return true;
  // With read-ahead on, bytes may already sit inside OpenSSL while the socket looks quiet, so both
  // places are checked. A failed wait also counts as unusable.
  if (SSL_has_pending(ssl_)) return true;
  return net::WaitReady(socket_, net::Want::kRead, 0) != net::WaitResult::kTimedOut;
}

void TlsConn::Interrupt() {
  // Shuts the socket down without closing it: the descriptor stays valid for the thread still
  // using it until the destructor runs, and ssl_ is left alone because that thread may be inside
  // it.
  if (socket_ != net::kNoSocket) net::Shutdown(socket_);
}

void TlsConn::SendCloseNotify() {
  if (!ssl_) return;
  ERR_clear_error();
  // Called once, so it does not wait for the peer's own close_notify; the result is ignored.
  SSL_shutdown(ssl_);
}

}  // namespace orv
