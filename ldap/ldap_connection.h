// One LDAP connection to a domain controller, as the directory code needs it:
// connect with TLS (StartTLS on 389 or LDAPS on 636) verified against a given
// CA file, simple bind, and searches that may run several at once on the
// connection. Nothing above this interface sees the LDAP client library: the
// implementation file (ldap_connection_openldap.cc, OpenLDAP's libldap over
// net/socket.h) serves Linux and Windows alike.
//
// Every network wait is bounded: each operation ends with kTimedOut when the
// server has not answered within the connection's time limit, and with
// kCancelled as soon as the cancel check (asked a few times a second while
// waiting) returns true.
//
// A connection is used by one thread at a time; distinct connections are
// independent (TLS settings are per connection, nothing process-wide is set).
// The destructor closes the connection without waiting for the server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/deployment.h"

namespace trova {

enum class LdapOutcome {
  kOk,
  kServerError,  // the server answered with a result code other than success
  kTimedOut,     // no answer within the time limit
  kCancelled,    // the cancel check asked to stop while waiting
  kDown,         // no connection, connection lost, TLS failure, protocol error
  kLocalError,   // refused before anything was sent (bad parameters, no CA file)
};

// The step of Connect a failure happened in, so that a caller can say why
// without reading `detail`: a name that does not resolve, a port that
// refuses and a certificate that does not check out are different mistakes
// of the administrator's.
enum class LdapStep {
  kNone,     // no failure, or one after the connection was made (bind, search)
  kResolve,  // the host name has no address
  kConnect,  // the TCP connection (LdapStatus::errorNumber: the system's error code)
  kTls,      // StartTLS or the TLS handshake, the certificate check included
};

// What the TLS check found wrong with the server's certificate, as bits.
enum CertificateProblem : unsigned {
  kCertIssuerUnknown = 1u << 0,  // chains to no certificate of the CA file
  kCertExpired = 1u << 1,
  kCertNotYetValid = 1u << 2,
  kCertWrongName = 1u << 3,  // names neither the host nor the address asked for
  kCertRevoked = 1u << 4,
  kCertInsecureAlgorithm = 1u << 5,
  kCertOther = 1u << 6,  // refused for a reason none of the above names
};

struct LdapStatus {
  LdapOutcome outcome = LdapOutcome::kOk;
  // The LDAP result code (kServerError; e.g. 49 invalid credentials, 32 no
  // such object) or the client library's own negative code (-1 server down,
  // -5 timeout, ...). 0 when ok.
  int code = 0;
  std::string detail;  // diagnostic text from the server or the library (UTF-8)
  LdapStep step = LdapStep::kNone;
  // kConnect: the system's code of the failed connection (errno; the Winsock
  // code on Windows, except that a refusal is ECONNREFUSED everywhere).
  int errorNumber = 0;
  unsigned certificateProblems = 0;  // kTls: CertificateProblem bits, 0 when unknown

  bool ok() const { return outcome == LdapOutcome::kOk; }
};

// LDAP result codes the callers tell apart, and the client library's own.
inline constexpr int kLdapReferral = 10;
inline constexpr int kLdapNoSuchObject = 32;
inline constexpr int kLdapInvalidCredentials = 49;
inline constexpr int kLdapServerDown = -1;
inline constexpr int kLdapTimeout = -5;
inline constexpr int kLdapParamError = -9;

struct LdapEndpoint {
  std::string host;  // DNS name, IPv4 dotted text or IPv6 text (no brackets)
  int port = 0;      // 0: 389 for StartTLS, 636 for LDAPS
};

struct LdapAttribute {
  std::string name;  // as the server returned it, options included ("member;range=0-1499")
  std::vector<std::string> values;
};

struct LdapEntry {
  std::string dn;
  std::vector<LdapAttribute> attributes;

  // The attribute whose name equals `name` without regard to ASCII case; null if absent.
  const LdapAttribute* Find(std::string_view name) const;
  // The first attribute whose name starts with `prefix` (ASCII case-blind); null if none.
  const LdapAttribute* FindPrefix(std::string_view prefix) const;
};

enum class LdapScope { kBase, kSubtree };

struct LdapSearchRequest {
  std::string base;
  LdapScope scope = LdapScope::kBase;
  std::string filter = "(objectClass=*)";
  std::vector<std::string> attributes;
  int pageSize = 0;        // > 0: ask for this many rows with the paged results control
  std::string pageCookie;  // the cookie of the previous page (empty for the first)
};

// One finished search. Search references (referrals to other servers) are
// skipped, never followed.
struct LdapSearchReply {
  int id = 0;  // the id StartSearch gave; 0 when the wait itself failed
  LdapStatus status;
  std::vector<LdapEntry> entries;
  std::string pageCookie;  // paged searches: empty on the last page
};

struct LdapConnectOptions {
  LdapEndpoint endpoint;
  DirectoryTls tls = DirectoryTls::kStartTls;
  std::string caFile;  // PEM; the server's certificate must chain to it and name the host
  std::chrono::milliseconds timeout{30000};
  std::function<bool()> cancel;  // may be empty
};

class LdapConnection {
 public:
  virtual ~LdapConnection() = default;

  // Whether the LDAP client library is present and usable at all.
  static bool LibraryUsable();

  // A connection object; nothing is sent until Connect.
  static std::unique_ptr<LdapConnection> Create(const LdapConnectOptions& options);

  // TCP connection, then TLS (StartTLS or LDAPS) with the server verified.
  virtual LdapStatus Connect() = 0;

  // Simple bind over the TLS connection. An empty password is refused here
  // without a network exchange (a directory takes it as an anonymous bind).
  virtual LdapStatus SimpleBind(const std::string& name, const std::string& password) = 0;

  // Starts a search and returns at once; *id names it in the replies.
  virtual LdapStatus StartSearch(const LdapSearchRequest& request, int* id) = 0;

  // Waits for the next search started on this connection to finish. With
  // none outstanding, returns at once with kLocalError.
  virtual LdapSearchReply WaitAny() = 0;

  // One search from start to finish.
  virtual LdapSearchReply Search(const LdapSearchRequest& request) = 0;
};

}  // namespace trova
