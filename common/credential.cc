/*
 * Turns a password into the text kept in the settings file and back, with RC4 between the plain
 * bytes and their hexadecimal form. ProtectPassword encrypts and then encodes; UnprotectPassword
 * decodes and then runs the same cipher, since XOR with the same keystream undoes itself. No state
 * outlives a call, so both directions must be given the same key.
 */
#include "common/credential.h"

#include <cstdlib>
#include <utility>

namespace trova {

void Rc4Transform(const PasswordKey& key, unsigned char* data, size_t n) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  unsigned j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  unsigned i = 0;
  j = 0;
  for (size_t k = 0; k < n; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[k] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

std::string HexEncodeUpper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string HexDecodePairs(std::string_view text) {
  std::string out;
  out.reserve((text.size() + 1) / 2);
  for (size_t pos = 0; pos < text.size(); pos += 2) {
    // A two-character, NUL-terminated copy read by the C library's general
    // number parser, which is exactly the reading the stored form was made for.
    char pair[3] = {text[pos], pos + 1 < text.size() ? text[pos + 1] : '\0', '\0'};
    // "4G" gives 4 because parsing stops at the G, and "-1" gives -1, whose low 8 bits are 0xFF.
    long value = std::strtol(pair, nullptr, 16);
    out.push_back(static_cast<char>(static_cast<unsigned long>(value) & 0xFF));
  }
  return out;
}

std::string ProtectPassword(std::string_view plain, const PasswordKey& key) {
  // The text ends at its first zero byte, as the buffer-based original did.
  plain = plain.substr(0, plain.find('\0'));
  if (plain.empty()) return {};
  std::string buf(plain);
  Rc4Transform(key, reinterpret_cast<unsigned char*>(buf.data()), buf.size());
  return HexEncodeUpper(buf);
}

std::string UnprotectPassword(std::string_view stored, const PasswordKey& key) {
  stored = stored.substr(0, stored.find('\0'));
  if (stored.empty() || stored.size() > kMaxStoredPasswordLength) return {};
  std::string bytes = HexDecodePairs(stored);
  // Drops the byte made from a lone last character: 5 characters decode to 3 bytes, of which 2
  // stay.
  bytes.resize(stored.size() / 2);
  Rc4Transform(key, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  // ProtectPassword never encrypts a zero byte, so with the same key this cut leaves its text
  // whole.
  size_t zero = bytes.find('\0');
  if (zero != std::string::npos) bytes.resize(zero);
  return bytes;
}

}  // namespace trova
