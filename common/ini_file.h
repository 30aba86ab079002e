// Reader and writer for the initialisation-file format shared by both
// programs (sections in brackets, key=value lines, CR LF line ends).
//
// Reading rules: section and key names match without regard to ASCII case
// or surrounding blanks;
// the first matching section and, inside it, the first matching key win; the
// value is everything after the first '=', blanks trimmed, and loses one
// matching pair of enclosing single or double quotes; it is cut at a NUL byte
// and at kMaxIniValueLength bytes. LF-only and CR LF line ends are both read;
// a UTF-8 byte-order mark at the start is skipped (and kept by writes).
// A missing section or key reads as the empty value.
//
// Writing replaces the key's line in place, or adds the key at the end of its
// section, or adds the section at the end of the file; other lines keep their
// bytes. The new file is written next to the old one, flushed to disk and
// renamed over it, so a crash leaves either the old or the new file. A new
// file gets mode 0600; an existing one keeps its mode. No folder is created.
//
// Thread-safe (no shared state); concurrent writers of one file race as any
// two programs editing the same file would (the last rename wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace trova {

inline constexpr size_t kMaxIniValueLength = 255;

// A parsed copy of a file's bytes.
class IniText {
 public:
  explicit IniText(std::string content);

  // The processed value, or nullopt when the section or key is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

 private:
  std::string content_;
};

// Reads the whole file.
Status ReadWholeFile(const std::string& path, std::string* content);

// The value of one key. A file that cannot be read fails with its cause (a
// missing file too: ENOENT); a missing section or key is an empty value of
// a successful read.
Status ReadIniValue(const std::string& path, std::string_view section, std::string_view key,
                    std::string* value);

// Whether WriteIniValue takes these names and this value: refused when a
// name or the value could break the file's structure (CR, LF or NUL
// anywhere; '[', ']' or '=' in a key, or a key starting with ';'; ']' in a
// section; an empty section or key), or when the reader would not give the
// value back whole (longer than kMaxIniValueLength bytes, blanks at either
// end, or enclosed in a pair of quotes). The reason names the limit.
Status CheckIniValue(std::string_view section, std::string_view key, std::string_view value);

// Fails when CheckIniValue refuses, when the folder is missing or not
// writable, or when the file exists but cannot be read; nothing is written
// then.
Status WriteIniValue(const std::string& path, std::string_view section, std::string_view key,
                     std::string_view value);

}  // namespace trova
