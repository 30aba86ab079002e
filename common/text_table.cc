/*
 * Fills a pattern in one pass; inserted values are not scanned again, so a "%P" inside a value
 * stays as it is.
 */
#include "common/text_table.h"

namespace trova {

std::string FillPattern(std::string_view pattern, std::initializer_list<PatternField> fields) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      const PatternField* hit = nullptr;
      for (const PatternField& f : fields) {
        // The search goes on after a hit, so the last of several fields with the same letter wins.
        if (f.letter == pattern[i + 1]) hit = &f;
      }
      if (hit != nullptr) {
        out += hit->value;
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

}  // namespace trova
