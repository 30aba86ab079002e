/*
 * Pins down the stored form of a password: the text up to its first zero byte, run through RC4 and
 * written as two upper-case hex digits per byte. Reading goes the other way: pairs of characters
 * become bytes, RC4 runs again with the same key, and the result is cut at the first zero byte.
 * The expected values come either from fixed bytes or from recombining the hex and RC4 steps
 * through the small helpers below, so a change in one step shows apart from a change in the whole.
 */
#include "common/credential.h"

#include <gtest/gtest.h>

#include <string>

namespace trova {
namespace {

// A key for the tests only; deployments get theirs from the deployment file.
constexpr PasswordKey kKey = {0x3A, 0x91, 0x07, 0xC4, 0x5E, 0x22, 0xF0, 0x18,
                              0x6B, 0xD9, 0x40, 0x8E, 0x13, 0xA7, 0x55, 0xEC};

// Rc4Transform works in place; taking `bytes` by value leaves the caller's string as it was.
std::string Rc4(std::string bytes, const PasswordKey& key = kKey) {
  Rc4Transform(key, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  return bytes;
}

// Without a zero byte find() gives npos, and substr then returns the whole string.
std::string CutAtZero(std::string s) {
  return s.substr(0, s.find('\0'));
}

bool IsUpperHex(const std::string& s) {
  return s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// RFC 6229, 128-bit key 0x0102..0x10, keystream bytes at offsets 0 and 16.
TEST(CredentialTest, Rc4MatchesPublishedKeystream) {
  const PasswordKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const unsigned char expected[32] = {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7,
                                      0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97,
                                      0x52, 0x48, 0xc4, 0x95, 0x90, 0x14, 0x12, 0x6a,
                                      0x6e, 0x8a, 0x84, 0xf1, 0x1d, 0x1a, 0x9e, 0x1c};
  // RC4 XORs its keystream into the data, so zero bytes come out as the keystream itself.
  unsigned char data[32] = {};
  Rc4Transform(key, data, sizeof data);
  for (size_t i = 0; i < sizeof data; ++i) EXPECT_EQ(data[i], expected[i]) << "offset " << i;
}

TEST(CredentialTest, Rc4IsItsOwnInverseAndRestartsEachCall) {
  std::string plain = "senha secreta";
  std::string once = Rc4(plain);
  EXPECT_NE(once, plain);
  EXPECT_EQ(Rc4(once), plain);
  EXPECT_EQ(Rc4(plain), once);  // no state carried over between calls
}

TEST(CredentialTest, HexEncodeUpper) {
  EXPECT_EQ(HexEncodeUpper("abc"), "616263");
  // The explicit length is needed: the literal starts with a zero byte and would otherwise make an
  // empty string.
  EXPECT_EQ(HexEncodeUpper(std::string("\x00\x0F\xF0\xFF", 4)), "000FF0FF");
  EXPECT_EQ(HexEncodeUpper(""), "");
}

TEST(CredentialTest, ProtectThenUnprotectEveryLengthAndByte) {
  for (size_t len = 1; len <= kMaxPlainPasswordLength; ++len) {
    // The bytes run over 1 to 255 and are never zero, which would end the password early. With
    // start 254, the byte at i = 1 is 1 + 261 % 255 = 7. Over all starts each position takes every
    // non-zero value.
    for (int start = 0; start < 255; ++start) {
      std::string plain;
      for (size_t i = 0; i < len; ++i)
        plain.push_back(static_cast<char>(1 + (start + i * 7) % 255));
      const std::string stored = ProtectPassword(plain, kKey);
      ASSERT_EQ(stored.size(), 2 * len);
      ASSERT_TRUE(IsUpperHex(stored)) << stored;
      ASSERT_EQ(stored, HexEncodeUpper(Rc4(plain)));
      ASSERT_EQ(UnprotectPassword(stored, kKey), plain) << "length " << len << " start " << start;
    }
  }
}

TEST(CredentialTest, ProtectedFormLengths) {
  const std::string sixteen = "Abcdefgh12345678";
  EXPECT_EQ(ProtectPassword(sixteen, kKey).size(), 32u);
  const std::string longest(31, 'x');
  const std::string stored = ProtectPassword(longest, kKey);
  EXPECT_EQ(stored.size(), 62u);
  EXPECT_EQ(UnprotectPassword(stored, kKey), longest);
  // Same length in, same length out; same input, same output.
  EXPECT_EQ(ProtectPassword("aaaa", kKey).size(), ProtectPassword("zzzz", kKey).size());
  EXPECT_EQ(ProtectPassword("aaaa", kKey), ProtectPassword("aaaa", kKey));
  EXPECT_NE(ProtectPassword("aaaa", kKey), ProtectPassword("zzzz", kKey));
}

TEST(CredentialTest, EmptyPasswordStaysEmpty) {
  EXPECT_EQ(ProtectPassword("", kKey), "");
  EXPECT_EQ(UnprotectPassword("", kKey), "");
  // A plain text ends at its first zero byte.
  EXPECT_EQ(ProtectPassword(std::string("ab\0cd", 5), kKey), ProtectPassword("ab", kKey));
  EXPECT_EQ(ProtectPassword(std::string("\0x", 2), kKey), "");
}

TEST(CredentialTest, OddLengthDecodesAsIfLastCharacterWereAbsent) {
  const std::string plain = "Abcdefgh12345678";
  const std::string stored = ProtectPassword(plain, kKey);
  ASSERT_EQ(stored.size(), 32u);
  // 33 characters hold 16 whole pairs, so the last one is ignored whether it is a hex digit or
  // not.
  for (char extra : std::string("0F7x-")) {
    EXPECT_EQ(UnprotectPassword(stored + extra, kKey), plain) << extra;
  }
  EXPECT_EQ(UnprotectPassword("A", kKey), "");  // one character: no byte at all
}

TEST(CredentialTest, LowerCaseDecodesLikeUpperCase) {
  EXPECT_EQ(HexDecodePairs("616263"), "abc");
  EXPECT_EQ(HexDecodePairs("ff0aB1"), "\xFF\x0A\xB1");
  const std::string plain = "S3nh@Forte";
  std::string stored = ProtectPassword(plain, kKey);
  std::string lower;
  for (char c : stored) lower.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c));
  // Without a letter A-F in the stored form the two strings would be equal and the check below
  // would prove nothing.
  ASSERT_NE(lower, stored);
  EXPECT_EQ(UnprotectPassword(lower, kKey), plain);
}

// Each pair is read as strtol(pair, 16) reads a two-character string.
TEST(CredentialTest, PairsReadLikeTheGeneralNumberParser) {
  struct Case {
    std::string pair;
    unsigned char byte;
  };
  // Parsing stops at the first character that doesn't fit, and the low byte of the result is kept:
  // "1G" gives 1, "G1" gives 0, "-F" gives -15, which is 0xF1.
  const Case cases[] = {
      {"00", 0x00}, {"7f", 0x7F},  {"FF", 0xFF}, {"-1", 0xFF}, {"-F", 0xF1}, {" F", 0x0F},
      {"+F", 0x0F}, {"\tA", 0x0A}, {"G1", 0x00}, {"1G", 0x01}, {"  ", 0x00}, {"--", 0x00},
      {"+-", 0x00}, {"-", 0x00},   {"0x", 0x00}, {"zz", 0x00}, {"F", 0x0F},  {"9 ", 0x09},
  };
  for (const auto& c : cases) {
    const std::string got = HexDecodePairs(c.pair);
    ASSERT_EQ(got.size(), 1u) << "'" << c.pair << "'";
    // Plain char may be signed, where 0xFF would compare as -1; hence the cast.
    EXPECT_EQ(static_cast<unsigned char>(got[0]), c.byte) << "'" << c.pair << "'";
  }
  // Pairs are independent of each other.
  EXPECT_EQ(HexDecodePairs("-1 F+FG11G"), std::string("\xFF\x0F\x0F\x00\x01", 5));
  // Here a lone last character still makes a byte: 61, 62, then 6.
  EXPECT_EQ(HexDecodePairs("61626"), "ab\x06");
}

TEST(CredentialTest, UnprotectOfHandEditedValues) {
  // Whatever the pairs decode to is decrypted and cut at the first zero byte.
  const std::string inputs[] = {"-1 F+FG11G", "ZZZZZZZZ",     "  ",   "-1-1-1-1-1-1",
                                "gg",         "0x0x0x0x0x0x", "+F+F", "7"};
  for (const auto& stored : inputs) {
    std::string decoded = HexDecodePairs(stored);
    // HexDecodePairs turns an odd last character into a byte, but UnprotectPassword drops it. For
    // "7" one byte is decoded and 1 / 2 = 0 are kept.
    decoded.resize(stored.size() / 2);
    EXPECT_EQ(UnprotectPassword(stored, kKey), CutAtZero(Rc4(decoded))) << stored;
  }
}

TEST(CredentialTest, StoredValueOf64OrMoreCharactersReadsEmpty) {
  const std::string plain(31, 'p');
  const std::string stored = ProtectPassword(plain, kKey);  // 62 characters
  EXPECT_EQ(UnprotectPassword(stored + "0", kKey), plain);  // 63: read, last char unused
  EXPECT_EQ(UnprotectPassword(stored + "00", kKey), "");    // 64
  EXPECT_EQ(UnprotectPassword(std::string(200, 'A'), kKey), "");
}

TEST(CredentialTest, OtherKeyGivesOtherBytes) {
  PasswordKey other = kKey;
  // Changes one bit of the last key byte (0xEC becomes 0xED), so a key read short of its 16 bytes
  // would fail here.
  other[15] ^= 1;
  const std::string stored = ProtectPassword("Abcdefgh12345678", kKey);
  EXPECT_NE(UnprotectPassword(stored, other), "Abcdefgh12345678");
}

}  // namespace
}  // namespace trova
