// LdapConnection over OpenLDAP's libldap (Linux and Windows).
//
// The TCP connection is made here (net::Connect, with a deadline) and handed
// to libldap with ldap_init_fd. Only the asynchronous calls are used
// (ldap_start_tls, ldap_sasl_bind, ldap_search_ext), each followed by
// ldap_result in short slices, so every wait has this connection's own
// deadline and can be cancelled. The socket is blocking once connected, and
// libldap may block inside a read that has begun (the TLS handshake, a TLS
// record or message that the server starts and never finishes): a watchdog
// thread of the connection shuts the socket down when the deadline of the
// wait under way passes or the cancel check asks to stop, so that read ends
// at once and the wait reports its time limit or the cancel.
// TLS settings are made on the handle and LDAP_OPT_X_TLS_NEWCTX gives the
// handle a TLS context of its own, so no process-wide setting (environment,
// global options) is read for trust and none is changed.
#include <ldap.h>
#include <openldap.h>
#include <sys/time.h>  // timeval for ldap_result (MinGW has it too)

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "ldap/certificate_check.h"
#include "ldap/ldap_connection.h"
#include "net/socket.h"

namespace trova {
namespace {

using Clock = std::chrono::steady_clock;

// How long one ldap_result call may block before the cancel check and the
// deadline are looked at again.
constexpr std::chrono::milliseconds kWaitSlice{100};

timeval ToTimeval(std::chrono::milliseconds ms) {
  if (ms.count() < 0) ms = std::chrono::milliseconds(0);
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms.count() % 1000) * 1000);
  return tv;
}

LdapStatus Status(LdapOutcome outcome, int code, std::string detail) {
  LdapStatus status;
  status.outcome = outcome;
  status.code = code;
  status.detail = std::move(detail);
  return status;
}

LdapStatus AtStep(LdapStatus status, LdapStep step) {
  if (!status.ok() && status.step == LdapStep::kNone) status.step = step;
  return status;
}

// libldap's connect callback, called with its TLS session before the
// handshake.
int OnTlsConnect(LDAP*, void* session, void*, void*) {
  WatchCertificate(session);
  return 0;
}

// Whether libldap's TLS sessions are those of the library the certificate
// check reads.
bool TlsIsChecked(LDAP* ld) {
  char* package = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_PACKAGE, &package) != LDAP_OPT_SUCCESS ||
      package == nullptr) {
    return false;
  }
  const bool checked = std::strcmp(package, kCheckedTlsPackage) == 0;
  ldap_memfree(package);
  return checked;
}

// Guards the blocking library calls of one connection: while a wait is
// armed, a thread of its own looks at the deadline and at the cancel check a
// few times a second and, when either fires, shuts the socket down. Once
// fired, the connection stays unusable (the socket is shut down).
class Watchdog {
 public:
  explicit Watchdog(std::function<bool()> cancel) : cancel_(std::move(cancel)) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arms a wait on `socket` until `deadline`; the thread starts on first use.
  void Arm(net::Socket socket, Clock::time_point deadline) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      socket_ = socket;
      deadline_ = deadline;
      armed_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    changed_.notify_all();
  }
  void Disarm() {
    std::lock_guard<std::mutex> guard(lock_);
    armed_ = false;
  }
  // How a fired watchdog ended the wait; kOk when it has not fired.
  LdapOutcome fired() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fired_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!quit_) {
      if (armed_ && fired_ == LdapOutcome::kOk) {
        const bool late = Clock::now() >= deadline_;
        // The cancel check runs without the lock: it may take its own.
        guard.unlock();
        const bool cancelled = !late && cancel_ && cancel_();
        guard.lock();
        if (armed_ && (late || cancelled)) {
          fired_ = late ? LdapOutcome::kTimedOut : LdapOutcome::kCancelled;
          net::Shutdown(socket_);
        }
      }
      changed_.wait_for(guard, kWaitSlice);
    }
  }

  std::function<bool()> cancel_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::thread thread_;
  net::Socket socket_ = net::kNoSocket;
  Clock::time_point deadline_;
  bool armed_ = false;
  bool quit_ = false;
  LdapOutcome fired_ = LdapOutcome::kOk;
};

// Arms the watchdog for the life of one wait.
class ArmedWait {
 public:
  ArmedWait(Watchdog& watchdog, net::Socket socket, Clock::time_point deadline)
      : watchdog_(watchdog) {
    watchdog_.Arm(socket, deadline);
  }
  ~ArmedWait() { watchdog_.Disarm(); }
  ArmedWait(const ArmedWait&) = delete;
  ArmedWait& operator=(const ArmedWait&) = delete;

 private:
  Watchdog& watchdog_;
};

struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

// Each entry point holds a net::NoPipeSignalScope: libldap writes to its
// socket itself (write(2) on Linux), and a write after the server has gone
// must fail, not end the whole process.
class OpenLdapConnection final : public LdapConnection {
 public:
  explicit OpenLdapConnection(LdapConnectOptions options)
      : options_(std::move(options)), watchdog_(options_.cancel) {}
  ~OpenLdapConnection() override {
    net::NoPipeSignalScope noPipeSignal;
    // The unbind is written without waiting for anything; a server that
    // does not read it cannot hold the destructor past the time limit.
    if (ld_ != nullptr) {
      ArmedWait armed(watchdog_, socket_, Clock::now() + options_.timeout);
      ldap_unbind_ext(ld_, nullptr, nullptr);
    }
  }

  LdapStatus Connect() override {
    net::NoPipeSignalScope noPipeSignal;
    return DoConnect();
  }
  LdapStatus SimpleBind(const std::string& name, const std::string& password) override {
    net::NoPipeSignalScope noPipeSignal;
    return DoSimpleBind(name, password);
  }
  LdapStatus StartSearch(const LdapSearchRequest& request, int* id) override {
    net::NoPipeSignalScope noPipeSignal;
    return DoStartSearch(request, id);
  }
  LdapSearchReply WaitAny() override {
    net::NoPipeSignalScope noPipeSignal;
    return DoWaitAny();
  }
  LdapSearchReply Search(const LdapSearchRequest& request) override {
    net::NoPipeSignalScope noPipeSignal;
    return DoSearch(request);
  }

 private:
  struct Pending {
    Clock::time_point sentAt;
    std::vector<LdapEntry> entries;
  };

  // The library's error for the handle, with its diagnostic text.
  LdapStatus LibraryFailure(LdapOutcome outcome, int fallbackCode) const;
  // The outcome a final message carries (its result code and diagnostic
  // text); fills `controls` when given (the caller frees them).
  LdapStatus ResultOf(LDAPMessage* msg, LDAPControl*** controls) const;
  // Waits for the final message of one non-search operation.
  LdapStatus WaitFor(int msgid, MessagePtr* result);
  // Whether the caller asked to stop.
  bool Cancelled() const { return options_.cancel && options_.cancel(); }
  LdapStatus DoConnect();
  LdapStatus DoConnectSteps();
  LdapStatus DoSimpleBind(const std::string& name, const std::string& password);
  LdapStatus DoStartSearch(const LdapSearchRequest& request, int* id);
  LdapSearchReply DoWaitAny();
  LdapSearchReply DoSearch(const LdapSearchRequest& request);
  LdapStatus ConnectTcp(const std::string& host, int port, net::Socket* socket);
  LdapStatus Handshake();
  // Handles one message of a search; true when it finished a search.
  bool Absorb(LDAPMessage* msg, LdapSearchReply* reply);
  // The failure of a library call made while the watchdog was armed: the
  // watchdog's time limit or cancel when it fired, else the library's error.
  LdapStatus WaitFailure(LdapOutcome outcome, int fallbackCode) const;

  LdapConnectOptions options_;
  LDAP* ld_ = nullptr;
  net::Socket socket_ = net::kNoSocket;  // owned by ld_ once handed over
  bool secured_ = false;
  bool checked_ = false;  // TLS over the library the certificate check reads
  Watchdog watchdog_;
  std::map<int, Pending> pending_;
  std::deque<LdapSearchReply> finished_;  // replies read while waiting for another one
};

LdapStatus OpenLdapConnection::LibraryFailure(LdapOutcome outcome, int fallbackCode) const {
  int code = fallbackCode;
  std::string detail;
  if (ld_ != nullptr) {
    int stored = 0;
    if (ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &stored) == LDAP_OPT_SUCCESS && stored != 0) {
      code = stored;
    }
    char* diag = nullptr;
    if (ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
        diag != nullptr) {
      detail = diag;
      ldap_memfree(diag);
    }
  }
  if (detail.empty()) detail = ldap_err2string(code);
  return Status(outcome, code, std::move(detail));
}

LdapStatus OpenLdapConnection::WaitFailure(LdapOutcome outcome, int fallbackCode) const {
  switch (watchdog_.fired()) {
    case LdapOutcome::kTimedOut:
      return Status(LdapOutcome::kTimedOut, LDAP_TIMEOUT, "timed out");
    case LdapOutcome::kCancelled:
      return Status(LdapOutcome::kCancelled, LDAP_TIMEOUT, "cancelled");
    default:
      return LibraryFailure(outcome, fallbackCode);
  }
}

LdapStatus OpenLdapConnection::ConnectTcp(const std::string& host, int port, net::Socket* socket) {
  // A stop asked before anything is sent ends here, not in the TLS step.
  if (Cancelled()) return Status(LdapOutcome::kCancelled, LDAP_TIMEOUT, "cancelled");
  net::ConnectOptions options;
  options.deadline = Clock::now() + options_.timeout;
  // Blocking once connected: the waits are bounded by ldap_result's time
  // limits and, for a read that libldap starts and cannot finish, by the
  // watchdog.
  options.blocking = true;
  options.keepAlive = true;
  options.cancel = options_.cancel;
  options.slice = kWaitSlice;
  const net::ConnectStatus connected =
      net::Connect(host, static_cast<std::uint16_t>(port), options, socket);
  switch (connected.outcome) {
    case net::ConnectOutcome::kConnected:
      return {};
    case net::ConnectOutcome::kNotResolved:
      return AtStep(Status(LdapOutcome::kDown, LDAP_CONNECT_ERROR, connected.detail),
                    LdapStep::kResolve);
    case net::ConnectOutcome::kCancelled:
      return Status(LdapOutcome::kCancelled, LDAP_TIMEOUT, "cancelled");
    default:
      break;
  }
  if (connected.outcome == net::ConnectOutcome::kTimedOut && connected.error == 0) {
    return Status(LdapOutcome::kTimedOut, LDAP_TIMEOUT, "connect timed out");
  }
  LdapStatus failed = Status(LdapOutcome::kDown, LDAP_SERVER_DOWN,
                             connected.error != 0 ? connected.detail : "cannot connect");
  // A refused port reads as ECONNREFUSED on every platform.
  failed.errorNumber =
      connected.outcome == net::ConnectOutcome::kRefused ? ECONNREFUSED : connected.error;
  return failed;
}

LdapStatus OpenLdapConnection::Handshake() {
  // libldap's TLS handshake has no time limit of its own when the socket is
  // blocking (and busy-loops when it is not): the watchdog bounds it.
  int rc = LDAP_SUCCESS;
  CertificateCheck check;
  check.host = options_.endpoint.host;
  {
    ArmedWait armed(watchdog_, socket_, Clock::now() + options_.timeout);
    CertificateCheckScope scope(checked_ ? &check : nullptr);
    rc = ldap_install_tls(ld_);
  }
  if (watchdog_.fired() != LdapOutcome::kOk) {
    return watchdog_.fired() == LdapOutcome::kCancelled
               ? Status(LdapOutcome::kCancelled, LDAP_TIMEOUT, "cancelled")
               : Status(LdapOutcome::kTimedOut, LDAP_TIMEOUT, "TLS handshake timed out");
  }
  if (rc != LDAP_SUCCESS) {
    LdapStatus failed = LibraryFailure(LdapOutcome::kDown, rc);
    failed.certificateProblems = check.problems;
    if (!check.reason.empty()) failed.detail = check.reason;
    return failed;
  }
  secured_ = ldap_tls_inplace(ld_) != 0;
  return secured_ ? LdapStatus{} : Status(LdapOutcome::kDown, LDAP_CONNECT_ERROR, "no TLS");
}

LdapStatus OpenLdapConnection::DoConnect() {
  LdapStatus status = DoConnectSteps();
  // Anything sent that failed once the TCP connection stood was the TLS
  // set-up.
  if (status.outcome == LdapOutcome::kLocalError) return status;
  return AtStep(std::move(status), LdapStep::kTls);
}

LdapStatus OpenLdapConnection::DoConnectSteps() {
  if (ld_ != nullptr)
    return Status(LdapOutcome::kLocalError, LDAP_PARAM_ERROR, "already connected");
  if (options_.caFile.empty()) {
    return Status(LdapOutcome::kLocalError, LDAP_PARAM_ERROR, "no CA file for the directory");
  }
  const bool ldaps = options_.tls == DirectoryTls::kLdaps;
  const LdapEndpoint& ep = options_.endpoint;
  const int port = ep.port != 0 ? ep.port : (ldaps ? 636 : 389);
  const bool v6 = ep.host.find(':') != std::string::npos;
  // The URL names the host the certificate must match.
  const std::string uri = std::string(ldaps ? "ldaps://" : "ldap://") + (v6 ? "[" : "") + ep.host +
                          (v6 ? "]" : "") + ":" + std::to_string(port);

  // The TCP connection is made here, with its own deadline, and handed over.
  net::Socket socket = net::kNoSocket;
  LdapStatus status = AtStep(ConnectTcp(ep.host, port, &socket), LdapStep::kConnect);
  if (!status.ok()) return status;
  // libldap's socket type is an int on Linux and on the Windows build alike
  // (a SOCKET's value fits, as OpenSSL's socket BIO takes it too).
  int rc = ldap_init_fd(static_cast<ber_socket_t>(socket), LDAP_PROTO_TCP, uri.c_str(), &ld_);
  if (rc != LDAP_SUCCESS || ld_ == nullptr) {
    net::Close(socket);
    ld_ = nullptr;
    return Status(LdapOutcome::kLocalError, rc, ldap_err2string(rc));
  }
  socket_ = socket;

  const int version = LDAP_VERSION3;
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  const int clientSide = 0;  // NEWCTX: a client context
  struct Option {
    int option;
    const void* value;
  };
  // Referrals are never chased: a search reference is skipped, not followed
  // to a server the administrator did not name.
  const Option kOptions[] = {
      {LDAP_OPT_PROTOCOL_VERSION, &version},
      {LDAP_OPT_REFERRALS, LDAP_OPT_OFF},
      {LDAP_OPT_X_TLS_CACERTFILE, options_.caFile.c_str()},
      {LDAP_OPT_X_TLS_CACERTDIR, nullptr},  // trust the given CA file and nothing else
      {LDAP_OPT_X_TLS_REQUIRE_CERT, &demand},
      {LDAP_OPT_X_TLS_NEWCTX, &clientSide},  // last: builds the context from the above
  };
  for (const Option& o : kOptions) {
    if (ldap_set_option(ld_, o.option, o.value) != LDAP_OPT_SUCCESS) {
      return LibraryFailure(LdapOutcome::kLocalError, LDAP_LOCAL_ERROR);
    }
  }
  checked_ = TlsIsChecked(ld_);
  if (checked_ && ldap_set_option(ld_, LDAP_OPT_X_TLS_CONNECT_CB,
                                  reinterpret_cast<void*>(&OnTlsConnect)) != LDAP_OPT_SUCCESS) {
    checked_ = false;
  }
  if (ldaps) return Handshake();

  int msgid = 0;
  {
    ArmedWait armed(watchdog_, socket_, Clock::now() + options_.timeout);
    rc = ldap_start_tls(ld_, nullptr, nullptr, &msgid);
  }
  if (rc != LDAP_SUCCESS) return WaitFailure(LdapOutcome::kDown, rc);
  MessagePtr result;
  LdapStatus waited = WaitFor(msgid, &result);
  if (!waited.ok()) return waited;
  LdapStatus started = ResultOf(result.get(), nullptr);
  if (!started.ok()) return started;
  return Handshake();
}

LdapStatus OpenLdapConnection::ResultOf(LDAPMessage* msg, LDAPControl*** controls) const {
  int code = 0;
  char* diag = nullptr;
  int rc = ldap_parse_result(ld_, msg, &code, nullptr, &diag, nullptr, controls, 0);
  std::string detail = diag != nullptr ? diag : "";
  ldap_memfree(diag);
  if (rc != LDAP_SUCCESS) return LibraryFailure(LdapOutcome::kDown, rc);
  if (code != LDAP_SUCCESS) return Status(LdapOutcome::kServerError, code, detail);
  return {};
}

LdapStatus OpenLdapConnection::WaitFor(int msgid, MessagePtr* result) {
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  ArmedWait armed(watchdog_, socket_, deadline);
  for (;;) {
    if (Cancelled()) return Status(LdapOutcome::kCancelled, LDAP_TIMEOUT, "cancelled");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Status(LdapOutcome::kTimedOut, LDAP_TIMEOUT, "timed out");
    timeval tv = ToTimeval(std::min(left, kWaitSlice));
    LDAPMessage* msg = nullptr;
    int type = ldap_result(ld_, msgid, LDAP_MSG_ALL, &tv, &msg);
    if (type == 0) continue;
    if (type < 0) return WaitFailure(LdapOutcome::kDown, LDAP_SERVER_DOWN);
    result->reset(msg);
    return {};
  }
}

LdapStatus OpenLdapConnection::DoSimpleBind(const std::string& name, const std::string& password) {
  // An empty password makes a simple bind unauthenticated, which Active
  // Directory answers with success: it must never reach the server.
  if (password.empty()) return Status(LdapOutcome::kLocalError, LDAP_PARAM_ERROR, "empty password");
  // The password only ever travels inside TLS.
  if (ld_ == nullptr || !secured_ || ldap_tls_inplace(ld_) == 0) {
    return Status(LdapOutcome::kLocalError, LDAP_PARAM_ERROR, "not connected with TLS");
  }
  berval cred{};
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  int msgid = 0;
  int rc = LDAP_SUCCESS;
  {
    ArmedWait armed(watchdog_, socket_, Clock::now() + options_.timeout);
    rc = ldap_sasl_bind(ld_, name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  }
  if (rc != LDAP_SUCCESS) return WaitFailure(LdapOutcome::kDown, rc);
  MessagePtr result;
  LdapStatus waited = WaitFor(msgid, &result);
  if (!waited.ok()) return waited;
  return ResultOf(result.get(), nullptr);
}

LdapStatus OpenLdapConnection::DoStartSearch(const LdapSearchRequest& request, int* id) {
  if (ld_ == nullptr || !secured_) {
    return Status(LdapOutcome::kLocalError, LDAP_PARAM_ERROR, "not connected with TLS");
  }
  std::vector<char*> attrs;
  attrs.reserve(request.attributes.size() + 1);
  for (const std::string& a : request.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);

  LDAPControl* paging = nullptr;
  if (request.pageSize > 0) {
    berval cookie{};
    cookie.bv_val = const_cast<char*>(request.pageCookie.data());
    cookie.bv_len = request.pageCookie.size();
    int rc = ldap_create_page_control(ld_, static_cast<ber_int_t>(request.pageSize),
                                      request.pageCookie.empty() ? nullptr : &cookie, 0, &paging);
    if (rc != LDAP_SUCCESS) return LibraryFailure(LdapOutcome::kLocalError, rc);
  }
  LDAPControl* controls[] = {paging, nullptr};
  const int scope = request.scope == LdapScope::kBase ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;
  int msgid = 0;
  int rc = LDAP_SUCCESS;
  {
    // Sending can block too, when the server stops reading.
    ArmedWait armed(watchdog_, socket_, Clock::now() + options_.timeout);
    rc = ldap_search_ext(ld_, request.base.c_str(), scope, request.filter.c_str(), attrs.data(), 0,
                         paging != nullptr ? controls : nullptr, nullptr, nullptr, 0, &msgid);
  }
  if (paging != nullptr) ldap_control_free(paging);
  if (rc != LDAP_SUCCESS) {
    return WaitFailure(rc == LDAP_SERVER_DOWN ? LdapOutcome::kDown : LdapOutcome::kLocalError, rc);
  }
  pending_[msgid] = Pending{Clock::now(), {}};
  *id = msgid;
  return {};
}

bool OpenLdapConnection::Absorb(LDAPMessage* msg, LdapSearchReply* reply) {
  const int msgid = ldap_msgid(msg);
  auto it = pending_.find(msgid);
  if (it == pending_.end()) return false;
  switch (ldap_msgtype(msg)) {
    case LDAP_RES_SEARCH_ENTRY: {
      LdapEntry entry;
      if (char* dn = ldap_get_dn(ld_, msg)) {
        entry.dn = dn;
        ldap_memfree(dn);
      }
      BerElement* ber = nullptr;
      for (char* name = ldap_first_attribute(ld_, msg, &ber); name != nullptr;
           name = ldap_next_attribute(ld_, msg, ber)) {
        LdapAttribute attribute{name, {}};
        if (berval** values = ldap_get_values_len(ld_, msg, name)) {
          for (berval** v = values; *v != nullptr; ++v) {
            attribute.values.emplace_back((*v)->bv_val, (*v)->bv_len);
          }
          ldap_value_free_len(values);
        }
        ldap_memfree(name);
        entry.attributes.push_back(std::move(attribute));
      }
      if (ber != nullptr) ber_free(ber, 0);
      it->second.entries.push_back(std::move(entry));
      return false;
    }
    case LDAP_RES_SEARCH_RESULT: {
      LDAPControl** controls = nullptr;
      reply->status = ResultOf(msg, &controls);
      reply->id = msgid;
      reply->entries = std::move(it->second.entries);
      pending_.erase(it);
      if (controls != nullptr) {
        if (LDAPControl* c = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr)) {
          ber_int_t estimate = 0;
          berval cookie{};
          if (ldap_parse_pageresponse_control(ld_, c, &estimate, &cookie) == LDAP_SUCCESS) {
            if (cookie.bv_val != nullptr) {
              reply->pageCookie.assign(cookie.bv_val, cookie.bv_len);
              ldap_memfree(cookie.bv_val);
            }
          }
        }
      }
      ldap_controls_free(controls);
      return true;
    }
    default:  // search references (never chased) and anything else: skipped
      return false;
  }
}

LdapSearchReply OpenLdapConnection::DoWaitAny() {
  LdapSearchReply reply;
  if (!finished_.empty()) {
    reply = std::move(finished_.front());
    finished_.pop_front();
    return reply;
  }
  if (pending_.empty()) {
    reply.status = Status(LdapOutcome::kLocalError, LDAP_PARAM_ERROR, "no search outstanding");
    return reply;
  }
  // The oldest outstanding search sets the deadline; it does not move while
  // this call waits (a finished search ends the call).
  Clock::time_point oldest = Clock::time_point::max();
  for (const auto& [msgid, p] : pending_) oldest = std::min(oldest, p.sentAt);
  ArmedWait armed(watchdog_, socket_, oldest + options_.timeout);
  for (;;) {
    if (Cancelled()) {
      reply.status = Status(LdapOutcome::kCancelled, LDAP_TIMEOUT, "cancelled");
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        oldest + options_.timeout - Clock::now());
    if (left.count() <= 0) {
      reply.status = Status(LdapOutcome::kTimedOut, LDAP_TIMEOUT, "timed out");
      return reply;
    }
    timeval tv = ToTimeval(std::min(left, kWaitSlice));
    LDAPMessage* raw = nullptr;
    int type = ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ONE, &tv, &raw);
    if (type == 0) continue;
    if (type < 0) {
      reply.status = WaitFailure(LdapOutcome::kDown, LDAP_SERVER_DOWN);
      return reply;
    }
    MessagePtr chain(raw);
    bool done = false;
    for (LDAPMessage* m = ldap_first_message(ld_, raw); m != nullptr;
         m = ldap_next_message(ld_, m)) {
      LdapSearchReply one;
      if (Absorb(m, &one)) {
        if (!done) {
          reply = std::move(one);
          done = true;
        } else {
          finished_.push_back(std::move(one));
        }
      }
    }
    if (done) return reply;
  }
}

LdapSearchReply OpenLdapConnection::DoSearch(const LdapSearchRequest& request) {
  LdapSearchReply reply;
  int id = 0;
  reply.status = DoStartSearch(request, &id);
  if (!reply.status.ok()) return reply;
  std::deque<LdapSearchReply> others;
  for (;;) {
    reply = DoWaitAny();
    if (reply.id == id || reply.id == 0) break;
    others.push_back(std::move(reply));
  }
  for (auto& o : others) finished_.push_back(std::move(o));
  return reply;
}

}  // namespace

const LdapAttribute* LdapEntry::Find(std::string_view name) const {
  for (const LdapAttribute& a : attributes) {
    if (AsciiEqualsIgnoreCase(a.name, name)) return &a;
  }
  return nullptr;
}

const LdapAttribute* LdapEntry::FindPrefix(std::string_view prefix) const {
  for (const LdapAttribute& a : attributes) {
    if (a.name.size() >= prefix.size() &&
        AsciiEqualsIgnoreCase(std::string_view(a.name).substr(0, prefix.size()), prefix)) {
      return &a;
    }
  }
  return nullptr;
}

bool LdapConnection::LibraryUsable() {
  LDAPAPIInfo info{};
  info.ldapai_info_version = LDAP_API_INFO_VERSION;
  if (ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info) != LDAP_OPT_SUCCESS) return false;
  if (info.ldapai_extensions != nullptr) {
    for (char** e = info.ldapai_extensions; *e != nullptr; ++e) ldap_memfree(*e);
    ldap_memfree(info.ldapai_extensions);
  }
  ldap_memfree(info.ldapai_vendor_name);
  return info.ldapai_protocol_version >= LDAP_VERSION3;
}

std::unique_ptr<LdapConnection> LdapConnection::Create(const LdapConnectOptions& options) {
  return std::make_unique<OpenLdapConnection>(options);
}

}  // namespace trova
