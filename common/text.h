// Text conversion between the 8-bit world (settings file, log file, HSM
// records) and the 16-bit world (directory values, dialog texts).
//
// NarrowText/WidenText are the only conversions between 8-bit and 16-bit text
// in the system: no code page is consulted, a unit keeps its low byte when
// narrowed and a byte becomes the code point of the same value when widened.
// Text arriving as UTF-8 from outside (LDAP values, the terminal, Qt) is first
// decoded into 16-bit units with DecodeUtf8 and only then narrowed, so the
// 8-bit form is always the low byte of each UTF-16 unit.
//
// All functions are pure and thread-safe; none throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trova {

// One byte per 16-bit unit: its low 8 bits.
std::string NarrowText(std::u16string_view wide);

// One 16-bit unit per byte, 0x80..0xFF included (never sign-extended).
std::u16string WidenText(std::string_view bytes);

// UTF-8 to UTF-16. Characters beyond U+FFFF become surrogate pairs; a byte
// sequence that is not valid UTF-8 gives U+FFFD for each offending byte.
std::u16string DecodeUtf8(std::string_view utf8);

// UTF-16 to UTF-8 (for the terminal). An unpaired surrogate gives U+FFFD.
std::string EncodeUtf8(std::u16string_view wide);

// Convenience: outside UTF-8 text to the system's 8-bit form.
inline std::string Utf8ToNarrow(std::string_view utf8) {
  return NarrowText(DecodeUtf8(utf8));
}

// Convenience: the system's 8-bit (ISO-8859-1) text to UTF-8.
inline std::string NarrowToUtf8(std::string_view bytes) {
  return EncodeUtf8(WidenText(bytes));
}

// ASCII-only lower-casing (A-Z); every other byte is left as it is.
std::string AsciiLower(std::string_view text);

// Case-blind ASCII comparison.
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);

// "dd/mm/yyyy hh:mm:ss" in local time, as the programs show times; "?" when
// the time cannot be converted.
std::string LocalDateTimeText(int64_t secondsSinceEpoch);

}  // namespace trova
