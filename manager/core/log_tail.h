// The end of the service log as the manager's log window shows it, without a
// toolkit. The log may be as large as logrotate lets it grow (hundreds of
// megabytes, or more if rotation fails), and one "line" of it may be
// megabytes long, so the window never holds the file: it shows at most the
// last `windowBytes`, starting at a line start, and then follows what the
// service appends by reading from where the last read stopped.
//
// A read that finds a different file under the name (rotation), a file
// shorter than what was read (a cut), or more appended than the window
// holds, starts over from the tail and says that the screen is to be
// replaced; so does a read that gives more than `maxLines` lines (the
// oldest of them are left out). A line without its newline yet is kept (only its first
// `lineBytes`) until the newline arrives; a line longer than `lineBytes`
// comes out cut, with a marker saying how many characters were left out.
//
// The log is one byte per character (the service writes the low byte of
// each 16-bit unit), so every byte decodes and no sequence is invalid: the
// lines come out as UTF-8, control characters escaped the way the service
// escapes them in its arguments ("\x1B"), so nothing in the file can act on
// the screen. Lines end in LF (a CR before it is dropped).
//
// Memory: one read takes at most `windowBytes` of the file (plus the byte
// before it), in pieces of kLogTailReadPiece, and keeps at most `maxLines`
// lines of at most `lineBytes` each (up to four times that once escaped); a
// pending line holds at most `lineBytes`. Failures are not errors of the caller: a missing or
// unreadable log is reported as the window's text.
//
// Thread safety: one LogTail is used by one thread at a time (the window's
// reading thread); the free functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace trova {

inline constexpr uint64_t kLogTailWindowBytes = 4 * 1024 * 1024;
// Service lines are at most 4095 characters with their CR LF, so no line the
// service writes is ever cut.
inline constexpr size_t kLogTailLineBytes = 4096;
// Lines in the window: about what 4 MB of the service's usual lines fill.
// Bounds the screen's per-line cost when the lines are short.
inline constexpr size_t kLogTailMaxLines = 50000;
inline constexpr size_t kLogTailReadPiece = 1024 * 1024;

struct LogTailLimits {
  uint64_t windowBytes = kLogTailWindowBytes;
  size_t lineBytes = kLogTailLineBytes;
  size_t maxLines = kLogTailMaxLines;
};

enum class LogTailState {
  kShown,       // the file was read
  kMissing,     // no file at the path (yet)
  kUnreadable,  // there is something, but it cannot be read as a log
};

struct LogTailUpdate {
  LogTailState state = LogTailState::kShown;
  // `text` replaces what the screen shows (first read, a rotated or cut
  // file, an append larger than the window, a problem) instead of being
  // appended to it.
  bool replace = false;
  // Complete lines in UTF-8, each ending in '\n'; with kMissing and
  // kUnreadable, the one line that says so.
  std::string text;
  size_t lines = 0;  // in `text`
  // With `replace`: the text starts at the file's first byte (nothing older
  // is left out).
  bool fromFileStart = true;
  // The file's size at this read.
  uint64_t fileBytes = 0;
};

// The file access of a LogTail: one open of the log (one implementation per
// platform, log_tail_posix.cc). Opening never waits (a FIFO put under the
// log's name is refused, not waited on).
class LogTailFile {
 public:
  struct Facts {
    uint64_t identity[2] = {0, 0};  // which file this is (device, inode)
    uint64_t size = 0;
  };

  LogTailFile() = default;
  LogTailFile(const LogTailFile&) = delete;
  LogTailFile& operator=(const LogTailFile&) = delete;
  ~LogTailFile();

  // kShown when open; else why not, with the system's error in `*error`.
  LogTailState Open(const std::string& path, int* error);
  // The open file's identity and size; false (and `*error`) when unknown or
  // when it is not a regular file.
  bool Stat(Facts* facts, int* error) const;
  // Up to `n` bytes at `offset`: the count read, 0 at the end, -1 on error.
  int64_t ReadAt(uint64_t offset, char* buffer, size_t n) const;

 private:
  intptr_t handle_ = -1;
};

class LogTail {
 public:
  // `path` is the log's name as bytes (what the file system takes).
  explicit LogTail(std::string path, LogTailLimits limits = {});

  // What is new since the last read; the first read (and the first after
  // StartOver) gives the tail with `replace`. A state that does not change
  // (still missing, nothing appended) gives an empty update.
  LogTailUpdate Read();
  // The next read starts from the tail again and replaces the screen.
  void StartOver() { started_ = false; }

  const LogTailLimits& limits() const { return limits_; }
  const std::string& path() const { return path_; }

 private:
  void BeginAtTail(uint64_t size);
  void Consume(const char* bytes, size_t n);
  void EndLine();
  LogTailUpdate Problem(LogTailState state, int error);

  const std::string path_;
  const LogTailLimits limits_;
  bool started_ = false;
  LogTailState lastState_ = LogTailState::kShown;
  int lastError_ = 0;
  uint64_t identity_[2] = {0, 0};
  uint64_t offset_ = 0;  // next byte to read
  // Discarding up to the next newline: the window began inside a line.
  bool skipping_ = false;
  // The line read so far: its first `lineBytes`, its whole length and its
  // last byte (a CR before the newline is dropped even when cut off).
  std::string pending_;
  uint64_t pendingLength_ = 0;
  char pendingLast_ = 0;
  // Lines of the current read, each rendered; the oldest go beyond maxLines.
  std::deque<std::string> lines_;
  bool droppedLines_ = false;
};

// The line shown on screen for the raw bytes of one log line (no CR LF):
// decoded, escaped, and cut after `lineBytes` with a marker when
// `wholeLength` says it was longer.
std::string RenderLogLine(std::string_view kept, uint64_t wholeLength);

// The notice above the window while the file's beginning is not on screen:
// how much is shown at most, how large the file is, and that the older lines
// are in the file (named in full).
std::string LogTailNotice(std::string_view path, uint64_t fileBytes,
                          const LogTailLimits& limits = {});

// A size as the administrator reads it: "512 bytes", "4,0 MB", "1,2 GB".
std::string FormatLogSize(uint64_t bytes);

}  // namespace trova
