// What the service's group query and the manager's check and listing share
// about reaching the domain controller: the directory path, the account name
// used for the bind, the connection options of the deployment file, and the
// bound connection itself.
//
// The directory path is "LDAP://" + host, optionally + ":" + port: host is a
// DNS name, IPv4 dotted text or an IPv6 address in brackets; the port, when
// given, replaces the default of the TLS mode (389 for StartTLS, 636 for
// LDAPS). Nothing else may follow: anything outside these characters is
// refused so that no settings value can add options or servers to the URL.
//
// All functions are thread-safe (no shared state); they only read
// CurrentDeployment().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/deployment.h"
#include "ldap/ldap_connection.h"

namespace trova {

// "LDAP://host[:port]" (the scheme without regard to case) to an endpoint;
// false for anything else, an empty host included.
bool ParseDirectoryPath(std::u16string_view path, LdapEndpoint* endpoint);

// "DC=test,DC=local" to "test.local": the values of the DC components, in
// order, joined with dots; empty when there is none.
std::string DomainOfNamingContext(std::string_view dn);

// The name a simple bind uses for an account as the administrator typed it:
// "DOMAIN\user", "user@domain" and distinguished names are used as given; a
// bare account name gets "@" + the domain of `defaultNamingContext`, as a
// Windows bind would resolve it. All text is UTF-8.
bool IsBareAccountName(std::string_view account);
std::string BindNameFor(std::string_view account, std::string_view defaultNamingContext);

// The TLS mode of a connection: the port's own on the well-known ports
// (389 and 3268 StartTLS, 636 and 3269 LDAPS), else the deployment's
// `directorytls`. Pure.
DirectoryTls TlsModeFor(const LdapEndpoint& endpoint, DirectoryTls deploymentMode);

// Connection options from the deployment: TLS mode (TlsModeFor), CA file,
// time limit.
LdapConnectOptions DirectoryConnectOptions(const LdapEndpoint& endpoint,
                                           const Deployment& deployment,
                                           std::function<bool()> cancel);

// Reads the root DSE's defaultNamingContext (as whoever the connection is).
// A root DSE without it gives kServerError with code kLdapNoSuchObject.
LdapStatus ReadDefaultNamingContext(LdapConnection& connection, std::string* namingContext);

// Connects with TLS and binds with the account and password (UTF-8). An empty
// password, and a CA file that someone other than root could change or
// replace (common/trusted_file.h), are refused with kLocalError before
// anything is sent. For a bare account the root DSE is read first
// (anonymously, inside TLS) to find the domain.
LdapStatus OpenBoundConnection(const LdapConnectOptions& options, std::string_view account,
                               const std::string& password,
                               std::unique_ptr<LdapConnection>* connection);

}  // namespace trova
