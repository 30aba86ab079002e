// The manager's two uses of the domain controller, without any user
// interface: the check that an address, user and password can bind, and the
// list of the domain's groups from which the administrator picks the watched
// one. Both return what the dialog must show on failure (caption and text of
// an error message box); the dialog shows the wait cursor around them.
//
// The address is what the dialog's address field holds; the directory path
// is "LDAP://" + address (see directory_session.h for the accepted forms).
// Both connect with TLS per the deployment file (CurrentDeployment()), with
// its time limit, so a silent controller blocks the caller for at most that.
//
// The listing binds with the account the caller gives (the dialog's typed or
// stored account): Linux has no logged-on Windows identity to search with.
//
// Thread-safe (no shared state); blocking.
#pragma once

#include <string>
#include <vector>

#include "ldap/ldap_connection.h"

namespace trova {

struct DirectoryOutcome {
  bool ok = false;
  // CheckDomainController: 0 or -1. ListDirectoryGroups: 0 on success,
  // negative on failure (the LDAP result code, negated when positive).
  int code = 0;
  // ListDirectoryGroups: which operation failed (1 search scope: the root DSE
  // naming the domain; 2 the search; 3 the bind), 0 otherwise.
  int messageNumber = 0;
  // The message box to show on failure (error icon); empty on success.
  std::u16string caption;
  std::u16string text;
  // On failure, what the directory code saw (the step, the LDAP result code
  // and diagnostic, the TLS check's findings), and the peer that was asked:
  // host and port (the TLS mode's default when none was typed; empty and 0
  // for an address that could not be read) and the time limit.
  LdapStatus failure;
  std::string host;
  int port = 0;
  int timeoutSeconds = 0;
};

// Connects, binds with `user` and `password` and disconnects. On failure the
// outcome carries "Acesso ao Controlador de Domínio" / "Não foi possível
// conectar no Controlador de Domínio (DC)...".
DirectoryOutcome CheckDomainController(const std::u16string& address, const std::u16string& user,
                                       const std::u16string& password);

// Appends the distinguished name of every group of the domain to `groups`,
// in the order the directory returns them: a subtree search of
// "(objectClass=group)" for "distinguishedName" below the root DSE's
// defaultNamingContext, in pages of the deployment's page size; references to
// other servers are skipped. Names appended before a failure stay.
DirectoryOutcome ListDirectoryGroups(const std::u16string& address, const std::u16string& user,
                                     const std::u16string& password,
                                     std::vector<std::u16string>& groups);

}  // namespace trova
