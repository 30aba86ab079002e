// What the POSIX host reads from its terminal: which bytes are the Escape
// key and which only begin another key's sequence.
#include <gtest/gtest.h>

#include <string>

#include "service/host/platform.h"

namespace trova {
namespace {

// Keys whose sequences begin with an Escape byte must not stop a console
// run; the Escape key itself must, wherever it sits in what is pending.
TEST(ScanForLoneEscape, OnlyTheEscapeKeyCounts) {
  using host::EscapeScan;
  struct Case {
    const char* name;
    std::string input;
    EscapeScan expected;
  };
  const Case cases[] = {
      {"nothing", "", EscapeScan::kNone},
      {"letters", "abc", EscapeScan::kNone},
      {"escape alone, nothing after yet", "\x1b", EscapeScan::kPending},
      {"arrow up", "\x1b[A", EscapeScan::kNone},
      {"F5", "\x1b[15~", EscapeScan::kNone},
      {"ctrl+arrow", "\x1b[1;5C", EscapeScan::kNone},
      {"F1 (SS3)", "\x1bOP", EscapeScan::kNone},
      {"alt+x", "\x1bx", EscapeScan::kNone},
      {"two arrows", "\x1b[A\x1b[B", EscapeScan::kNone},
      {"escape then arrow", "\x1b\x1b[A", EscapeScan::kLone},
      {"arrow then escape", "\x1b[A\x1b", EscapeScan::kPending},
      {"escape twice", "\x1b\x1b", EscapeScan::kLone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::ScanForLoneEscape(c.input), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace trova
