// The byte format of the state database and its reader's handling of damaged
// or foreign objects.
#include <gtest/gtest.h>

#include <string>

#include "service/engine/state_database.h"

namespace trova {
namespace {

TEST(StateText, SerializesThreeCrLfLinesPerMemberInListOrder) {
  // The last name is split into two literals because a hex escape takes every hex digit after it,
  // so \xF1 would swallow the "e" of "ez".
  MemberList members = {{"alice", "Alice Smith", "A1234567890abcd"},
                        {"", "", ""},
                        {"jos\xE9",
                         "Jos\xE9 N\xFA\xF1"
                         "ez",
                         "A0000000000000f"}};
  // Each record is identifier, logon name, common name. The empty member still takes three CR LF,
  // which keeps the lines after it in step.
  EXPECT_EQ(SerializeStateText(members),
            "A1234567890abcd\r\nalice\r\nAlice Smith\r\n"
            "\r\n\r\n\r\n"
            "A0000000000000f\r\njos\xE9\r\nJos\xE9 N\xFA\xF1"
            "ez\r\n");
  EXPECT_EQ(SerializeStateText({}), "");
}

TEST(StateText, ControlBytesInFieldsCannotBreakTheRecords) {
  // The explicit length 26 carries the string past its NUL, where a plain literal would end.
  MemberList members = {
      {"bob", std::string("Evil\r\nA1111111111111f\r\nx\0y", 26), "A2222222222222f"}};
  std::string text = SerializeStateText(members);
  MemberList back;
  ASSERT_TRUE(ParseStateText(text, &back));
  // Had the CR LF pairs survived, the text would hold five lines and the embedded identifier would
  // start a second record. Each control byte becomes one space, so CR LF leaves two.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].commonName, std::string("Evil  A1111111111111f  x y"));
  EXPECT_EQ(back[0].hsmUserId, "A2222222222222f");
}

TEST(StateText, RoundTripKeepsOrderAndEmptyRecords) {
  MemberList members;
  // Identifiers repeat (1 and 11 both give "A" and fourteen 1s) and every seventh is empty, so a
  // reader that merged or dropped such records would fail.
  for (int i = 0; i < 2000; ++i) {
    members.push_back({"user" + std::to_string(i), "User " + std::to_string(i),
                       i % 7 == 0 ? "" : "A" + std::string(14, static_cast<char>('0' + i % 10))});
  }
  MemberList back;
  ASSERT_TRUE(ParseStateText(SerializeStateText(members), &back));
  ASSERT_EQ(back.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(back[i].logonName, members[i].logonName);
    EXPECT_EQ(back[i].commonName, members[i].commonName);
    EXPECT_EQ(back[i].hsmUserId, members[i].hsmUserId);
  }
}

struct DamagedCase {
  const char* name;
  std::string text;
  // Records expected in the output although the parse returns false.
  size_t wholeRecords;
};

TEST(StateText, DamagedObjectsEndAtTheLastWholeRecord) {
  const std::string good = "A1234567890abcd\r\nalice\r\nAlice\r\n";
  // The three length cases are one byte over their limits of 127, 255 and 1023. The garbage has a
  // single CR LF, too few for one record.
  const DamagedCase cases[] = {
      {"text ends inside a record", good + "A2\r\nbob\r\n", 1},
      {"last line without CR LF", good + "A2\r\nbob\r\nBob", 1},
      {"line ends with LF only", good + "A2\nbob\r\nBob\r\n", 1},
      {"identifier line over 127", good + std::string(128, 'x') + "\r\nb\r\nB\r\n", 1},
      {"logon line over 255", good + "A2\r\n" + std::string(256, 'b') + "\r\nB\r\n", 1},
      {"common name over 1023", good + "A2\r\nb\r\n" + std::string(1024, 'B') + "\r\n", 1},
      {"NUL inside a line", good + std::string("A2\0\r\nb\r\nB\r\n", 11), 1},
      {"garbage from the start", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 0},
  };
  for (const auto& c : cases) {
    MemberList back;
    EXPECT_FALSE(ParseStateText(c.text, &back)) << c.name;
    EXPECT_EQ(back.size(), c.wholeRecords) << c.name;
  }
}

TEST(StateText, LinesAtTheirLimitsAreWhole) {
  // The limits count the line's bytes without its CR LF.
  std::string text = std::string(127, 'i') + "\r\n" + std::string(255, 'l') + "\r\n" +
                     std::string(1023, 'c') + "\r\n";
  MemberList back;
  ASSERT_TRUE(ParseStateText(text, &back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].commonName.size(), 1023u);
}

}  // namespace
}  // namespace trova
