// What was wrong with the certificate of a TLS handshake that libldap runs.
// libldap keeps little of a failed check (over GnuTLS nothing but "(unknown
// error code)"), so a verify function of our own looks at the same chain
// first, with the same trust and host, and notes what is wrong; whether the
// connection goes on stays libldap's decision. The TLS session libldap hands
// its connect callback is the TLS library's own, so there is one file per
// TLS library under libldap: certificate_check_gnutls.cc (Debian's libldap)
// and certificate_check_openssl.cc (the Windows build's).
//
// Thread safety: a check belongs to the thread that runs the handshake
// (libldap runs it on the calling thread); distinct threads are independent.
#pragma once

#include <string>

namespace trova {

struct CertificateCheck {
  std::string host;       // the name or address the certificate must carry
  unsigned problems = 0;  // CertificateProblem bits (ldap_connection.h)
  std::string reason;     // the TLS library's own words for the first problem
};

// The name libldap gives (LDAP_OPT_X_TLS_PACKAGE) to the TLS library this
// build's check reads sessions of; over any other, nothing is noted.
extern const char* const kCheckedTlsPackage;

// Makes `check` this thread's check for the life of one handshake; null
// leaves the thread without one.
class CertificateCheckScope {
 public:
  explicit CertificateCheckScope(CertificateCheck* check);
  ~CertificateCheckScope();
  CertificateCheckScope(const CertificateCheckScope&) = delete;
  CertificateCheckScope& operator=(const CertificateCheckScope&) = delete;
};

// Called from libldap's connect callback with its TLS session, before the
// handshake: when this thread has a check, the handshake's certificate
// verification also fills it.
void WatchCertificate(void* tlsSession);

}  // namespace trova
