// orvclient: the Orv* operations over the wire protocol of wire.h.
//
// Connections: the library keeps idle, already verified TLS connections per
// HSM address and port (at most kMaxIdlePerEndpoint, each dropped after
// kIdleLimitMs unused). A session takes one connection for itself: the login
// is sent and checked by the HSM at every OrvOpenSession, and OrvCloseSession
// sends the end of the session before the connection goes back to the pool.
// A pooled connection that the HSM has closed meanwhile (restart, idle limit)
// is detected when it is taken, or at the latest when the login finds it
// dead, and the login is then sent once more over a fresh connection.
//
// Waits look at the calling thread's cancel check (OrvSetCancelCheck); with
// fail-fast on (OrvSetFailFast), an endpoint that missed its time limit is
// not contacted again until fail-fast is set anew.
//
// Errors on a session's connection (timeout, reset, a reply that cannot be
// understood) close that connection: the session is over on the HSM too, and
// every later call on the handle returns ORV_E_CONNECTION_LOST.
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvclient/orvclient.h"
#include "orvclient/tls_io.h"
#include "orvclient/wire.h"

using orv::IoStatus;
using orv::TlsConn;
namespace wire = orv::wire;

namespace {

static_assert(ORV_MAX_OBJECT_SIZE == wire::kMaxObjectSize, "one object size limit");

constexpr uint32_t kDefaultTimeoutMs = 10000;
constexpr size_t kMaxIdlePerEndpoint = 8;
constexpr int64_t kIdleLimitMs = 60000;
// How much the write callback is asked for at a time.
constexpr uint32_t kWriteRequest = 64 * 1024;

struct Connection {
  std::unique_ptr<TlsConn> tls;
  int64_t idleSinceMs = 0;
  uint64_t generation = 0;  // trust settings it was verified under
};

struct Library {
  std::mutex mu;
  bool initialized = false;
  std::string caFile;
  SSL_CTX* ctx = nullptr;
  uint64_t generation = 1;
  uint32_t connectMs = kDefaultTimeoutMs;
  uint32_t replyMs = kDefaultTimeoutMs;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  // Fail-fast: endpoints that missed their time limit since it was enabled.
  bool failFast = false;
  std::set<std::string> dead;
};

Library& Lib() {
  static Library* lib = new Library();  // never destroyed: usable until exit
  return *lib;
}

// Drops every idle connection; called with the lock held.
void DropIdleLocked(Library& lib) {
  for (auto& [key, list] : lib.idle) {
    for (auto& c : list) c->tls->SendCloseNotify();
  }
  lib.idle.clear();
}

std::string EndpointKey(const std::string& host, uint32_t port) {
  return host + '#' + std::to_string(port);
}

int32_t CodeOfIo(IoStatus s) {
  switch (s) {
    case IoStatus::kOk:
      return ORV_OK;
    case IoStatus::kTimeout:
      return ORV_E_TIMEOUT;
    case IoStatus::kRefused:
    case IoStatus::kUnreachable:
      return ORV_E_CONNECT;
    case IoStatus::kTlsFailed:
      return ORV_E_TLS;
    case IoStatus::kBadFrame:
      return ORV_E_MALFORMED;
    case IoStatus::kClosed:
    case IoStatus::kBroken:
      return ORV_E_CONNECTION_LOST;
    case IoStatus::kCancelled:
      return ORV_E_CANCELLED;
  }
  return ORV_E_INTERNAL;
}

// Remembers an endpoint that missed its time limit (when fail-fast is on).
void NoteTimeout(const std::string& key, int32_t code) {
  if (code != ORV_E_TIMEOUT) return;
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  if (lib.failFast) lib.dead.insert(key);
}

bool KnownDead(const std::string& key) {
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  return lib.failFast && lib.dead.count(key) != 0;
}

}  // namespace

struct OrvSessionImpl {
  std::unique_ptr<Connection> conn;  // null once the connection broke
  std::string key;
  uint32_t replyMs = kDefaultTimeoutMs;
};

namespace {

void CloseConnection(OrvSessionImpl* s) {
  s->conn.reset();
}

// A failed wait on the session's connection: the connection is closed and
// an HSM that missed its time limit is remembered.
int32_t IoFailure(OrvSessionImpl* s, IoStatus st) {
  CloseConnection(s);
  const int32_t code = CodeOfIo(st);
  NoteTimeout(s->key, code);
  return code;
}

// Sends one request and reads one reply frame; any failure ends the session.
int32_t Exchange(OrvSessionImpl* s, const std::string& frame, std::string* reply) {
  if (!s->conn) return ORV_E_CONNECTION_LOST;
  if (frame.empty()) return ORV_E_TOO_LONG;
  const int64_t deadline = orv::NowMs() + s->replyMs;
  IoStatus st = s->conn->tls->Write(frame, deadline);
  if (st == IoStatus::kOk) {
    st = s->conn->tls->ReadFrame(reply, wire::kMaxFramePayload, orv::NowMs() + s->replyMs,
                                 s->replyMs);
  }
  if (st != IoStatus::kOk) return IoFailure(s, st);
  return ORV_OK;
}

// Reads one more reply frame (streams of several frames).
int32_t ReadMore(OrvSessionImpl* s, std::string* reply) {
  if (!s->conn) return ORV_E_CONNECTION_LOST;
  IoStatus st =
      s->conn->tls->ReadFrame(reply, wire::kMaxFramePayload, orv::NowMs() + s->replyMs, s->replyMs);
  if (st != IoStatus::kOk) return IoFailure(s, st);
  return ORV_OK;
}

int32_t Malformed(OrvSessionImpl* s) {
  CloseConnection(s);
  return ORV_E_MALFORMED;
}

// A plain Status reply: the code, and the extra u32 when `extra` is given.
int32_t ParseStatus(OrvSessionImpl* s, const std::string& payload, int32_t* code,
                    uint32_t* extra = nullptr) {
  wire::FrameReader r(payload);
  if (r.type() != wire::Type::kStatus || !r.I32(code)) return Malformed(s);
  if (extra && *code == ORV_OK && !r.U32(extra)) return Malformed(s);
  if (extra && *code != ORV_OK) {
    uint32_t ignored;
    r.U32(&ignored);
  }
  if (!r.Done()) return Malformed(s);
  return ORV_OK;
}

// One request answered by one Status frame.
int32_t SimpleCall(OrvSessionImpl* s, const std::string& frame, uint32_t* extra = nullptr) {
  std::string reply;
  int32_t rc = Exchange(s, frame, &reply);
  if (rc != ORV_OK) return rc;
  int32_t code = 0;
  rc = ParseStatus(s, reply, &code, extra);
  return rc != ORV_OK ? rc : code;
}

int32_t CheckSession(OrvSession s) {
  if (!s) return ORV_E_ARGUMENT;
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  return lib.initialized ? ORV_OK : ORV_E_NOT_INITIALIZED;
}

// A C string argument for the wire: present and within kMaxText bytes.
int32_t CheckText(const char* text) {
  if (!text) return ORV_E_ARGUMENT;
  return strnlen(text, wire::kMaxText + 1) > wire::kMaxText ? ORV_E_TOO_LONG : ORV_OK;
}

// Takes an idle connection for `key`, dropping stale ones. Null when none.
std::unique_ptr<Connection> TakeIdle(const std::string& key) {
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  auto it = lib.idle.find(key);
  if (it == lib.idle.end()) return nullptr;
  auto& list = it->second;
  const int64_t now = orv::NowMs();
  while (!list.empty()) {
    std::unique_ptr<Connection> c = std::move(list.back());
    list.pop_back();
    if (c->generation == lib.generation && now - c->idleSinceMs < kIdleLimitMs &&
        !c->tls->PeerClosedOrChatty()) {
      return c;
    }
  }
  return nullptr;
}

void ReturnIdle(const std::string& key, std::unique_ptr<Connection> c) {
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  if (!lib.initialized || c->generation != lib.generation) return;
  auto& list = lib.idle[key];
  if (list.size() >= kMaxIdlePerEndpoint) return;
  c->idleSinceMs = orv::NowMs();
  list.push_back(std::move(c));
}

// A new verified connection, or a code.
int32_t NewConnection(const std::string& host, uint32_t port, std::unique_ptr<Connection>* out) {
  Library& lib = Lib();
  SSL_CTX* ctx = nullptr;
  uint64_t generation;
  uint32_t connectMs, replyMs;
  {
    std::lock_guard lock(lib.mu);
    if (!lib.ctx) {
      std::string error;
      lib.ctx = orv::NewClientContext(lib.caFile, &error);
      if (!lib.ctx) return ORV_E_TLS;
    }
    ctx = lib.ctx;
    SSL_CTX_up_ref(ctx);
    generation = lib.generation;
    connectMs = lib.connectMs;
    replyMs = lib.replyMs;
  }
  const std::string key = EndpointKey(host, port);
  IoStatus st;
  const orv::net::Socket socket =
      orv::ConnectTcp(host, static_cast<uint16_t>(port), connectMs, &st);
  if (socket == orv::net::kNoSocket) {
    SSL_CTX_free(ctx);
    NoteTimeout(key, CodeOfIo(st));
    return CodeOfIo(st);
  }
  auto conn = std::make_unique<Connection>();
  conn->tls = std::make_unique<TlsConn>(ctx, socket);
  conn->generation = generation;
  SSL_CTX_free(ctx);
  if (!conn->tls->valid()) return ORV_E_INTERNAL;
  std::string detail;
  st = conn->tls->Connect(host, orv::NowMs() + replyMs, &detail);
  if (st == IoStatus::kTimeout || st == IoStatus::kCancelled) {
    NoteTimeout(key, CodeOfIo(st));
    return CodeOfIo(st);
  }
  if (st != IoStatus::kOk) return ORV_E_TLS;
  *out = std::move(conn);
  return ORV_OK;
}

// Sends the login over `s->conn`; ORV_E_CONNECTION_LOST means the connection
// was dead before the HSM could answer.
int32_t SendLogin(OrvSessionImpl* s, const std::string& frame) {
  std::string reply;
  int32_t rc = Exchange(s, frame, &reply);
  if (rc != ORV_OK) return rc;
  int32_t code = 0;
  rc = ParseStatus(s, reply, &code);
  return rc != ORV_OK ? rc : code;
}

}  // namespace

extern "C" {

int32_t OrvInitialize(uint32_t) {
  OPENSSL_init_ssl(0, nullptr);
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  lib.initialized = true;
  return ORV_OK;
}

int32_t OrvFinalize(void) {
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  DropIdleLocked(lib);
  if (lib.ctx) SSL_CTX_free(lib.ctx);
  lib.ctx = nullptr;
  ++lib.generation;
  lib.initialized = false;
  return ORV_OK;
}

int32_t OrvSetTrustFile(const char* caFile) {
  Library& lib = Lib();
  std::string file = caFile ? caFile : "";
  std::string error;
  SSL_CTX* ctx = file.empty() ? nullptr : orv::NewClientContext(file, &error);
  std::lock_guard lock(lib.mu);
  DropIdleLocked(lib);
  if (lib.ctx) SSL_CTX_free(lib.ctx);
  lib.ctx = ctx;
  lib.caFile = ctx ? file : "";
  ++lib.generation;
  return file.empty() || ctx ? ORV_OK : ORV_E_TLS;
}

namespace {
struct CancelHook {
  OrvCancelCheck check = nullptr;
  void* context = nullptr;
};
thread_local CancelHook t_hook;
int32_t CallHook(void* context) {
  auto* hook = static_cast<CancelHook*>(context);
  return hook->check != nullptr ? hook->check(hook->context) : 0;
}
}  // namespace

int32_t OrvSetCancelCheck(OrvCancelCheck check, void* context) {
  t_hook.check = check;
  t_hook.context = context;
  orv::SetThreadCancelCheck(check != nullptr ? CallHook : nullptr, &t_hook);
  return ORV_OK;
}

int32_t OrvSetFailFast(uint32_t enabled) {
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  lib.failFast = enabled != 0;
  lib.dead.clear();
  return ORV_OK;
}

int32_t OrvSetTimeouts(uint32_t connectMs, uint32_t replyMs) {
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  lib.connectMs = connectMs ? connectMs : kDefaultTimeoutMs;
  lib.replyMs = replyMs ? replyMs : kDefaultTimeoutMs;
  return ORV_OK;
}

int32_t OrvOpenSession(OrvSession* session, uint32_t handleSize, const SessionOpenRecord* record,
                       uint32_t recordSize, uint32_t) {
  if (!session || !record || recordSize != sizeof(SessionOpenRecord) ||
      handleSize < sizeof(OrvSession)) {
    return ORV_E_ARGUMENT;
  }
  *session = nullptr;
  const size_t hostLen = strnlen(record->address, sizeof record->address);
  if (hostLen == sizeof record->address) return ORV_E_TOO_LONG;
  if (hostLen == 0 || record->port == 0 || record->port > 65535) return ORV_E_ARGUMENT;
  const std::string host(record->address, hostLen);
  // Fixed-width fields: a 16-character name or password fills its field
  // without a terminator and is taken whole.
  const std::string user(record->user, strnlen(record->user, sizeof record->user));
  const std::string password(record->password, strnlen(record->password, sizeof record->password));

  uint32_t replyMs;
  {
    Library& lib = Lib();
    std::lock_guard lock(lib.mu);
    if (!lib.initialized) return ORV_E_NOT_INITIALIZED;
    replyMs = lib.replyMs;
  }
  wire::FrameWriter w(wire::Type::kLogin);
  w.U8(wire::kProtocolVersion);
  w.Str(user);
  w.Str(password);
  const std::string frame = w.Finish();

  auto s = std::make_unique<OrvSessionImpl>();
  s->key = EndpointKey(host, record->port);
  // An HSM that already missed its time limit is not waited for again.
  if (KnownDead(s->key)) return ORV_E_TIMEOUT;
  s->replyMs = replyMs;
  int32_t code = ORV_E_CONNECTION_LOST;
  s->conn = TakeIdle(s->key);
  if (s->conn) code = SendLogin(s.get(), frame);
  if (code == ORV_E_CONNECTION_LOST) {
    // No pooled connection, or the pooled one had died: one fresh attempt.
    std::unique_ptr<Connection> fresh;
    code = NewConnection(host, record->port, &fresh);
    if (code != ORV_OK) return code;
    s->conn = std::move(fresh);
    code = SendLogin(s.get(), frame);
  }
  if (code != ORV_OK) {
    // The connection itself is sound after a refused login: keep it.
    if (s->conn) ReturnIdle(s->key, std::move(s->conn));
    return code;
  }
  *session = s.release();
  return ORV_OK;
}

int32_t OrvCloseSession(OrvSession* session, uint32_t) {
  if (!session || !*session) return ORV_E_ARGUMENT;
  std::unique_ptr<OrvSessionImpl> s(*session);
  *session = nullptr;
  if (!s->conn) return ORV_OK;
  wire::FrameWriter w(wire::Type::kLogout);
  IoStatus st = s->conn->tls->Write(w.Finish(), orv::NowMs() + s->replyMs);
  // A connection that cannot carry the logout is closed, which ends the
  // session on the HSM just as well.
  if (st == IoStatus::kOk) ReturnIdle(s->key, std::move(s->conn));
  return ORV_OK;
}

int32_t OrvListUsers(OrvSession session, OrvListCallback callback, void* context) {
  int32_t rc = CheckSession(session);
  if (rc != ORV_OK) return rc;
  if (!callback) return ORV_E_ARGUMENT;
  wire::FrameWriter w(wire::Type::kListUsers);
  std::string reply;
  rc = Exchange(session, w.Finish(), &reply);
  bool callbackFailed = false;
  // A listing may not grow without bound: past the names or bytes the
  // interface allows, or with an empty part that is not the last (which
  // only a listing that never ends would send), the reply is malformed.
  uint64_t listed = 0;
  uint64_t listedBytes = 0;
  while (rc == ORV_OK) {
    wire::FrameReader r(reply);
    if (r.type() == wire::Type::kStatus) {
      int32_t code = 0;
      rc = ParseStatus(session, reply, &code);
      return rc != ORV_OK ? rc : code;
    }
    uint8_t last = 0;
    uint32_t n = 0;
    if (r.type() != wire::Type::kUserPart || !r.U8(&last) || !r.U32(&n) ||
        n > wire::kUsersPerPart) {
      return Malformed(session);
    }
    std::vector<std::pair<std::string, uint32_t>> entries(n);
    for (auto& [name, flag] : entries) {
      if (!r.Str(&name) || !r.U32(&flag)) return Malformed(session);
    }
    if (!r.Done() || (n == 0 && !last)) return Malformed(session);
    listed += n;
    for (const auto& [name, flag] : entries) listedBytes += name.size();
    if (listed > ORV_MAX_LISTED_USERS || listedBytes > ORV_MAX_LISTED_BYTES) {
      return Malformed(session);
    }
    for (const auto& [name, flag] : entries) {
      if (name.find('\0') != std::string::npos) return Malformed(session);
      if (!callbackFailed && callback(name.c_str(), context, flag) != 0) callbackFailed = true;
    }
    if (last) return callbackFailed ? ORV_E_CALLBACK : ORV_OK;
    rc = ReadMore(session, &reply);
  }
  return rc;
}

int32_t OrvCreateUser(OrvSession session, UserRecord record) {
  int32_t rc = CheckSession(session);
  if (rc != ORV_OK) return rc;
  const size_t nameLen = strnlen(record.name, sizeof record.name);
  const size_t passwordLen = strnlen(record.password, sizeof record.password);
  // A login field holds 16 bytes: a longer password could never be used.
  if (passwordLen > sizeof(SessionOpenRecord::password)) return ORV_E_TOO_LONG;
  wire::FrameWriter w(wire::Type::kCreateUser);
  w.Str(std::string_view(record.name, nameLen));
  w.Str(std::string_view(record.password, passwordLen));
  w.U32(record.permissions);
  return SimpleCall(session, w.Finish());
}

int32_t OrvRemoveUser(OrvSession session, const char* name) {
  int32_t rc = CheckSession(session);
  if (rc == ORV_OK) rc = CheckText(name);
  if (rc != ORV_OK) return rc;
  wire::FrameWriter w(wire::Type::kRemoveUser);
  w.Str(name);
  return SimpleCall(session, w.Finish());
}

int32_t OrvSetUserParam(OrvSession session, uint32_t parameter, const void* data, uint32_t length,
                        uint32_t) {
  int32_t rc = CheckSession(session);
  if (rc != ORV_OK) return rc;
  if (!data && length) return ORV_E_ARGUMENT;
  if (length > wire::kMaxText) return ORV_E_TOO_LONG;
  wire::FrameWriter w(wire::Type::kSetParam);
  w.U32(parameter);
  w.Blob(data, length);
  return SimpleCall(session, w.Finish());
}

int32_t OrvGetUserAcl(OrvSession session, const char* name, uint32_t* permissions) {
  int32_t rc = CheckSession(session);
  if (rc == ORV_OK) rc = CheckText(name);
  if (rc != ORV_OK) return rc;
  if (!permissions) return ORV_E_ARGUMENT;
  wire::FrameWriter w(wire::Type::kGetAcl);
  w.Str(name);
  uint32_t acl = 0;
  rc = SimpleCall(session, w.Finish(), &acl);
  if (rc == ORV_OK) *permissions = acl;
  return rc;
}

int32_t OrvReadFile(OrvSession session, const char* object, OrvReadCallback callback,
                    void* context) {
  int32_t rc = CheckSession(session);
  if (rc == ORV_OK) rc = CheckText(object);
  if (rc != ORV_OK) return rc;
  if (!callback) return ORV_E_ARGUMENT;
  wire::FrameWriter w(wire::Type::kReadObject);
  w.Str(object);
  uint32_t size = 0;
  rc = SimpleCall(session, w.Finish(), &size);
  if (rc != ORV_OK) return rc;
  // No object is larger than the HSM stores: a bigger announcement is not
  // read at all.
  if (size > wire::kMaxObjectSize) return Malformed(session);
  uint64_t received = 0;
  bool callbackFailed = false;
  std::string reply;
  for (;;) {
    rc = ReadMore(session, &reply);
    if (rc != ORV_OK) return rc;
    wire::FrameReader r(reply);
    uint8_t flags = 0;
    std::string_view bytes;
    if (r.type() != wire::Type::kData || !r.U8(&flags) || !r.Blob(&bytes) || !r.Done()) {
      return Malformed(session);
    }
    received += bytes.size();
    const bool last = (flags & wire::kDataLast) != 0;
    if (received > size || (last && received != size)) return Malformed(session);
    static const uint8_t kNothing = 0;
    const uint8_t* p = bytes.empty() ? &kNothing : reinterpret_cast<const uint8_t*>(bytes.data());
    if (!callbackFailed &&
        callback(p, static_cast<uint32_t>(bytes.size()), context, last ? 1 : 0) != 0) {
      callbackFailed = true;
    }
    if (last) return callbackFailed ? ORV_E_CALLBACK : ORV_OK;
  }
}

int32_t OrvWriteFile(OrvSession session, const char* object, uint32_t size,
                     OrvWriteCallback callback, void* context) {
  int32_t rc = CheckSession(session);
  if (rc == ORV_OK) rc = CheckText(object);
  if (rc != ORV_OK) return rc;
  if (!callback && size) return ORV_E_ARGUMENT;
  if (size > wire::kMaxObjectSize) return ORV_E_TOO_LONG;
  wire::FrameWriter w(wire::Type::kWriteObject);
  w.Str(object);
  w.U32(size);
  rc = SimpleCall(session, w.Finish());
  if (rc != ORV_OK) return rc;

  // Pull the bytes from the callback, kWriteRequest at a time, and send them
  // in frames of up to kDataChunk. A callback that fails, hands over more
  // than it was asked for, stops short of `size` or makes no progress aborts
  // the write: the HSM then keeps the object as it was.
  std::string chunk;
  chunk.reserve(std::min<uint32_t>(size, wire::kDataChunk));
  uint32_t sent = 0;
  bool abort = false;
  for (;;) {
    const uint32_t pending = static_cast<uint32_t>(chunk.size());
    const bool complete = sent + pending == size;
    if (!abort && !complete && pending < wire::kDataChunk) {
      uint32_t ask = std::min(kWriteRequest, size - sent - pending);
      ask = std::min(ask, wire::kDataChunk - pending);
      chunk.resize(pending + ask);
      uint32_t count = ask;
      int32_t last = 0;
      int32_t cb =
          callback(reinterpret_cast<uint8_t*>(chunk.data() + pending), &count, context, &last);
      if (cb != 0 || count > ask || (count == 0 && !last)) {
        abort = true;
        count = 0;
      }
      chunk.resize(pending + count);
      if (!abort && last && sent + chunk.size() < size) abort = true;
      continue;
    }
    wire::FrameWriter d(wire::Type::kData);
    d.U8(abort ? wire::kDataAbort : complete ? wire::kDataLast : 0);
    d.Blob(abort ? nullptr : chunk.data(), abort ? 0 : chunk.size());
    std::string frame = d.Finish();
    if (abort || complete) {
      rc = SimpleCall(session, frame);
      if (abort) return rc == ORV_OK || rc == ORV_E_CALLBACK ? ORV_E_CALLBACK : rc;
      return rc;
    }
    if (!session->conn) return ORV_E_CONNECTION_LOST;
    IoStatus st = session->conn->tls->Write(frame, orv::NowMs() + session->replyMs);
    if (st != IoStatus::kOk) return IoFailure(session, st);
    sent += static_cast<uint32_t>(chunk.size());
    chunk.clear();
  }
}

int32_t OrvRemoveObj(OrvSession session, const char* object) {
  int32_t rc = CheckSession(session);
  if (rc == ORV_OK) rc = CheckText(object);
  if (rc != ORV_OK) return rc;
  wire::FrameWriter w(wire::Type::kRemoveObject);
  w.Str(object);
  return SimpleCall(session, w.Finish());
}

int32_t OrvRenameObj(OrvSession session, const char* oldName, const char* newName, uint32_t) {
  int32_t rc = CheckSession(session);
  if (rc == ORV_OK) rc = CheckText(oldName);
  if (rc == ORV_OK) rc = CheckText(newName);
  if (rc != ORV_OK) return rc;
  wire::FrameWriter w(wire::Type::kRenameObject);
  w.Str(oldName);
  w.Str(newName);
  return SimpleCall(session, w.Finish());
}

}  // extern "C"
