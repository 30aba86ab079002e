// The certificate check over OpenSSL, the TLS library of the Windows
// build's libldap. libldap's session is the SSL itself; its own verify
// callback stays in charge: ours notes what OpenSSL found and returns that
// callback's answer.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ldap/certificate_check.h"
#include "ldap/ldap_connection.h"

namespace trova {
namespace {

// What OpenSSL reports of a chain, in this interface's terms; anything else
// is kCertOther.
struct ErrorBit {
  int error;
  unsigned bit;
};
constexpr ErrorBit kVerifyErrorBits[] = {
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, kCertIssuerUnknown},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kCertIssuerUnknown},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, kCertIssuerUnknown},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kCertIssuerUnknown},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kCertIssuerUnknown},
    {X509_V_ERR_INVALID_CA, kCertIssuerUnknown},
    {X509_V_ERR_CERT_HAS_EXPIRED, kCertExpired},
    {X509_V_ERR_CERT_NOT_YET_VALID, kCertNotYetValid},
    {X509_V_ERR_HOSTNAME_MISMATCH, kCertWrongName},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, kCertWrongName},
    {X509_V_ERR_CERT_REVOKED, kCertRevoked},
    {X509_V_ERR_CA_MD_TOO_WEAK, kCertInsecureAlgorithm},
    {X509_V_ERR_CA_KEY_TOO_SMALL, kCertInsecureAlgorithm},
    {X509_V_ERR_EE_KEY_TOO_SMALL, kCertInsecureAlgorithm},
};

thread_local CertificateCheck* tCertificateCheck = nullptr;
thread_local SSL_verify_cb tLibraryCallback = nullptr;

void Note(CertificateCheck* check, int error) {
  unsigned bit = kCertOther;
  for (const ErrorBit& row : kVerifyErrorBits) {
    if (row.error == error) bit = row.bit;
  }
  check->problems |= bit;
  if (check->reason.empty()) check->reason = X509_verify_cert_error_string(error);
}

// X509_V_OK when the certificate names the host, else the mismatch (libldap
// checks this itself after the handshake, in the same way: the address for a
// numeric host, else the name).
int HostMismatch(X509* certificate, const std::string& host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
  const bool numeric = address != nullptr;
  ASN1_OCTET_STRING_free(address);
  if (numeric) {
    return X509_check_ip_asc(certificate, host.c_str(), 0) == 1 ? X509_V_OK
                                                                : X509_V_ERR_IP_ADDRESS_MISMATCH;
  }
  return X509_check_host(certificate, host.c_str(), host.size(), 0, nullptr) == 1
             ? X509_V_OK
             : X509_V_ERR_HOSTNAME_MISMATCH;
}

int NoteCertificate(int ok, X509_STORE_CTX* store) {
  if (CertificateCheck* check = tCertificateCheck; check != nullptr) {
    if (ok == 0) Note(check, X509_STORE_CTX_get_error(store));
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (X509_STORE_CTX_get_error_depth(store) == 0 && certificate != nullptr &&
        (check->problems & kCertWrongName) == 0) {
      if (const int mismatch = HostMismatch(certificate, check->host); mismatch != X509_V_OK) {
        Note(check, mismatch);
      }
    }
  }
  return tLibraryCallback != nullptr ? tLibraryCallback(ok, store) : ok;
}

}  // namespace

const char* const kCheckedTlsPackage = "OpenSSL";

CertificateCheckScope::CertificateCheckScope(CertificateCheck* check) {
  tCertificateCheck = check;
}

CertificateCheckScope::~CertificateCheckScope() {
  tCertificateCheck = nullptr;
  tLibraryCallback = nullptr;
}

void WatchCertificate(void* tlsSession) {
  if (tlsSession == nullptr || tCertificateCheck == nullptr) return;
  SSL* ssl = static_cast<SSL*>(tlsSession);
  tLibraryCallback = SSL_get_verify_callback(ssl);
  SSL_set_verify(ssl, SSL_get_verify_mode(ssl), NoteCertificate);
}

}  // namespace trova
