// The service's log: one line per event appended to
// <base>/Orvane Networks/HSM Orvane/data/trovasync.log.
//
// Line layout: "dd/mm/yyyy hh:mm:ss [thread-id-hex] [Label] message" CR LF,
// one byte per character (the low byte of each 16-bit unit), at most 4095
// characters with the CR LF. The file is opened, written, flushed to disk and
// closed for every line, under an exclusive non-blocking lock: a line that
// cannot reach the file (it cannot be opened or locked, or the disk is full)
// is lost for the file (never retried) but not for the administrator: in
// console mode it is still shown on the terminal (converted to UTF-8), in
// service mode it goes to standard error, which systemd keeps in the journal,
// and FileFailing() says so (the service's status shows it) until a line
// reaches the file again. The service goes on either way.
//
// Formats are checked at compile time: "%s" takes 16-bit text
// (std::u16string, std::u16string_view, const char16_t*), "%d" an integer
// (written as a signed 32-bit value), "%%" a percent sign. Text from outside
// the program is always an argument; control characters in arguments are
// written escaped ("\x0D") so that no outside value can forge a line.
//
// Thread-safe: lines are serialised by one process-wide lock (LogLock); no
// other lock is taken while it is held.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/status.h"
#include "service/log/run_mode.h"

namespace trova {

enum class LogLevel : uint32_t { Error = 1, Warning = 2, Info = 4, Console = 11185069 };

inline constexpr size_t kMaxLogLineLength = 4095;  // CR LF included

namespace logfmt {

enum class Kind { Text, Int, Invalid };

template <class T>
constexpr Kind KindOf() {
  using U = std::remove_cvref_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<U, std::u16string> || std::is_same_v<U, std::u16string_view> ||
                std::is_same_v<U, const char16_t*> || std::is_same_v<U, char16_t*>) {
    return Kind::Text;
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool> &&
                       !std::is_same_v<U, char> && !std::is_same_v<U, char16_t> &&
                       !std::is_same_v<U, char32_t> && !std::is_same_v<U, wchar_t>) {
    return Kind::Int;
  } else {
    return Kind::Invalid;
  }
}

// Not constexpr on purpose: reaching it during constant evaluation makes the
// offending Write call fail to compile.
void FormatMismatch(const char* why);

template <class... Args>
class Format {
 public:
  template <size_t N>
  consteval Format(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit by design
    constexpr Kind kinds[] = {KindOf<Args>()..., Kind::Invalid};
    size_t arg = 0;
    for (size_t i = 0; i + 1 < N; ++i) {
      if (text[i] != '%') continue;
      if (i + 2 >= N) FormatMismatch("format ends with '%'");
      char c = text[++i];
      if (c == '%') continue;
      if (arg >= sizeof...(Args)) FormatMismatch("more conversions than arguments");
      if (c == 's') {
        if (kinds[arg] != Kind::Text) FormatMismatch("%s needs 16-bit text");
      } else if (c == 'd') {
        if (kinds[arg] != Kind::Int) FormatMismatch("%d needs an integer");
      } else {
        FormatMismatch("only %s, %d and %% are allowed");
      }
      ++arg;
    }
    if (arg != sizeof...(Args)) FormatMismatch("more arguments than conversions");
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

struct Arg {
  bool isText;
  std::u16string_view text;
  int32_t number;
};

template <class T>
Arg MakeArg(const T& value) {
  if constexpr (KindOf<T>() == Kind::Text) {
    return Arg{true, std::u16string_view(value), 0};
  } else {
    return Arg{false, {}, static_cast<int32_t>(value)};
  }
}

// Formats the message (without prefix); exposed for tests. (Not named
// FormatMessage: windows.h makes that a macro, and a Windows file that logs
// would then call a function that does not exist.)
std::u16string FormatLogMessage(std::string_view format, const Arg* args, size_t count);

}  // namespace logfmt

namespace ServiceLog {

// Where lines go: the log file below `baseFolder` (the resolved base folder).
// Set once by the entry before any line is written.
void SetBaseFolder(const std::u16string& baseFolder);
std::string FilePath();

// Opens the log file as Write does and closes it; the failure says why.
Status Probe();

// True from a line that could not reach the file until a line reaches it
// again. Callable from any thread, without LogLock.
bool FileFailing();

void WriteMessage(LogLevel level, std::u16string_view message);

template <class... Args>
void Write(LogLevel level, logfmt::Format<std::type_identity_t<Args>...> format,
           const Args&... args) {
  if (level == LogLevel::Console && CurrentRunMode() == RunMode::Service) return;
  const logfmt::Arg packed[] = {logfmt::MakeArg(args)..., logfmt::Arg{false, {}, 0}};
  WriteMessage(level, logfmt::FormatLogMessage(format.text(), packed, sizeof...(Args)));
}

}  // namespace ServiceLog
}  // namespace trova
