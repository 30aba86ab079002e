// Compiled (never linked) by the log_format_* tests: case 0 must compile,
// every other case must be refused by the compiler because its format does
// not match its arguments.
#include <string>
#include <string_view>

#include "service/log/service_log.h"

#ifndef TROVA_FORMAT_CASE
#define TROVA_FORMAT_CASE 0
#endif

void Use() {
  using trova::LogLevel;
  namespace ServiceLog = trova::ServiceLog;
  [[maybe_unused]] const std::u16string wide = u"x";
  [[maybe_unused]] const std::string narrow = "x";
#if TROVA_FORMAT_CASE == 0
  ServiceLog::Write(LogLevel::Info, "sem argumentos");
  ServiceLog::Write(LogLevel::Info, "%s %d %%", wide, 1);
  ServiceLog::Write(LogLevel::Error, "%s %s %s", u"lit", std::u16string_view(wide), wide.c_str());
  ServiceLog::Write(LogLevel::Warning, "%d %d %d", short{1}, 2L, static_cast<unsigned>(3));
#elif TROVA_FORMAT_CASE == 1
  ServiceLog::Write(LogLevel::Info, "%d", std::u16string());  // text for a number
#elif TROVA_FORMAT_CASE == 2
  ServiceLog::Write(LogLevel::Info, "%s", narrow);  // 8-bit text must be widened first
#elif TROVA_FORMAT_CASE == 3
  ServiceLog::Write(LogLevel::Info, "%s", "literal");
#elif TROVA_FORMAT_CASE == 4
  ServiceLog::Write(LogLevel::Info, "%s", 5);
#elif TROVA_FORMAT_CASE == 5
  ServiceLog::Write(LogLevel::Info, "%x", 5);
#elif TROVA_FORMAT_CASE == 6
  ServiceLog::Write(LogLevel::Info, "%s");
#elif TROVA_FORMAT_CASE == 7
  ServiceLog::Write(LogLevel::Info, "sem conversao", 5);
#elif TROVA_FORMAT_CASE == 8
  ServiceLog::Write(LogLevel::Info, "%d", 1.5);
#elif TROVA_FORMAT_CASE == 9
  ServiceLog::Write(LogLevel::Info, "%d", true);
#elif TROVA_FORMAT_CASE == 10
  ServiceLog::Write(LogLevel::Info, "termina com %", 5);
#elif TROVA_FORMAT_CASE == 11
  ServiceLog::Write(LogLevel::Info, "%s", u'c');
#elif TROVA_FORMAT_CASE == 12
  ServiceLog::Write(LogLevel::Info, "%s %s", wide);
#elif TROVA_FORMAT_CASE == 13
  ServiceLog::Write(LogLevel::Info, "%d", 'c');
#elif TROVA_FORMAT_CASE == 14
  const char* runtime = "%s";
  ServiceLog::Write(LogLevel::Info, runtime, wide);  // a format must be a literal
#endif
}
