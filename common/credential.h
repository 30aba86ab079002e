// Protection of the two passwords stored in the settings file: RC4 under the
// 16-byte PasswordKey, then upper-case hexadecimal.
//
// The key is a deployment value (see deployment.h), never compiled in. All
// functions are pure and thread-safe; none reports an error: a stored value
// that does not decode cleanly simply yields other bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trova {

using PasswordKey = std::array<uint8_t, 16>;

// Longest stored value a reader takes (the original 64-byte buffer).
inline constexpr size_t kMaxStoredPasswordLength = 63;
// Longest plain password that can be protected (31 bytes, 62 hex digits).
inline constexpr size_t kMaxPlainPasswordLength = 31;

// RC4 exactly as published: key schedule over the 16-byte key, no dropped
// keystream bytes. Encrypts and decrypts in place.
void Rc4Transform(const PasswordKey& key, unsigned char* data, size_t n);

// Two digits from "0123456789ABCDEF" per byte, high half first.
std::string HexEncodeUpper(std::string_view bytes);

// Reads ceil(L/2) pairs the way strtol(.., 16) reads a two-character string
// (optional blanks and sign, digits of either case, no digit gives 0, a minus
// sign negates); each byte is the low 8 bits. With an odd L the last "pair" is
// the last character alone.
std::string HexDecodePairs(std::string_view text);

// HexEncodeUpper(Rc4(plain)); empty for an empty input. The caller keeps the
// input within kMaxPlainPasswordLength bytes (longer input is protected whole,
// but a reader cannot take it back).
std::string ProtectPassword(std::string_view plain, const PasswordKey& key);

// Rc4 of the first floor(L/2) decoded bytes, cut at the first zero byte.
// `stored` is the value as read; longer than kMaxStoredPasswordLength cannot
// be a protected password of this system and gives the empty text.
std::string UnprotectPassword(std::string_view stored, const PasswordKey& key);

}  // namespace trova
