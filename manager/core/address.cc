/*
 * Decides by form alone whether a UTF-16 text can serve as a directory or HSM address; nothing is
 * resolved or contacted. The two address checks at the end build on the host checks above them,
 * which cut the text into views with Split and test each piece. For a directory address the host
 * is isolated first, and what follows it must then be nothing or a port.
 */
#include "manager/core/address.h"

#include <vector>

namespace trova {
namespace {

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}
bool IsLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool IsHexDigit(char16_t c) {
  return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Empty pieces are kept, so "a..b" gives "a", "", "b" and an empty text gives one empty piece; the
// callers rely on this to refuse stray dots. The views point into `text` and must not outlive it.
std::vector<std::u16string_view> Split(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (end == std::u16string_view::npos) return parts;
    start = end + 1;
  }
}

// The length test comes before the arithmetic: with at most 5 digits the value stays below 100000
// and cannot overflow.
bool IsDecimal(std::u16string_view text, size_t maxDigits, unsigned maxValue, unsigned minValue) {
  if (text.empty() || text.size() > maxDigits) return false;
  unsigned value = 0;
  for (char16_t c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - u'0');
  }
  return value >= minValue && value <= maxValue;
}

bool IsBracketedIpv6(std::u16string_view text) {
  // The shortest form let through is "[::]", 4 characters.
  if (text.size() < 4 || text.front() != u'[' || text.back() != u']') return false;
  const std::u16string_view inner = text.substr(1, text.size() - 2);
  bool colon = false;
  for (char16_t c : inner) {
    if (c == u':') {
      colon = true;
    } else if (!IsHexDigit(c) && c != u'.') {
      return false;
    }
  }
  return colon;
}

}  // namespace

bool IsDottedIpv4(std::u16string_view text) {
  const auto parts = Split(text, u'.');
  if (parts.size() != 4) return false;
  for (auto part : parts) {
    if (!IsDecimal(part, 3, 255, 0)) return false;
  }
  return true;
}

bool IsDnsHostName(std::u16string_view text) {
  if (text.empty() || text.size() > 253) return false;
  bool onlyDigitsAndDots = true;
  for (auto label : Split(text, u'.')) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == u'-' || label.back() == u'-') return false;
    for (char16_t c : label) {
      if (!IsLetter(c) && !IsDigit(c) && c != u'-') return false;
      if (!IsDigit(c)) onlyDigitsAndDots = false;
    }
  }
  return !onlyDigitsAndDots;
}

bool IsDirectoryAddress(std::u16string_view text) {
  std::u16string_view host = text;
  if (!text.empty() && text.front() == u'[') {
    const size_t close = text.find(u']');
    if (close == std::u16string_view::npos) return false;
    host = text.substr(0, close + 1);
    if (!IsBracketedIpv6(host)) return false;
  } else {
    // With no colon, find gives npos and the whole text is the host. An unbracketed "::1" leaves
    // an empty host and is refused.
    host = text.substr(0, text.find(u':'));
    if (!IsDottedIpv4(host) && !IsDnsHostName(host)) return false;
  }
  const std::u16string_view rest = text.substr(host.size());
  if (rest.empty()) return true;
  // "dc1:" fails here because IsDecimal refuses an empty text, and "dc1:0" because of the minimum
  // of 1.
  return rest.front() == u':' && IsDecimal(rest.substr(1), 5, 65535, 1);
}

bool IsHsmAddress(std::u16string_view text) {
  return text.size() <= 127 && (IsDottedIpv4(text) || IsDnsHostName(text));
}

}  // namespace trova
