// Reads the service log back as "Label|message" strings, without the date,
// time and thread prefix, for exact comparisons in tests.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "tests/common/test_support.h"

namespace trova::testing {

inline std::vector<std::string> LogMessages(const std::string& logPath) {
  std::vector<std::string> out;
  auto bytes = ReadBytes(logPath);
  if (!bytes) return out;
  static const std::regex kLine(
      R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[[0-9a-f]+\] \[(Erro|Atencao|Info|Console)\] (.*)$)");
  size_t pos = 0;
  while (pos < bytes->size()) {
    size_t end = bytes->find("\r\n", pos);
    if (end == std::string::npos) end = bytes->size();
    std::string line = bytes->substr(pos, end - pos);
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      out.push_back(m[1].str() + "|" + m[2].str());
    } else {
      out.push_back("?|" + line);
    }
    pos = end + 2;
  }
  return out;
}

}  // namespace trova::testing
