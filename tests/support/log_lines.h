// The service log read back for exact comparisons: each line as
// "Label|message" (without date, time and thread), "?|line" for a line that
// does not have the log's shape. A line still being written (no CR LF yet)
// is never returned as a line, so a test that polls the log of a running
// process never sees half a message. Test-only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace trova::testkit {

struct LogContents {
  std::vector<std::string> lines;  // the complete lines
  std::string partial;             // bytes after the last CR LF (empty when none)
};

// The log file at `path`; empty when it does not exist.
LogContents ReadLog(const std::string& path);
// ReadLog(path).lines.
std::vector<std::string> LogMessages(const std::string& path);
// The messages of the lines with level `label` ("Info", "Atencao", "Erro",
// "Console"), in order.
std::vector<std::string> MessagesAt(const std::vector<std::string>& lines,
                                    const std::string& label);
// Counts the lines equal to `line`.
size_t CountLines(const std::vector<std::string>& lines, const std::string& line);
// Index of the first line equal to `line` at or after `from`, or npos.
size_t FindLine(const std::vector<std::string>& lines, const std::string& line, size_t from = 0);

}  // namespace trova::testkit
