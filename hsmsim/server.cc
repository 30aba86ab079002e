/*
 * Accepts TLS connections and turns request frames into calls on the shared HsmState. Listen binds
 * the socket, then Run polls it and starts one thread per connection. Serve runs on that thread,
 * where a Connection does the handshake and then handles each frame before reading the next. The
 * login session lives in the Connection and ends with it. The threads share the HsmState and the
 * atomic session count; mu_ guards the worker list. A finished thread only sets its done flag, and
 * Reap, called from Run and the destructor, joins and frees it.
 */
#include "hsmsim/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "hsmsim/sim_log.h"
#include "orvclient/orvclient.h"
#include "orvclient/wire.h"

namespace orvsim {
namespace wire = orv::wire;
using orv::IoStatus;

static_assert(kMaxObjectBytes == wire::kMaxObjectSize, "object limits of both ends must agree");

namespace {

std::string PeerName(const sockaddr_storage& addr) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return std::string(host) + ":" + port;
}

// Why a connection is being closed for a protocol violation.
struct Violation {
  std::string reason;
};

class Connection {
 public:
  Connection(orv::TlsConn* tls, HsmState* state, std::atomic<int>* sessions, std::string peer,
             bool verbose)
      : tls_(tls), state_(state), sessions_(sessions), peer_(std::move(peer)), verbose_(verbose) {}
  ~Connection() {
    if (session_) EndSession("com a conexao");
  }

  void Run() {
    std::string detail;
    IoStatus st = tls_->Accept(orv::NowMs() + Server::kHandshakeMs, &detail);
    if (st != IoStatus::kOk) {
      LogLine("handshake TLS falhou com " + peer_ + ": " +
              (st == IoStatus::kTimeout ? std::string("tempo esgotado") : detail));
      return;
    }
    std::string payload;
    for (;;) {
      st = tls_->ReadFrame(&payload, wire::kMaxFramePayload, orv::NowMs() + Server::kIdleMs,
                           Server::kFrameMs);
      if (st == IoStatus::kClosed) return;
      if (st != IoStatus::kOk) {
        if (st == IoStatus::kBadFrame) {
          LogLine("quadro de tamanho invalido de " + peer_ + "; conexao encerrada");
        } else if (st == IoStatus::kTimeout) {
          LogLine("conexao de " + peer_ + " sem atividade; encerrada");
        }
        return;
      }
      // A Violation ends the connection without a reply, while an error code from HsmState goes
      // back in a status frame and the loop goes on.
      std::optional<Violation> v = Handle(payload);
      if (v) {
        LogLine("quadro invalido de " + peer_ + " (" + v->reason + "); conexao encerrada");
        return;
      }
      if (broken_) return;
    }
  }

 private:
  // Needs an open session, since it may read the user name before reset(). Logout and the
  // destructor both come here; reset() makes the destructor skip it after a logout, so the count
  // drops once per login.
  void EndSession(const char* how) {
    if (verbose_) LogLine("sessao encerrada " + std::string(how) + ": " + session_->user);
    session_.reset();
    sessions_->fetch_sub(1);
  }

  // The first failure is final: broken_ stays set, later calls return without writing, and Run
  // stops after the current request. An empty frame counts as a failure too.
  bool Send(const std::string& frame) {
    if (broken_ || frame.empty()) {
      broken_ = true;
      return false;
    }
    if (tls_->Write(frame, orv::NowMs() + Server::kFrameMs) != IoStatus::kOk) broken_ = true;
    return !broken_;
  }

  void Status(int32_t code) {
    wire::FrameWriter w(wire::Type::kStatus);
    w.I32(code);
    Send(w.Finish());
  }

  void StatusWith(int32_t code, uint32_t extra) {
    wire::FrameWriter w(wire::Type::kStatus);
    w.I32(code);
    w.U32(extra);
    Send(w.Finish());
  }

  std::optional<Violation> Handle(const std::string& payload) {
    wire::FrameReader r(payload);
    if (!r.ok()) return Violation{"quadro vazio"};
    const wire::Type type = r.type();
    // Login comes before the session check because it is the one request valid without a session.
    // Past that check the cases may dereference session_.
    if (type == wire::Type::kLogin) return Login(r);
    if (!session_) return Violation{"pedido fora de sessao"};
    switch (type) {
      case wire::Type::kLogout:
        // Logout gets no status frame. The connection stays open, and a new login may follow on
        // it.
        if (!r.Done()) return Violation{"fim de sessao malformado"};
        EndSession("pelo cliente");
        return std::nullopt;
      case wire::Type::kListUsers:
        return ListUsers(r);
      case wire::Type::kCreateUser: {
        std::string name, password;
        uint32_t acl;
        if (!r.Str(&name) || !r.Str(&password) || !r.U32(&acl) || !r.Done()) {
          return Violation{"criacao de usuario malformada"};
        }
        Status(state_->CreateUser(*session_, name, password, acl));
        return std::nullopt;
      }
      case wire::Type::kRemoveUser: {
        std::string name;
        if (!r.Str(&name) || !r.Done()) return Violation{"remocao de usuario malformada"};
        Status(state_->RemoveUser(*session_, name));
        return std::nullopt;
      }
      case wire::Type::kSetParam: {
        uint32_t parameter;
        std::string_view data;
        if (!r.U32(&parameter) || !r.Blob(&data) || !r.Done()) {
          return Violation{"parametro malformado"};
        }
        Status(state_->SetParam(*session_, parameter, data));
        return std::nullopt;
      }
      case wire::Type::kGetAcl: {
        std::string name;
        if (!r.Str(&name) || !r.Done()) return Violation{"leitura de permissao malformada"};
        uint32_t acl = 0;
        int32_t code = state_->GetAcl(*session_, name, &acl);
        StatusWith(code, code == ORV_OK ? acl : 0);
        return std::nullopt;
      }
      case wire::Type::kReadObject:
        return ReadObject(r);
      case wire::Type::kWriteObject:
        return WriteObject(r);
      case wire::Type::kRemoveObject: {
        std::string name;
        if (!r.Str(&name) || !r.Done()) return Violation{"remocao de objeto malformada"};
        Status(state_->RemoveObject(*session_, name));
        return std::nullopt;
      }
      case wire::Type::kRenameObject: {
        std::string from, to;
        if (!r.Str(&from) || !r.Str(&to) || !r.Done()) {
          return Violation{"renomeacao de objeto malformada"};
        }
        Status(state_->RenameObject(*session_, from, to));
        return std::nullopt;
      }
      default:
        return Violation{"tipo de quadro desconhecido"};
    }
  }

  std::optional<Violation> Login(wire::FrameReader& r) {
    if (session_) return Violation{"login dentro de uma sessao"};
    uint8_t version;
    std::string user, password;
    if (!r.U8(&version) || !r.Str(&user) || !r.Str(&password) || !r.Done()) {
      return Violation{"login malformado"};
    }
    if (version != wire::kProtocolVersion) return Violation{"versao de protocolo desconhecida"};
    Session s;
    int32_t code = state_->Login(user, password, &s);
    OPENSSL_cleanse(password.data(), password.size());
    // A refused login leaves session_ empty and the connection open, so the client may try again.
    // On success the count rises before the reply goes out, so a client that has seen ORV_OK is
    // already counted.
    if (code == ORV_OK) {
      session_ = std::move(s);
      sessions_->fetch_add(1);
      if (verbose_) LogLine("sessao aberta: " + session_->user + " (" + peer_ + ")");
    }
    Status(code);
    return std::nullopt;
  }

  std::optional<Violation> ListUsers(wire::FrameReader& r) {
    if (!r.Done()) return Violation{"listagem malformada"};
    std::vector<std::pair<std::string, uint32_t>> users;
    int32_t code = state_->ListUsers(*session_, &users);
    if (code != ORV_OK) {
      Status(code);
      return std::nullopt;
    }
    size_t i = 0;
    // An empty list still sends one part, with a count of 0 and the last flag set. With 250 users
    // and, say, 100 to a part, i goes 0, 100, 200 and the counts are 100, 100, 50; only the third
    // part has i + n == 250 and carries the flag 1.
    do {
      const size_t n = std::min<size_t>(wire::kUsersPerPart, users.size() - i);
      wire::FrameWriter w(wire::Type::kUserPart);
      w.U8(i + n == users.size() ? 1 : 0);
      w.U32(static_cast<uint32_t>(n));
      for (size_t k = i; k < i + n; ++k) {
        w.Str(users[k].first);
        w.U32(users[k].second);
      }
      if (!Send(w.Finish())) break;
      i += n;
    } while (i < users.size());
    return std::nullopt;
  }

  std::optional<Violation> ReadObject(wire::FrameReader& r) {
    std::string name;
    if (!r.Str(&name) || !r.Done()) return Violation{"leitura de objeto malformada"};
    std::string data;
    int32_t code = state_->ReadObject(*session_, name, &data);
    StatusWith(code, code == ORV_OK ? static_cast<uint32_t>(data.size()) : 0);
    if (code != ORV_OK) return std::nullopt;
    size_t pos = 0;
    // Runs once even for an empty object, which goes out as one empty frame marked kDataLast.
    do {
      const size_t n = std::min<size_t>(wire::kDataChunk, data.size() - pos);
      wire::FrameWriter w(wire::Type::kData);
      w.U8(pos + n == data.size() ? wire::kDataLast : 0);
      w.Blob(data.data() + pos, n);
      if (!Send(w.Finish())) break;
      pos += n;
    } while (pos < data.size());
    return std::nullopt;
  }

  // An accepted write has two status replies: one after CheckWrite, which lets the client start
  // sending, and one at the end. After a refusal this returns at once, and the next frame is read
  // as a new request. Data is gathered in memory and reaches the state only through CommitWrite,
  // so an abort, a timeout or a violation midway stores nothing.
  std::optional<Violation> WriteObject(wire::FrameReader& r) {
    std::string name;
    uint32_t size;
    if (!r.Str(&name) || !r.U32(&size) || !r.Done()) {
      return Violation{"gravacao de objeto malformada"};
    }
    ObjectRef target;
    int32_t code = state_->CheckWrite(*session_, name, size, &target);
    Status(code);
    if (code != ORV_OK || broken_) return std::nullopt;
    std::string data;
    data.reserve(size);
    std::string payload;
    for (;;) {
      IoStatus st = tls_->ReadFrame(&payload, wire::kMaxFramePayload,
                                    orv::NowMs() + Server::kIdleMs, Server::kFrameMs);
      if (st == IoStatus::kBadFrame) return Violation{"quadro de dados de tamanho invalido"};
      if (st != IoStatus::kOk) {
        broken_ = true;  // the client went away mid-write: nothing is stored
        return std::nullopt;
      }
      wire::FrameReader d(payload);
      uint8_t flags;
      std::string_view bytes;
      if (d.type() != wire::Type::kData || !d.U8(&flags) || !d.Blob(&bytes) || !d.Done()) {
        return Violation{"quadro de dados malformado"};
      }
      if (flags & wire::kDataAbort) {
        Status(ORV_E_CALLBACK);
        return std::nullopt;
      }
      // This test keeps data.size() from ever exceeding size, so the unsigned subtraction can't
      // wrap. With size 10 and 6 bytes held, a frame of 4 passes and one of 5 is a violation.
      if (bytes.size() > size - data.size()) return Violation{"dados alem do tamanho anunciado"};
      data.append(bytes);
      // The flag ends the transfer, not the byte count: a full buffer still waits for kDataLast,
      // and a zero-length object needs one empty frame with it.
      if (flags & wire::kDataLast) {
        if (data.size() != size) return Violation{"dados aquem do tamanho anunciado"};
        Status(state_->CommitWrite(*session_, target, data));
        return std::nullopt;
      }
    }
  }

  orv::TlsConn* tls_;
  HsmState* state_;
  std::atomic<int>* sessions_;
  std::string peer_;
  std::optional<Session> session_;
  bool verbose_;
  bool broken_ = false;
};

}  // namespace

Server::Server(HsmState* state, SSL_CTX* ctx, bool verbose)
    : state_(state), ctx_(ctx), verbose_(verbose) {}

Server::~Server() {
  Reap(true);
  if (listenFd_ >= 0) close(listenFd_);
}

// Takes numeric addresses only, so a host name fails as invalid instead of being looked up. With
// port 0 the system picks a free port, which is read back from the bound socket for port() to
// return.
bool Server::Listen(const std::string& address, uint16_t port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(address.c_str(), service.c_str(), &hints, &list) != 0 || !list) {
    *error = "endereco invalido: " + address;
    return false;
  }
  int fd = socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, list->ai_addr, list->ai_addrlen) != 0 || listen(fd, 128) != 0) {
    *error = "nao foi possivel escutar em " + address + ":" + service + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(list);
    return false;
  }
  freeaddrinfo(list);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listenFd_ = fd;
  return true;
}

void Server::Serve(Worker* w) {
  {
    // The inner block ends the Connection, and with it any open session, before the close notice
    // goes out and before done is set.
    Connection c(w->conn.get(), state_, &openSessions_, w->peer, verbose_);
    c.Run();
  }
  w->conn->SendCloseNotify();
  // Comes last because Run's loop joins a worker once it sees this flag, and any work after it
  // would hold up new connections.
  w->done = true;
}

// Moves workers out under the lock, then joins them outside it, so mu_ isn't held during a wait.
// With all set, each connection is interrupted first, so that a thread waiting for a frame need
// not sit out its idle limit. The Workers are freed on return, after their threads have ended.
void Server::Reap(bool all) {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all) (*it)->conn->Interrupt();
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void Server::Run(int stopFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // The one-second limit lets finished threads be joined even when no one connects.
    int r = poll(fds, 2, 1000);
    Reap(false);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd =
        accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or a similar lasting failure: do not spin.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    const std::string peer = PeerName(addr);
    {
      std::lock_guard lock(mu_);
      // Only this thread adds workers, so the count can't grow between this check and the
      // push_back below.
      if (workers_.size() >= static_cast<size_t>(kMaxConnections)) {
        close(fd);
        LogLine("conexao de " + peer + " recusada: limite de conexoes atingido");
        continue;
      }
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto w = std::make_unique<Worker>();
    w->conn = std::make_unique<orv::TlsConn>(ctx_, fd);
    w->peer = peer;
    if (!w->conn->valid()) continue;
    Worker* raw = w.get();
    // The lock is held until the thread is stored in the Worker, so Reap can't meet an entry whose
    // thread is not set yet. raw stays valid because moving the unique_ptr does not move the
    // Worker.
    std::lock_guard lock(mu_);
    workers_.push_back(std::move(w));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
  LogLine("encerrando; sessoes abertas: " + std::to_string(openSessions_.load()));
  Reap(true);
}

}  // namespace orvsim
