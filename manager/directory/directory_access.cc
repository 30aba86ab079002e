/*
 * Tries a bind against a domain controller and, for the listing, reads the domain's groups page by
 * page, turning a failure into the text of a message box. Both public functions go through
 * Connect, which records the time limit and the peer in the outcome before it binds. The listing
 * then uses that one connection for the naming context and for the search, since the search base
 * comes from the context. The message numbers name the operation, not its turn: the steps run as
 * 3, 1, 2.
 */
#include "manager/directory/directory_access.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/deployment.h"
#include "common/text.h"
#include "ldap/directory_session.h"
#include "ldap/ldap_connection.h"

namespace trova {
namespace {

// The failure message of the listing is built in a buffer of this many
// characters, terminator included.
constexpr size_t kListMessageCapacity = 1024;

// Connects and binds; on failure fills the peer and the failure of *out.
bool Connect(const std::u16string& address, const std::u16string& user,
             const std::u16string& password, std::unique_ptr<LdapConnection>* connection,
             LdapStatus* status, DirectoryOutcome* out) {
  const Deployment& deployment = CurrentDeployment();
  out->timeoutSeconds = deployment.directoryTimeoutSeconds;
  LdapEndpoint endpoint;
  // An address that cannot be parsed ends here, before any connection is tried: the time limit is
  // already set, but host stays empty and port 0.
  if (!ParseDirectoryPath(u"LDAP://" + address, &endpoint)) {
    *status = LdapStatus{LdapOutcome::kLocalError, kLdapParamError, "bad address"};
    out->failure = *status;
    return false;
  }
  out->host = endpoint.host;
  // A typed port wins whatever the TLS mode; without one, kLdaps gives 636 and every other mode
  // 389.
  out->port =
      endpoint.port != 0
          ? endpoint.port
          : (TlsModeFor(endpoint, deployment.directoryTls) == DirectoryTls::kLdaps ? 636 : 389);
  *status = OpenBoundConnection(DirectoryConnectOptions(endpoint, deployment, nullptr),
                                EncodeUtf8(user), EncodeUtf8(password), connection);
  out->failure = *status;
  return status->ok();
}

// Keeps the outcome's code from being positive: 49 becomes -49 and -1 stays -1. A failure that
// carries no code (0) becomes kLdapServerDown, so it does not read as success.
int FailureCode(const LdapStatus& status) {
  if (status.code < 0) return status.code;
  if (status.code > 0) return -status.code;
  return kLdapServerDown;
}

// `out` comes by value with the peer that Connect filled in, so host, port and time limit survive
// into the failure.
DirectoryOutcome ListFailure(int number, const LdapStatus& status, DirectoryOutcome out) {
  out.failure = status;
  out.code = FailureCode(status);
  out.messageNumber = number;
  char hex[16];
  // The text shows the code as it came, not negated, as 32-bit hex: number 3 with code 49 reads
  // "[3-31]", and with code -1 "[3-ffffffff]".
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<uint32_t>(status.code)));
  out.caption = u"Atenção";
  out.text = u"Nao foi possivel listar os Grupos do AD.\n\nCódigo do erro [" +
             WidenText(std::to_string(number)) + u"-" + WidenText(hex) +
             u"].\n\nEm caso de atendimento de Suporte envie um e-mail para " +
             WidenText(CurrentDeployment().supportEmail) + u".\n\n";
  if (out.text.size() > kListMessageCapacity - 1) out.text.resize(kListMessageCapacity - 1);
  return out;
}

}  // namespace

DirectoryOutcome CheckDomainController(const std::u16string& address, const std::u16string& user,
                                       const std::u16string& password) {
  DirectoryOutcome out;
  std::unique_ptr<LdapConnection> connection;
  LdapStatus status;
  if (Connect(address, user, password, &connection, &status, &out)) {
    out.ok = true;
    // Connect stores its status on success too; clearing it leaves nothing in `failure` for a good
    // outcome.
    out.failure = {};
    return out;
  }
  out.code = -1;
  out.caption = u"Acesso ao Controlador de Domínio";
  out.text =
      u"Não foi possível conectar no Controlador de Domínio (DC).\n\nVerifique se todos os "
      u"campos estão preenchidos corretamente.\n\n";
  return out;
}

DirectoryOutcome ListDirectoryGroups(const std::u16string& address, const std::u16string& user,
                                     const std::u16string& password,
                                     std::vector<std::u16string>& groups) {
  // 3: the bind.
  DirectoryOutcome peer;
  std::unique_ptr<LdapConnection> connection;
  LdapStatus status;
  if (!Connect(address, user, password, &connection, &status, &peer)) {
    return ListFailure(3, status, peer);
  }

  // 1: the scope of the search, the whole domain below its naming context.
  std::string namingContext;
  status = ReadDefaultNamingContext(*connection, &namingContext);
  if (!status.ok()) return ListFailure(1, status, peer);

  // 2: the search, page by page.
  LdapSearchRequest request;
  request.base = namingContext;
  request.scope = LdapScope::kSubtree;
  request.filter = "(objectClass=group)";
  request.attributes = {"distinguishedName"};
  request.pageSize = CurrentDeployment().directoryPageSize;
  do {
    // The first request carries an empty cookie; each reply's cookie goes into the next request,
    // and an empty one ends the loop. The cookie belongs to this connection and this search, so
    // base, filter and connection must not change between pages.
    LdapSearchReply reply = connection->Search(request);
    if (!reply.status.ok()) return ListFailure(2, reply.status, peer);
    for (const LdapEntry& entry : reply.entries) {
      const LdapAttribute* dn = entry.Find("distinguishedName");
      // A row without the name is skipped silently.
      if (dn == nullptr || dn->values.empty() || dn->values.front().empty()) continue;
      groups.push_back(DecodeUtf8(dn->values.front()));
    }
    request.pageCookie = reply.pageCookie;
  } while (!request.pageCookie.empty());

  peer.ok = true;
  peer.failure = {};
  return peer;
}

}  // namespace trova
