// The certificate check over GnuTLS, the TLS library of Debian's libldap.
#include <gnutls/gnutls.h>

#include <utility>

#include "ldap/certificate_check.h"
#include "ldap/ldap_connection.h"

namespace trova {
namespace {

// What GnuTLS reports of a certificate, in this interface's terms.
constexpr std::pair<unsigned, unsigned> kCertificateStatusBits[] = {
    {GNUTLS_CERT_SIGNER_NOT_FOUND, kCertIssuerUnknown},
    {GNUTLS_CERT_SIGNER_NOT_CA, kCertIssuerUnknown},
    {GNUTLS_CERT_EXPIRED, kCertExpired},
    {GNUTLS_CERT_NOT_ACTIVATED, kCertNotYetValid},
    {GNUTLS_CERT_UNEXPECTED_OWNER, kCertWrongName},
    {GNUTLS_CERT_REVOKED, kCertRevoked},
    {GNUTLS_CERT_INSECURE_ALGORITHM, kCertInsecureAlgorithm},
};

// The verify function gets only the session, so this is how it finds the check. Not owned.
thread_local CertificateCheck* tCertificateCheck = nullptr;

// Returns 0 on every path, which lets GnuTLS go on with the handshake; the findings go only into
// the check.
int NoteCertificate(gnutls_session_t session) {
  CertificateCheck* check = tCertificateCheck;
  if (check == nullptr) return 0;
  unsigned status = 0;
  // A nonzero result means the verification could not be carried out, so status tells nothing.
  if (gnutls_certificate_verify_peers3(session, check->host.c_str(), &status) != 0) {
    check->problems = kCertOther;
    return 0;
  }
  if ((status & GNUTLS_CERT_INVALID) == 0 && status == 0) return 0;
  // Several bits can be set at once: an expired certificate with the wrong name gets both
  // kCertExpired and kCertWrongName.
  for (const auto& [gnutlsBit, ours] : kCertificateStatusBits) {
    if ((status & gnutlsBit) != 0) check->problems |= ours;
  }
  // GNUTLS_CERT_INVALID has no row in the table, so a status with no other known bit lands here.
  if (check->problems == 0) check->problems = kCertOther;
  gnutls_datum_t text{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
    check->reason.assign(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
    while (!check->reason.empty() &&
           (check->reason.back() == ' ' || check->reason.back() == '\0')) {
      check->reason.pop_back();
    }
  }
  return 0;
}

}  // namespace

const char* const kCheckedTlsPackage = "GnuTLS";

CertificateCheckScope::CertificateCheckScope(CertificateCheck* check) {
  tCertificateCheck = check;
}

CertificateCheckScope::~CertificateCheckScope() {
  // Sets null rather than the earlier value, so scopes on one thread must not be nested.
  tCertificateCheck = nullptr;
}

// Over GnuTLS, libldap's session begins with the gnutls_session_t.
void WatchCertificate(void* tlsSession) {
  if (tlsSession != nullptr && tCertificateCheck != nullptr) {
    gnutls_session_set_verify_function(*static_cast<gnutls_session_t*>(tlsSession),
                                       NoteCertificate);
  }
}

}  // namespace trova
