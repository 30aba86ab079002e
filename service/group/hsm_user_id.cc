/*
 * Turns a directory logon name into the lower-cased name the service keeps and the identifier
 * hashed from it. IdentifyLogon decodes, narrows and lower-cases the name, and passes it to
 * DeriveHsmUserId only if every character fits one byte; DeriveHsmUserId hashes it through Md5.
 * When either stage gives up, it writes a log line and hsmUserId stays empty, while logonName is
 * still filled in.
 */
#include "service/group/hsm_user_id.h"

#include <openssl/evp.h>

#include <memory>

#include "common/text.h"
#include "service/log/service_log.h"

namespace trova {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// MD5 through OpenSSL's EVP interface; false when the library refuses (a
// FIPS-only configuration, for instance, has no MD5).
bool Md5(std::string_view input, unsigned char (&digest)[16]) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  unsigned int length = 0;
  if (EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return false;
  }
  // digest is a reference to the array, so sizeof gives 16 rather than a pointer's size.
  return length == sizeof digest;
}

}  // namespace

std::string DeriveHsmUserId(std::string_view logonName) {
  std::string id;
  unsigned char digest[16];
  if (Md5(logonName, digest)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (unsigned char b : digest) {
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 0xF]);
    }
    // The first digit gives way to the fixed letter; the length is the HSM's.
    hex[0] = 'A';
    // For a digest starting 3c5e, hex now starts Ac5e, and 14 digest digits survive the cut.
    id = hex.substr(0, kHsmUserIdLength);
  }
  if (id.size() != kHsmUserIdLength) {
    ServiceLog::Write(LogLevel::Error,
                      "Erro na conversao do logon. Procure o atendimento de Suporte. Codigo 102.");
  }
  return id;
}

LogonIdentity IdentifyLogon(std::string_view samAccountNameUtf8) {
  const std::u16string wide = DecodeUtf8(samAccountNameUtf8);
  LogonIdentity who;
  who.logonName = AsciiLower(NarrowText(wide));
  bool fitsOneByte = true;
  std::u16string shown = wide;
  for (char16_t& c : shown) {
    // A character beyond U+FFFF is two surrogates in UTF-16, both above 0xFF, so it shows as two
    // question marks.
    if (c > 0xFF) {
      fitsOneByte = false;
      c = u'?';
    }
  }
  if (!fitsOneByte) {
    ServiceLog::Write(LogLevel::Warning,
                      "O logon do usuario do AD tem caracteres que nao cabem no identificador do "
                      "HSM/Brivet e o usuario nao serah criado: [%s]",
                      shown);
    return who;
  }
  who.hsmUserId = DeriveHsmUserId(who.logonName);
  return who;
}

}  // namespace trova
