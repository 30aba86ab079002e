/*
 * Extracts the certificates from a CA file's bytes, PEM or DER, and installs PEM text as a file in
 * the CA copies folder. The two public functions share no state: the caller passes the `pem` of
 * ParseCaCertificates on to InstallCaCopy, which does not look at its content. A copy should
 * therefore be installed only after a parse that returned Ok. OpenSSL objects are held by
 * unique_ptr with the deleters below, so early returns free them.
 */
#include "tools/trovactl/ca_copy.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "common/atomic_file.h"
#include "common/folder.h"
#include "common/trusted_file.h"

namespace trova {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// For the buffers PEM_read_bio allocates: they come from OpenSSL's allocator, so plain delete must
// not be used on them.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One certificate in DER that must take all of `der`.
X509Ptr ParseWholeDer(const unsigned char* der, long length) {
  const unsigned char* p = der;
  // d2i_X509 moves p past what it read. If a 900-byte certificate sits in 1000 bytes, p stops at
  // der + 900 and the trailing 100 bytes make the whole input refused.
  X509Ptr cert(d2i_X509(nullptr, &p, length));
  if (cert == nullptr || p != der + length) return nullptr;
  return cert;
}

bool AppendPem(BIO* out, X509* cert) {
  return PEM_write_bio_X509(out, cert) == 1;
}

Status Refuse(const std::string& reason) {
  return Status::Invalid("", reason);
}

}  // namespace

Status ParseCaCertificates(std::string_view bytes, std::string* pem, int* count) {
  // *pem is filled only at the very end, so a refusal leaves it empty; *count may already be above
  // 0 by then.
  pem->clear();
  *count = 0;
  // BIO_new_mem_buf takes its length as an int.
  if (bytes.size() > INT_MAX) return Refuse("arquivo grande demais");
  BioPtr in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (in == nullptr || out == nullptr) return Refuse("sem memória para ler os certificados");
  // Counts the PEM blocks read, whatever their kind. It numbers the certificate in the error
  // message, and 0 after the loop is what allows the DER attempt.
  int blocks = 0;
  for (;;) {
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawData = nullptr;
    long length = 0;
    // Empties the error queue so that the error examined below can only come from this read.
    ERR_clear_error();
    if (PEM_read_bio(in.get(), &rawName, &rawHeader, &rawData, &length) != 1) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      // No further "-----BEGIN" line: the end. Anything else is a block that
      // starts but does not read (bad base64, no END line).
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      return Refuse("contém um bloco PEM que não pode ser lido");
    }
    std::unique_ptr<char, OpensslFree> name(rawName);
    std::unique_ptr<char, OpensslFree> header(rawHeader);
    std::unique_ptr<unsigned char, OpensslFree> data(rawData);
    ++blocks;
    const std::string_view kind(name.get());
    // Searching for the words inside the name also catches "RSA PRIVATE KEY" and "ENCRYPTED
    // PRIVATE KEY". It comes before the general test on the kind so that a key gets its own
    // message.
    if (kind.find("PRIVATE KEY") != std::string_view::npos) {
      return Refuse("contém uma chave privada (" + std::string(kind) +
                    "); guarde a chave em outro lugar e indique só o certificado");
    }
    if (kind != "CERTIFICATE" && kind != "X509 CERTIFICATE") {
      return Refuse("contém um bloco que não é certificado (" + std::string(kind) + ")");
    }
    X509Ptr cert = ParseWholeDer(data.get(), length);
    if (cert == nullptr) {
      return Refuse("o certificado nº " + std::to_string(blocks) +
                    " não é um certificado X.509 válido");
    }
    if (!AppendPem(out.get(), cert.get())) return Refuse("não foi possível copiar o certificado");
    ++*count;
  }
  if (blocks == 0 && !bytes.empty()) {
    // No PEM at all: one certificate in DER, or nothing usable.
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
    const long length = static_cast<long>(bytes.size());
    const unsigned char* p = der;
    // The key is tried first so that a DER private key gets its own refusal. The call may advance
    // p, which is why `der` is kept for the certificate attempt.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_AutoPrivateKey(nullptr, &p, length));
    ERR_clear_error();
    if (key != nullptr) {
      return Refuse(
          "contém uma chave privada; guarde a chave em outro lugar e indique só o "
          "certificado");
    }
    X509Ptr cert = ParseWholeDer(der, length);
    ERR_clear_error();
    if (cert != nullptr) {
      if (!AppendPem(out.get(), cert.get())) return Refuse("não foi possível copiar o certificado");
      ++*count;
    }
  }
  if (*count == 0) return Refuse("não contém nenhum certificado X.509 (PEM ou DER)");
  char* text = nullptr;
  // The pointer belongs to the BIO, so the text is copied into *pem before `out` is freed.
  const long size = BIO_get_mem_data(out.get(), &text);
  pem->assign(text, static_cast<size_t>(size));
  return Status::Ok();
}

Status InstallCaCopy(const std::string& name, std::string_view pem, std::string* path) {
  const std::string folder = ResolveCaCopyFolder();
  if (Status created = CreateFolder(folder, FileAccess::kReadableByAll); !created.ok()) {
    return created;
  }
  // The folder may have existed before with looser permissions, so it is checked before anything
  // is written into it.
  Status trusted = CheckTrustedFolder(folder);
  if (!trusted.ok()) return trusted;
  *path = folder + "/" + name;
  Status written = WriteFileAtomically(*path, pem, FileAccess::kReadableByAll);
  if (!written.ok()) return written;
  return CheckTrustedFile(*path);
}

}  // namespace trova
