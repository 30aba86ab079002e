#include "service/log/service_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/folder.h"
#include "common/text.h"
#include "service/log/log_file.h"

namespace trova {
namespace logfmt {

void FormatMismatch(const char*) {}

namespace {

void AppendEscaped(std::u16string& out, std::u16string_view text) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  for (char16_t c : text) {
    // The file keeps only the low byte of each unit, so U+010A would land as
    // a bare LF: judge (and escape) the byte that would be written. The C1
    // range (0x80-0x9F) is control characters in Latin-1 too, and a terminal
    // showing the echo or the file would act on them (0x9B starts a CSI).
    const unsigned low = c & 0xFF;
    if (low < 0x20 || low == 0x7F || (low >= 0x80 && low <= 0x9F)) {
      out.append(u"\\x");
      out.push_back(kHex[low >> 4]);
      out.push_back(kHex[low & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::u16string FormatLogMessage(std::string_view format, const Arg* args, size_t count) {
  std::u16string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(static_cast<unsigned char>(c));
      continue;
    }
    char conv = format[++i];
    if (conv == '%') {
      out.push_back(u'%');
    } else if (next < count) {
      const Arg& a = args[next++];
      if (a.isText) {
        AppendEscaped(out, a.text);
      } else {
        std::string digits = std::to_string(a.number);
        out.append(WidenText(digits));
      }
    }
  }
  return out;
}

}  // namespace logfmt

namespace ServiceLog {
namespace {

struct LogState {
  std::mutex lock;  // LogLock
  std::string path;
  std::atomic<bool> fileFailing{false};  // written under LogLock, read anywhere
};

LogState& State() {
  static LogState state;
  return state;
}

struct LevelLabel {
  LogLevel level;
  const char16_t* label;
};
constexpr LevelLabel kLabels[] = {
    {LogLevel::Error, u"Erro"},
    {LogLevel::Warning, u"Atencao"},
    {LogLevel::Info, u"Info"},
    {LogLevel::Console, u"Console"},
};

const char16_t* LabelOf(LogLevel level) {
  for (const auto& l : kLabels) {
    if (l.level == level) return l.label;
  }
  return u"Info";
}

std::u16string Prefix(const char16_t* label) {
  logfile::LocalTime t = logfile::Now();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d [%llx] [", t.day, t.month, t.year,
                t.hour, t.minute, t.second,
                static_cast<unsigned long long>(logfile::CurrentThreadId()));
  std::u16string out = WidenText(buf);
  out.append(label).append(u"] ");
  return out;
}

}  // namespace

void SetBaseFolder(const std::u16string& baseFolder) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().path = NarrowText(PathBelow(baseFolder, kLogRelativePath));
}

std::string FilePath() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().path;
}

bool FileFailing() {
  return State().fileFailing;
}

Status Probe() {
  std::lock_guard<std::mutex> guard(State().lock);
  if (State().path.empty()) return Status::Invalid("log", "pasta base desconhecida");
  return logfile::Probe(State().path);
}

void WriteMessage(LogLevel level, std::u16string_view message) {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (level == LogLevel::Console && CurrentRunMode() == RunMode::Service) return;
  std::u16string line = Prefix(LabelOf(level));
  const size_t room = kMaxLogLineLength - 2;
  if (line.size() < room) line.append(message.substr(0, room - line.size()));
  if (line.size() > room) line.resize(room);
  line.append(u"\r\n");
  const std::string bytes = NarrowText(line);
  const bool console = CurrentRunMode() == RunMode::Console;
  if (!s.path.empty()) {
    const bool written = logfile::AppendLocked(s.path, bytes);
    s.fileFailing = !written;
    // A service whose log cannot be written (a full disk) keeps working;
    // its lines must not vanish meanwhile. The journal takes one line per
    // LF, so the CR stays out. The console echo below already shows it.
    if (!written && !console) {
      logfile::EchoToErrors(NarrowToUtf8(std::string_view(bytes).substr(0, bytes.size() - 2)) +
                            "\n");
    }
  }
  if (console) logfile::EchoToConsole(NarrowToUtf8(bytes));
}

}  // namespace ServiceLog
}  // namespace trova
