#include "common/ini_file.h"

#include <vector>

#include "common/atomic_file.h"
#include "common/text.h"

namespace trova {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One line of the file, without its line end.
struct Line {
  size_t begin;  // offset of the first byte
  size_t end;    // offset after the last byte of the text (before CR/LF)
  size_t next;   // offset of the following line
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  // A UTF-8 byte-order mark, as editors on other systems write it, is not
  // part of the first line: it would hide the first section's name. Writes
  // keep it where it is.
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  size_t pos = text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t stop = lf == std::string_view::npos ? text.size() : lf;
    size_t end = stop;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back({pos, end, lf == std::string_view::npos ? text.size() : lf + 1});
    pos = lines.back().next;
  }
  return lines;
}

// Section name of a "[name]" line, or nullopt for other lines.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return Trim(line.substr(1));
  return Trim(line.substr(1, close - 1));
}

// Key of a "key=value" line (trimmed); the whole trimmed line when there is
// no '='. Comment lines (';') have no key.
std::optional<std::string_view> KeyName(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == ';') return std::nullopt;
  size_t eq = line.find('=');
  return Trim(eq == std::string_view::npos ? line : line.substr(0, eq));
}

std::string ProcessValue(std::string_view raw) {
  size_t nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  raw = Trim(raw);
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    raw = raw.substr(1, raw.size() - 2);
  }
  if (raw.size() > kMaxIniValueLength) raw = raw.substr(0, kMaxIniValueLength);
  return std::string(raw);
}

// What ends a last line that has no LF: a file ending in a bare CR gets only
// the LF, so the CR is not left inside that line's value.
const char* LineEndAfter(std::string_view text) {
  return !text.empty() && text.back() == '\r' ? "\n" : "\r\n";
}

struct Location {
  bool sectionFound = false;
  size_t sectionEndLine = 0;  // index after the last non-blank line of the section
  std::optional<size_t> keyLine;
};

Location Locate(std::string_view text, const std::vector<Line>& lines, std::string_view section,
                std::string_view key) {
  // Names in the file are read trimmed, so the asked-for names are too:
  // " host" finds "host" (and a key written as " host" reads back).
  section = Trim(section);
  key = Trim(key);
  Location loc;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
    if (auto name = SectionName(line)) {
      if (inside) break;  // the first matching section ends here
      if (AsciiEqualsIgnoreCase(*name, section)) {
        inside = true;
        loc.sectionFound = true;
        loc.sectionEndLine = i + 1;
      }
      continue;
    }
    if (!inside) continue;
    if (!Trim(line).empty()) loc.sectionEndLine = i + 1;
    if (!loc.keyLine) {
      auto k = KeyName(line);
      if (k && AsciiEqualsIgnoreCase(*k, key)) loc.keyLine = i;
    }
  }
  return loc;
}

}  // namespace

IniText::IniText(std::string content) : content_(std::move(content)) {}

std::optional<std::string> IniText::Find(std::string_view section, std::string_view key) const {
  std::vector<Line> lines = SplitLines(content_);
  Location loc = Locate(content_, lines, section, key);
  if (!loc.keyLine) return std::nullopt;
  const Line& l = lines[*loc.keyLine];
  std::string_view line(content_.data() + l.begin, l.end - l.begin);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::string();
  return ProcessValue(line.substr(eq + 1));
}

Status ReadWholeFile(const std::string& path, std::string* content) {
  return ReadFileBytes(path, content);
}

Status ReadIniValue(const std::string& path, std::string_view section, std::string_view key,
                    std::string* value) {
  value->clear();
  std::string content;
  if (Status read = ReadWholeFile(path, &content); !read.ok()) return read;
  *value = IniText(std::move(content)).Find(section, key).value_or(std::string());
  return Status::Ok();
}

Status CheckIniValue(std::string_view section, std::string_view key, std::string_view value) {
  auto bad = [](std::string_view s, std::string_view extra) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
           s.find_first_of(extra) != std::string_view::npos;
  };
  const std::string context = std::string(section) + "/" + std::string(key);
  // A key line starting with ';' would read as a comment: refuse such a key.
  if (Trim(section).empty() || Trim(key).empty() || Trim(key).front() == ';' || bad(section, "]") ||
      bad(key, "[]=") || bad(value, "")) {
    return Status::Invalid(context, "nome ou valor que quebraria o arquivo");
  }
  // A value the reader would give back otherwise would be another value: a
  // cut group name names another group.
  if (value.size() > kMaxIniValueLength) {
    return Status::Invalid(context, "valor com " + std::to_string(value.size()) +
                                        " bytes; o arquivo de configurações guarda no máximo " +
                                        std::to_string(kMaxIniValueLength));
  }
  if (ProcessValue(value) != value) {
    return Status::Invalid(context,
                           "valor com espaços nas pontas ou entre aspas, que não seria lido de "
                           "volta igual");
  }
  return Status::Ok();
}

Status WriteIniValue(const std::string& path, std::string_view section, std::string_view key,
                     std::string_view value) {
  if (Status checked = CheckIniValue(section, key, value); !checked.ok()) return checked;
  std::string content;
  Status read = ReadWholeFile(path, &content);
  if (!read.ok() && FileExists(path)) return read;  // present but unreadable: never clobber it

  std::vector<Line> lines = SplitLines(content);
  Location loc = Locate(content, lines, section, key);
  std::string entry = std::string(key) + "=" + std::string(value);
  std::string out;
  out.reserve(content.size() + entry.size() + section.size() + 8);
  if (loc.keyLine) {
    const Line& l = lines[*loc.keyLine];
    // Keep the stored spelling of the key, replace only what follows it.
    std::string_view line(content.data() + l.begin, l.end - l.begin);
    size_t keyStart = line.find_first_not_of(" \t");
    size_t eq = line.find('=');
    std::string_view storedKey =
        Trim(eq == std::string_view::npos ? line.substr(keyStart)
                                          : line.substr(keyStart, eq - keyStart));
    out.append(content, 0, l.begin);
    out.append(storedKey).append("=").append(value);
    out.append(content, l.end, std::string::npos);
  } else if (loc.sectionFound) {
    size_t at = loc.sectionEndLine == 0 ? 0 : lines[loc.sectionEndLine - 1].next;
    out.append(content, 0, at);
    if (at > 0 && content[at - 1] != '\n') out.append(LineEndAfter(out));
    out.append(entry).append("\r\n");
    out.append(content, at, std::string::npos);
  } else {
    out = content;
    if (!out.empty() && out.back() != '\n') out.append(LineEndAfter(out));
    out.append("[").append(section).append("]\r\n").append(entry).append("\r\n");
  }
  return ReplaceFileAtomically(path, out, FileAccess::kPrivate);
}

}  // namespace trova
