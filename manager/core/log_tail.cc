#include "manager/core/log_tail.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/text.h"

namespace trova {
namespace {

// Why a log cannot be read, in the administrator's words; the system's
// number is shown for anything else.
struct ReasonRow {
  int error;
  std::string_view text;
};
constexpr ReasonRow kReasons[] = {
    {0, "não é um arquivo comum"},       {EACCES, "sem permissão de leitura"},
    {EPERM, "sem permissão de leitura"}, {EISDIR, "é uma pasta"},
    {ELOOP, "link simbólico em ciclo"},  {EIO, "erro de leitura no disco"},
};

std::string Reason(int error) {
  for (const ReasonRow& row : kReasons) {
    if (row.error == error) return std::string(row.text);
  }
  return "erro " + std::to_string(error) + " do sistema";
}

// "50000" -> "50.000".
std::string GroupThousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return out;
}

void AppendLatin1(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string RenderLogLine(std::string_view kept, uint64_t wholeLength) {
  std::string out;
  out.reserve(kept.size() + kept.size() / 8 + 2);
  for (char c : kept) AppendLatin1(out, static_cast<unsigned char>(c));
  if (wholeLength > kept.size()) {
    out += " [… linha cortada na tela: mais " + GroupThousands(wholeLength - kept.size()) +
           " caracteres no arquivo]";
  }
  return out;
}

std::string FormatLogSize(uint64_t bytes) {
  static constexpr struct {
    uint64_t unit;
    const char* name;
  } kUnits[] = {{1ull << 40, "TB"}, {1ull << 30, "GB"}, {1ull << 20, "MB"}, {1ull << 10, "KB"}};
  for (const auto& u : kUnits) {
    // Tenths, rounded, without the locale's help: the comma is Brazilian.
    const uint64_t tenths = (bytes * 10 + u.unit / 2) / u.unit;
    if (tenths < 10) continue;
    return GroupThousands(tenths / 10) + "," + std::to_string(tenths % 10) + " " + u.name;
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string LogTailNotice(std::string_view path, uint64_t fileBytes, const LogTailLimits& limits) {
  return "Mostrando só o final do LOG: no máximo os últimos " + FormatLogSize(limits.windowBytes) +
         " (até " + GroupThousands(limits.maxLines) + " linhas) de " + FormatLogSize(fileBytes) +
         ". As linhas anteriores continuam no arquivo " + NarrowToUtf8(path) + ".";
}

LogTail::LogTail(std::string path, LogTailLimits limits)
    : path_(std::move(path)), limits_(limits) {}

LogTailUpdate LogTail::Problem(LogTailState state, int error) {
  LogTailUpdate u;
  u.state = state;
  // Said once; the next read that finds the file starts from its tail.
  if (started_ || lastState_ != state || lastError_ != error) {
    u.replace = true;
    u.lines = 1;
    u.text = state == LogTailState::kMissing
                 ? "O arquivo de LOG ainda não existe: " + NarrowToUtf8(path_) + "\n"
                 : "O arquivo de LOG não pode ser lido: " + NarrowToUtf8(path_) + " (" +
                       Reason(error) + ")\n";
  }
  started_ = false;
  lastState_ = state;
  lastError_ = error;
  return u;
}

void LogTail::BeginAtTail(uint64_t size) {
  const uint64_t start = size > limits_.windowBytes ? size - limits_.windowBytes : 0;
  // The byte before the window tells whether it begins at a line start: a
  // newline there ends the skipping at once.
  skipping_ = start > 0;
  offset_ = skipping_ ? start - 1 : 0;
  pending_.clear();
  pendingLength_ = 0;
  pendingLast_ = 0;
}

void LogTail::EndLine() {
  if (pendingLength_ > 0 && pendingLast_ == '\r') {
    --pendingLength_;
    if (pending_.size() > pendingLength_) pending_.pop_back();
  }
  lines_.push_back(RenderLogLine(pending_, pendingLength_));
  if (lines_.size() > limits_.maxLines) {
    lines_.pop_front();
    droppedLines_ = true;
  }
  pending_.clear();
  pendingLength_ = 0;
  pendingLast_ = 0;
}

void LogTail::Consume(const char* bytes, size_t n) {
  size_t pos = 0;
  while (pos < n) {
    const void* found = std::memchr(bytes + pos, '\n', n - pos);
    const size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - bytes) : n;
    if (skipping_) {
      // The newline closes the older line the window began in; it is not shown.
      skipping_ = found == nullptr;
    } else {
      if (end > pos) {
        const size_t room =
            pending_.size() < limits_.lineBytes ? limits_.lineBytes - pending_.size() : 0;
        pending_.append(bytes + pos, std::min(room, end - pos));
        pendingLength_ += end - pos;
        pendingLast_ = bytes[end - 1];
      }
      if (found != nullptr) EndLine();
    }
    pos = end + 1;
  }
}

LogTailUpdate LogTail::Read() {
  LogTailFile file;
  int error = 0;
  const LogTailState opened = file.Open(path_, &error);
  if (opened != LogTailState::kShown) return Problem(opened, error);
  LogTailFile::Facts facts;
  if (!file.Stat(&facts, &error)) return Problem(LogTailState::kUnreadable, error);

  LogTailUpdate u;
  u.fileBytes = facts.size;
  const bool sameFile = started_ && facts.identity[0] == identity_[0] &&
                        facts.identity[1] == identity_[1] && facts.size >= offset_;
  // More appended than the window holds: the lines in between would be
  // dropped from the screen anyway, so the tail is read instead.
  if (!sameFile || facts.size - offset_ > limits_.windowBytes) {
    BeginAtTail(facts.size);
    u.replace = true;
    u.fromFileStart = offset_ == 0 && !skipping_;
    identity_[0] = facts.identity[0];
    identity_[1] = facts.identity[1];
  }
  started_ = true;
  lastState_ = LogTailState::kShown;
  lastError_ = 0;

  lines_.clear();
  droppedLines_ = false;
  const size_t piece =
      static_cast<size_t>(std::min<uint64_t>(kLogTailReadPiece, facts.size - offset_));
  std::unique_ptr<char[]> buffer(piece > 0 ? new char[piece] : nullptr);
  // Only up to the size seen now: what comes while reading is the next
  // read's, so one read never takes more than the window.
  while (offset_ < facts.size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, facts.size - offset_));
    const int64_t got = file.ReadAt(offset_, buffer.get(), want);
    if (got <= 0) break;  // cut while reading: the next read notices it
    Consume(buffer.get(), static_cast<size_t>(got));
    offset_ += static_cast<uint64_t>(got);
  }
  if (droppedLines_) {
    // The screen's lines and these would not meet: these replace them.
    u.replace = true;
    u.fromFileStart = false;
  }
  size_t total = 0;
  for (const std::string& line : lines_) total += line.size() + 1;
  u.text.reserve(total);
  for (const std::string& line : lines_) {
    u.text += line;
    u.text.push_back('\n');
  }
  u.lines = lines_.size();
  lines_.clear();
  return u;
}

}  // namespace trova
