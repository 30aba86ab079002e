/*
 * Creates a small certificate authority on disk and builds the server's TLS context from it.
 * CreateAuthority runs once and writes ca.key, server.key and ca.pem, which NewServerContext reads
 * back on each call to issue a new server certificate that lives only in memory. Both fill
 * certificates in the same order: NewCert sets the basics, then come issuer and extensions, and
 * the signature is last because it covers everything before it.
 */
#include "hsmsim/pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "orvclient/tls_io.h"

namespace orvsim {
namespace {

// One deleter for every handle type, chosen by overload. unique_ptr calls it only for a non-null
// pointer, so fclose never sees null.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* p) const { fclose(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using FilePtr = std::unique_ptr<FILE, Free>;

std::string Errors() {
  std::string out = orv::OpensslErrors();
  return out.empty() ? "unknown error" : out;
}

// Opens a new file for writing with the given mode; fails if it exists.
FilePtr CreateFile(const std::string& path, mode_t mode) {
  // O_EXCL refuses to replace an existing key, and giving the mode at creation means a private key
  // is never on disk with wider permissions, not even briefly.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  // After a failed fdopen the descriptor is still ours to close; after a successful one fclose
  // closes it too.
  if (!f) close(fd);
  return FilePtr(f);
}

// The key is written without a passphrase, so the 0600 mode is what keeps other users out. fflush
// must come before fsync, which covers only data that has already left the stdio buffer.
bool WriteKey(const std::string& path, EVP_PKEY* key, std::string* error) {
  FilePtr f = CreateFile(path, 0600);
  if (!f || PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      fflush(f.get()) != 0 || fsync(fileno(f.get())) != 0) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// Null stands both for a file that cannot be opened and for one that holds no readable key.
KeyPtr ReadKey(const std::string& path) {
  FilePtr f(fopen(path.c_str(), "r"));
  if (!f) return nullptr;
  return KeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

CertPtr ReadCert(const std::string& path) {
  FilePtr f(fopen(path.c_str(), "r"));
  if (!f) return nullptr;
  return CertPtr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these certificates: "hash" from the subject's public key,
  // "keyid" from the issuer's key identifier. The subject therefore needs its public key set
  // before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// 63 random bits fit in eight bytes with the sign bit clear. The number is written into the
// certificate's own serial field, and BN_free accepts null.
bool RandomSerial(X509* cert) {
  BIGNUM* bn = BN_new();
  bool ok = bn && BN_rand(bn, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// A certificate for `key`, valid from notBefore to notAfter seconds from now.
CertPtr NewCert(EVP_PKEY* key, const std::string& commonName, long notBefore,  // NOLINT
                long notAfter) {                                               // NOLINT
  CertPtr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !RandomSerial(cert.get()) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter) ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  // The name belongs to the certificate: the entry added below changes it in place, and it must
  // not be freed. OpenSSL limits a common name to 64 characters, so a longer one makes this
  // function return null.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1) {
    return nullptr;
  }
  return cert;
}

}  // namespace

bool CreateAuthority(const std::string& dir, std::string* error) {
  ERR_clear_error();
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) {
    *error = "key generation failed: " + Errors();
    return false;
  }
  unsigned char tag[4];
  RAND_bytes(tag, sizeof tag);
  char cn[64];
  snprintf(cn, sizeof cn, "orvhsmd CA %02x%02x%02x%02x", tag[0], tag[1], tag[2], tag[3]);
  const long kTenYears = 10L * 365 * 24 * 3600;  // NOLINT(runtime/int)
  CertPtr ca = NewCert(caKey.get(), cn, -3600, kTenYears);
  // Issuer and subject are the same name because this certificate signs itself. Its subject key
  // identifier must be present, since the server certificate's "keyid" extension is copied from
  // it.
  if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
      !AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    *error = "CA certificate failed: " + Errors();
    return false;
  }
  if (!WriteKey(dir + "/ca.key", caKey.get(), error) ||
      !WriteKey(dir + "/server.key", serverKey.get(), error)) {
    return false;
  }
  // Holds only the public certificate, so others may read it; clients need it to verify the
  // server.
  FilePtr f = CreateFile(dir + "/ca.pem", 0644);
  if (!f || PEM_write_X509(f.get(), ca.get()) != 1 || fflush(f.get()) != 0) {
    *error = "cannot write " + dir + "/ca.pem";
    return false;
  }
  return true;
}

// The caller owns the returned context and frees it with SSL_CTX_free. The server key stays the
// same from call to call, while serial and validity are new.
SSL_CTX* NewServerContext(const std::string& dir, const CertificateOptions& options,
                          std::string* error) {
  ERR_clear_error();
  KeyPtr caKey = ReadKey(dir + "/ca.key");
  CertPtr ca = ReadCert(dir + "/ca.pem");
  KeyPtr serverKey = ReadKey(dir + "/server.key");
  if (!caKey || !ca || !serverKey) {
    *error = "cannot read ca.key, ca.pem or server.key in " + dir;
    return nullptr;
  }
  const long day = 24L * 3600;  // NOLINT(runtime/int)
  // The expired form was valid for one day and ended a day ago. The normal form starts an hour
  // back, so a client whose clock runs slightly behind still accepts it.
  CertPtr cert = options.expired ? NewCert(serverKey.get(), options.address, -2 * day, -day)
                                 : NewCert(serverKey.get(), options.address, -3600, 365 * day);
  unsigned char probe[16];
  const bool isIp = inet_pton(AF_INET, options.address.c_str(), probe) == 1 ||
                    inet_pton(AF_INET6, options.address.c_str(), probe) == 1;
  const std::string san = (isIp ? "IP:" : "DNS:") + options.address;
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) != 1 ||
      !AddExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(cert.get(), ca.get(), NID_subject_alt_name, san.c_str()) ||
      !AddExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) {
    *error = "server certificate failed: " + Errors();
    return nullptr;
  }
  std::unique_ptr<SSL_CTX, Free> ctx(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to certificate and key, so the local pointers may release
  // theirs on return.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), serverKey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "TLS context failed: " + Errors();
    return nullptr;
  }
  // Lets a retried SSL_write pass a buffer at another address, as long as the bytes are the same.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // OpenSSL may now read more from the socket than the current record needs. Code that waits on
  // the socket must first ask OpenSSL for buffered data, or it can sleep while a request is
  // already in memory.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // Connections are long-lived and few: no session tickets to manage.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  return ctx.release();
}

}  // namespace orvsim
