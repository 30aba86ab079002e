/*
 * Gets from a directory path and an account name to a bound LDAP connection. ParseDirectoryPath
 * yields the endpoint, DirectoryConnectOptions adds the TLS mode and the deployment's settings,
 * and OpenBoundConnection connects and binds with the result. For a bare account name it first
 * asks the server for its default naming context and builds the bind name from that.
 */
#include "ldap/directory_session.h"

#include <utility>
#include <vector>

#include "common/text.h"
#include "common/trusted_file.h"

namespace trova {
namespace {

bool IsHostNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'.' || c == u'-';
}

// Tests characters only, not the form of the address; the dot is for an IPv4 tail.
bool IsIpv6Char(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') ||
         c == u':' || c == u'.';
}

// Splits a DN at its unescaped commas ("\," belongs to the value).
std::vector<std::string_view> SplitRdns(std::string_view dn) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      // The character after a backslash is skipped, so OU=a\,b,DC=x gives OU=a\,b and DC=x. An
      // empty DN gives one empty part.
      ++i;
    } else if (dn[i] == ',') {
      parts.push_back(dn.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(dn.substr(start));
  return parts;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Takes the scheme, a host and optionally a port, with nothing after them. A rest of dc1:636 gives
// host dc1 and port 636; dc1 alone gives port 0, meaning none was named. An IPv6 address without
// brackets fails, and so does a path with a trailing DN. *endpoint is written only on success.
bool ParseDirectoryPath(std::u16string_view path, LdapEndpoint* endpoint) {
  static constexpr std::u16string_view kScheme = u"LDAP://";
  if (path.size() <= kScheme.size()) return false;
  if (AsciiLower(NarrowText(path.substr(0, kScheme.size()))) != "ldap://") return false;
  std::u16string_view rest = path.substr(kScheme.size());
  std::u16string_view host;
  if (rest.front() == u'[') {
    size_t close = rest.find(u']');
    if (close == std::u16string_view::npos || close == 1) return false;
    host = rest.substr(1, close - 1);
    for (char16_t c : host) {
      if (!IsIpv6Char(c)) return false;
    }
    rest.remove_prefix(close + 1);
  } else {
    size_t end = rest.find(u':');
    host = rest.substr(0, end);
    if (host.empty()) return false;
    for (char16_t c : host) {
      if (!IsHostNameChar(c)) return false;
    }
    rest.remove_prefix(host.size());
  }
  int port = 0;
  if (!rest.empty()) {
    // At most a colon and five digits, so port stays within 99999 and can't overflow before the
    // range check. A lone colon is refused.
    if (rest.front() != u':' || rest.size() < 2 || rest.size() > 6) return false;
    for (char16_t c : rest.substr(1)) {
      if (c < u'0' || c > u'9') return false;
      port = port * 10 + (c - u'0');
    }
    if (port < 1 || port > 65535) return false;
  }
  endpoint->host = NarrowText(host);
  endpoint->port = port;
  return true;
}

// DC=corp,DC=example,DC=com becomes corp.example.com. Other parts are skipped, and a DN with no DC
// part gives an empty string.
std::string DomainOfNamingContext(std::string_view dn) {
  std::string domain;
  for (std::string_view rdn : SplitRdns(dn)) {
    size_t eq = rdn.find('=');
    if (eq == std::string_view::npos) continue;
    if (!AsciiEqualsIgnoreCase(Trim(rdn.substr(0, eq)), "dc")) continue;
    if (!domain.empty()) domain += '.';
    domain += Trim(rdn.substr(eq + 1));
  }
  return domain;
}

bool IsBareAccountName(std::string_view account) {
  return account.find_first_of("\\@=") == std::string_view::npos;
}

std::string BindNameFor(std::string_view account, std::string_view defaultNamingContext) {
  if (!IsBareAccountName(account)) return std::string(account);
  return std::string(account) + "@" + DomainOfNamingContext(defaultNamingContext);
}

DirectoryTls TlsModeFor(const LdapEndpoint& endpoint, DirectoryTls deploymentMode) {
  // A port that only speaks one way decides it: nobody can run StartTLS on
  // the LDAPS port, nor LDAPS on the plain one.
  struct PortMode {
    int port;
    DirectoryTls tls;
  };
  static constexpr PortMode kKnownPorts[] = {
      {389, DirectoryTls::kStartTls},
      {636, DirectoryTls::kLdaps},
      {3268, DirectoryTls::kStartTls},  // global catalog
      {3269, DirectoryTls::kLdaps},     // global catalog over TLS
  };
  for (const PortMode& known : kKnownPorts) {
    if (known.port == endpoint.port) return known.tls;
  }
  // Also the answer when the path named no port, since 0 matches no row.
  return deploymentMode;
}

LdapConnectOptions DirectoryConnectOptions(const LdapEndpoint& endpoint,
                                           const Deployment& deployment,
                                           std::function<bool()> cancel) {
  LdapConnectOptions o;
  o.endpoint = endpoint;
  o.tls = TlsModeFor(endpoint, deployment.directoryTls);
  o.caFile = deployment.directoryCaFile;
  o.timeout = std::chrono::seconds(deployment.directoryTimeoutSeconds);
  o.cancel = std::move(cancel);
  return o;
}

LdapStatus ReadDefaultNamingContext(LdapConnection& connection, std::string* namingContext) {
  LdapSearchRequest request;
  // An empty base with base scope reads the server's root entry, which describes the server
  // itself.
  request.base = "";
  request.scope = LdapScope::kBase;
  request.attributes = {"defaultNamingContext"};
  LdapSearchReply reply = connection.Search(request);
  if (!reply.status.ok()) return reply.status;
  if (!reply.entries.empty()) {
    const LdapAttribute* a = reply.entries.front().Find("defaultNamingContext");
    if (a != nullptr && !a->values.empty() && !a->values.front().empty()) {
      *namingContext = a->values.front();
      return {};
    }
  }
  return LdapStatus{LdapOutcome::kServerError, kLdapNoSuchObject, "no defaultNamingContext"};
}

// On failure *connection is left alone and a connection made here is dropped on return; it is
// handed over only once the bind has succeeded.
LdapStatus OpenBoundConnection(const LdapConnectOptions& options, std::string_view account,
                               const std::string& password,
                               std::unique_ptr<LdapConnection>* connection) {
  // In LDAP a simple bind with a name and an empty password is an unauthenticated bind, which a
  // server may report as success without checking anything.
  if (password.empty()) {
    return LdapStatus{LdapOutcome::kLocalError, kLdapParamError, "empty password"};
  }
  // The CA file decides which server gets the password: one that someone
  // other than root could swap is refused before anything is sent.
  TrustRefusal refusal;
  if (!options.caFile.empty() && !CheckTrustedFile(options.caFile, &refusal).ok()) {
    return LdapStatus{LdapOutcome::kLocalError, kLdapParamError,
                      "CA file " + options.caFile + " refused: " + refusal.ForLog()};
  }
  std::unique_ptr<LdapConnection> c = LdapConnection::Create(options);
  LdapStatus status = c->Connect();
  if (!status.ok()) return status;
  std::string bindName(account);
  // Only a bare name needs the naming context. The read happens before the bind, so the server has
  // to answer it for an anonymous client.
  if (IsBareAccountName(account)) {
    std::string namingContext;
    status = ReadDefaultNamingContext(*c, &namingContext);
    if (!status.ok()) return status;
    bindName = BindNameFor(account, namingContext);
  }
  status = c->SimpleBind(bindName, password);
  if (!status.ok()) return status;
  *connection = std::move(c);
  return {};
}

}  // namespace trova
