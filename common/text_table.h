// Tables of texts that the system writes in two registers: a log line's
// (plain ASCII, no accents) and a person's (a terminal or a message box,
// UTF-8 with accents). Code that reports a condition keeps one row per case
// in a table of PairedText and looks its row up, instead of a chain of ifs.
//
// Everything here is pure and thread-safe.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace trova {

template <typename Key>
struct PairedText {
  Key key;
  const char* log;      // may be null where a case has no log text
  const char* console;  // may be null where a case has no console text
};

// The row of `key`, or null when the table has none.
template <typename Key, std::size_t N>
constexpr const PairedText<Key>* FindPairedText(const PairedText<Key> (&table)[N], Key key) {
  for (const PairedText<Key>& row : table) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// One placeholder of a pattern: "%F" stands for `value` when letter is 'F'.
struct PatternField {
  char letter;
  std::string_view value;
};

// `pattern` with every "%X" whose letter is among `fields` replaced by that
// field's value; any other text, an unknown "%X" included, is copied as it is.
std::string FillPattern(std::string_view pattern, std::initializer_list<PatternField> fields);

}  // namespace trova
