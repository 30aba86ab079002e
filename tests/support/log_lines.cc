/*
 * Reads a log file whole and cuts it at each CR LF, turning a complete line into "label|message"
 * by a regular expression and keeping the unfinished rest apart. The search functions work on that
 * list and compare exactly, so they expect text in the same shape.
 */
#include "tests/support/log_lines.h"

#include <algorithm>
#include <regex>

#include "tests/support/files.h"

namespace trova::testkit {

LogContents ReadLog(const std::string& path) {
  LogContents log;
  const std::string bytes = ReadBytes(path).value_or("");
  static const std::regex kLine(
      R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[[0-9a-f]+\] \[(Erro|Atencao|Info|Console)\] (.*)$)");
  size_t pos = 0;
  // With "a\r\nbc" the first pass stores "?|a" and moves pos to 3; the second finds no CR LF and
  // leaves "bc" in partial.
  while (pos < bytes.size()) {
    const size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) {
      log.partial = bytes.substr(pos);
      break;
    }
    const std::string line = bytes.substr(pos, end - pos);
    std::smatch m;
    log.lines.push_back(std::regex_match(line, m, kLine) ? m[1].str() + "|" + m[2].str()
                                                         : "?|" + line);
    pos = end + 2;
  }
  return log;
}

std::vector<std::string> LogMessages(const std::string& path) {
  return ReadLog(path).lines;
}

std::vector<std::string> MessagesAt(const std::vector<std::string>& lines,
                                    const std::string& label) {
  std::vector<std::string> out;
  const std::string prefix = label + "|";
  for (const std::string& line : lines) {
    // rfind from position 0 can match only at the start, so "Info|" inside a message does not
    // count.
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

size_t FindLine(const std::vector<std::string>& lines, const std::string& line, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return std::string::npos;
}

}  // namespace trova::testkit
