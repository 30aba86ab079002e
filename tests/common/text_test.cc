/*
 * Checks the conversions between the three forms of text in use: narrow text with one byte per
 * character, 16-bit units, and UTF-8. Narrowing is lossy but never fails, and malformed UTF-8 or
 * unpaired surrogates turn into U+FFFD instead of stopping the conversion. The later tests cover
 * ASCII case folding and the filling of message patterns, where bytes and fields that are not
 * meant must stay as they are.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text_table.h"

namespace trova {
namespace {

TEST(TextTest, NarrowAndWidenRoundTripEveryLatin1Unit) {
  std::u16string all;
  std::string bytes;
  // The counter is an int because an 8-bit one could never pass 0xFF, and the loop would not end.
  for (int c = 0; c <= 0xFF; ++c) {
    all.push_back(static_cast<char16_t>(c));
    bytes.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(NarrowText(all), bytes);
  EXPECT_EQ(WidenText(bytes), all);
  EXPECT_EQ(WidenText(NarrowText(all)), all);
  // Bytes 0x80..0xFF are never sign-extended.
  for (char16_t u : WidenText(bytes)) EXPECT_LE(u, 0xFF);
}

// Each unit loses its high byte, so different characters can become the same one. U+0100 becomes a
// NUL in the middle of the text, hence the expected string with an explicit length of 3.
TEST(TextTest, NarrowKeepsTheLowByte) {
  EXPECT_EQ(NarrowText(u"\u00E9"), "\xE9");
  EXPECT_EQ(WidenText("\xE9"), u"\u00E9");
  EXPECT_EQ(NarrowText(u"\u0141"), "A");  // U+0141 -> 0x41
  EXPECT_EQ(NarrowText(u"\uFFFD"), "\xFD");
  EXPECT_EQ(NarrowText(u"a\u0100b"), std::string("a\0b", 3));
  EXPECT_EQ(NarrowText(u""), "");
  EXPECT_EQ(NarrowText(u"x\U0001F600").size(), 3u);  // one byte per 16-bit unit
}

TEST(TextTest, Utf8FromOutsideIsDecodedThenNarrowed) {
  EXPECT_EQ(DecodeUtf8("Jos\xC3\xA9"), u"Jos\u00E9");
  EXPECT_EQ(Utf8ToNarrow("Jos\xC3\xA9"), "Jos\xE9");
  // Bytes C5 81 decode to U+0141, whose low byte 0x41 is A. Narrowing the raw bytes without
  // decoding would give two characters.
  EXPECT_EQ(Utf8ToNarrow("\xC5\x81odz"), "Aodz");  // Ł keeps its low byte
  EXPECT_EQ(NarrowToUtf8("Jos\xE9"), "Jos\xC3\xA9");
}

// The texts are string objects rather than char pointers so that a case can hold an embedded NUL.
struct DecodeCase {
  const char* name;
  std::string utf8;
  std::u16string expected;
};

// A rejected byte gives one U+FFFD and decoding goes on at the next byte, so E2 82 at the end
// gives two, and the parenthesis after a lone C3 survives. F0 9F 98 80 is U+1F600; less 0x10000
// that is 0xF600, which splits into D83D and DE00.
TEST(TextTest, DecodeUtf8Table) {
  // Some literals are cut in two because a hex escape would otherwise take the following b as
  // another digit.
  const DecodeCase cases[] = {
      {"ascii", "abc", u"abc"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"four bytes become a pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"lone continuation",
       "a\x80"
       "b",
       u"a\uFFFD"
       u"b"},
      {"truncated at end", "a\xE2\x82", u"a\uFFFD\uFFFD"},
      {"lead without continuation", "\xC3(", u"\uFFFD("},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded low surrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead bytes", "\xF8\xFF", u"\uFFFD\uFFFD"},
      {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeUtf8(c.utf8), c.expected) << c.name;
  }
}

struct EncodeCase {
  const char* name;
  std::u16string wide;
  std::string expected;
};

// A surrogate counts only as a high one directly followed by a low one. Any other becomes EF BF
// BD, the UTF-8 form of U+FFFD, so a reversed pair gives two.
TEST(TextTest, EncodeUtf8Table) {
  const EncodeCase cases[] = {
      {"ascii", u"abc", "abc"},
      {"latin-1", u"\u00E9", "\xC3\xA9"},
      {"bmp", u"\u20AC", "\xE2\x82\xAC"},
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"lone high surrogate",
       u"a\xD83D"
       u"b",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", u"\xDE00", "\xEF\xBF\xBD"},
      {"high surrogate at end", u"a\xD83D", "a\xEF\xBF\xBD"},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeUtf8(c.wide), c.expected) << c.name;
  }
}

// This holds only for valid text, as replaced bytes cannot be recovered. The samples cover
// sequences of one to four bytes.
TEST(TextTest, Utf8RoundTripOfValidText) {
  const std::string samples[] = {"", "S\xC3\xA3o Paulo", "\xE2\x82\xAC 10", "\xF0\x9F\x98\x80!",
                                 "\xC5\x81\xC3\xB3\x64\xC5\xBA"};
  for (const auto& s : samples) EXPECT_EQ(EncodeUtf8(DecodeUtf8(s)), s);
}

TEST(TextTest, AsciiCaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("ActiveDirectory YES \xC9"), "activedirectory yes \xC9");
  EXPECT_TRUE(AsciiEqualsIgnoreCase("HSM", "hsm"));
  EXPECT_TRUE(AsciiEqualsIgnoreCase("RemoveUsers", "removeusers"));
  EXPECT_FALSE(AsciiEqualsIgnoreCase("\xC9", "\xE9"));  // É and é are not folded
  EXPECT_FALSE(AsciiEqualsIgnoreCase("hsm", "hsm "));
  EXPECT_FALSE(AsciiEqualsIgnoreCase("[", "{"));  // 0x5B vs 0x7B differ by 0x20 but are no letters
}

// A value that itself holds "%K" is never expanded again, and a "%" at the
// end or before an unknown letter stays as written.
TEST(TextTest, FillPatternReplacesOnlyTheNamedFields) {
  struct Case {
    const char* pattern;
    const char* expected;
  };
  // In the fourth pattern %Z is unknown and stays, the next % stays because another % follows it,
  // and that second one then forms %K, which gives %host.
  const Case cases[] = {
      {"Chave '%K' em %F", "Chave 'host' em /a%Kb"},
      {"%F%F", "/a%Kb/a%Kb"},
      {"100%", "100%"},
      {"%Z e %%K", "%Z e %host"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The value of F holds %K and F is listed first, so filling one field after the other over the
    // whole text would wrongly give /ahostb.
    EXPECT_EQ(FillPattern(c.pattern, {{'F', "/a%Kb"}, {'K', "host"}}), c.expected) << c.pattern;
  }
}

}  // namespace
}  // namespace trova
