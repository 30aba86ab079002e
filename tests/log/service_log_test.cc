/*
 * Drives the service log end to end: each test writes through ServiceLog or the append routine
 * below it, then reads back the raw bytes of the file, standard output or standard error. The base
 * folder and the run mode are process-wide state, so the fixture sets both before a test body runs
 * and puts service mode back afterwards. File content is cut at CR LF and each line is taken apart
 * by a strict parser, so a layout error shows up as a failed parse. Conditions that would disturb
 * the test process itself, such as a file-size limit, a possible hang or a foreign lock, are set
 * up in forked children that report through exit codes or pipes.
 */
#include "service/log/service_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "service/log/log_file.h"
#include "service/log/run_mode.h"
#include "tests/support/files.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

using testkit::ReadBytes;
using testkit::TempDir;

// Sends standard output or standard error (the file descriptor, as the log
// writes to it) into a file while alive; Take() gives what was written.
class FdCapture {
 public:
  // file_ is built from dir_, which works because dir_ is declared first and members are
  // initialised in declaration order.
  explicit FdCapture(int target) : target_(target), file_(dir_ / "captured") {
    // Text still buffered in stdio belongs to the time before the capture, so it is flushed to the
    // original descriptor before the switch.
    std::fflush(nullptr);
    saved_ = ::dup(target_);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, target_);
    ::close(fd);
  }
  ~FdCapture() { Restore(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  // Ends the capture before reading: Restore() flushes stdio into the file, so buffered text is
  // included. Output written after this call goes to the real descriptor again.
  std::string Take() {
    Restore();
    return ReadBytes(file_).value_or("");
  }

 private:
  // Runs from both Take() and the destructor; saved_ at -1 marks the work as done and makes the
  // second call do nothing.
  void Restore() {
    if (saved_ < 0) return;
    // Has to come before dup2, or text still buffered would land on the real descriptor and be
    // missing from the captured file.
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }
  int target_;
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

class StdoutCapture : public FdCapture {
 public:
  StdoutCapture() : FdCapture(STDOUT_FILENO) {}
};

// Only the pair CR LF ends a line; a lone CR or LF stays inside its entry, where ParseLine can
// reject it. "a\r\nb\r\n" gives {"a", "b"} with no empty entry at the end, and empty content gives
// no entries.
std::vector<std::string> SplitCrLf(const std::string& content) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(content.substr(pos));  // an unterminated tail shows up as its own entry
      break;
    }
    lines.push_back(content.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The kernel's id of the calling thread, so it matches a log line only when called on the thread
// that wrote it. Id 4660 gives "1234".
std::string HexTid() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx", static_cast<long>(::syscall(SYS_gettid)));
  return buf;
}

// One line of the log without its CR LF, taken apart:
// "dd/mm/yyyy hh:mm:ss [tid] [Label] message".
struct ParsedLine {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::string tid, label, message;
};

// Works on fixed offsets up to the thread id at 21 and returns nullopt at the first deviation.
// Digits are checked for form, not range: month 99 would parse, so a test that cares about ranges
// checks them itself.
std::optional<ParsedLine> ParseLine(const std::string& line) {
  // Reads exactly `width` digits, so "08" gives 8 and " 8" fails. On failure *out is left
  // untouched.
  auto number = [&](size_t at, size_t width, int* out) {
    if (at + width > line.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + width; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
      v = v * 10 + (line[i] - '0');
    }
    *out = v;
    return true;
  };
  ParsedLine p;
  // The digit checks must stay ahead of the compare calls. Once number(17, 2) has passed, the line
  // has at least 19 characters, so no compare starts past the end, which would throw
  // std::out_of_range.
  if (!number(0, 2, &p.day) || !number(3, 2, &p.month) || !number(6, 4, &p.year) ||
      !number(11, 2, &p.hour) || !number(14, 2, &p.minute) || !number(17, 2, &p.second) ||
      line.compare(2, 1, "/") != 0 || line.compare(5, 1, "/") != 0 ||
      line.compare(10, 1, " ") != 0 || line.compare(13, 1, ":") != 0 ||
      line.compare(16, 1, ":") != 0 || line.compare(19, 2, " [") != 0) {
    return std::nullopt;
  }
  // The id starts at 21, so finding the separator right there means an empty id. With "[1a] [Info]
  // x" tidEnd is 23, the label runs from 26 to 29 and the message starts at 32.
  const size_t tidEnd = line.find("] [", 21);
  if (tidEnd == std::string::npos || tidEnd == 21) return std::nullopt;
  p.tid = line.substr(21, tidEnd - 21);
  if (p.tid.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  // The first "] " after the label's start closes it, so brackets in the message stay part of the
  // message.
  const size_t labelEnd = line.find("] ", tidEnd + 3);
  if (labelEnd == std::string::npos) return std::nullopt;
  p.label = line.substr(tidEnd + 3, labelEnd - tidEnd - 3);
  if (p.label != "Erro" && p.label != "Atencao" && p.label != "Info" && p.label != "Console") {
    return std::nullopt;
  }
  p.message = line.substr(labelEnd + 2);
  if (p.message.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return p;
}

// A base folder holding "Orvane Networks/HSM Orvane/data", the log pointed
// at it, service mode.
class ServiceLogTest : public ::testing::Test {
 protected:
  // The folders are made before the log is pointed at them, because the log does not create a
  // missing "data" folder itself.
  ServiceLogTest() {
    testkit::MakeProductFolders(base_.path(), true);
    ServiceLog::SetBaseFolder(WidenText(base_.path()));
    SetRunMode(RunMode::Service);
  }
  // A test that switched to console mode would otherwise leave it on for whatever runs next in the
  // same process.
  ~ServiceLogTest() override { SetRunMode(RunMode::Service); }

  std::string LogPath() const { return testkit::LogPathBelow(base_.path()); }
  // A missing file and an empty one both read as "" here; a test that must tell them apart calls
  // ReadBytes itself.
  std::string Content() const { return ReadBytes(LogPath()).value_or(""); }
  std::vector<std::string> Lines() const { return SplitCrLf(Content()); }
  // The message part of the only line in the file.
  std::string OnlyMessage() const {
    // Problems come back as text in angle brackets instead of a failure, so the caller's EXPECT_EQ
    // prints what was found in place of the message.
    auto lines = Lines();
    if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
    auto parsed = ParseLine(lines[0]);
    if (!parsed) return "<bad line: " + lines[0] + ">";
    return parsed->message;
  }

  TempDir base_;
};

TEST_F(ServiceLogTest, FilePathBelowTheBaseFolder) {
  EXPECT_EQ(ServiceLog::FilePath(), LogPath());
}

TEST_F(ServiceLogTest, ExactLineLayout) {
  ServiceLog::Write(LogLevel::Info, "Log iniciado");
  const std::string content = Content();
  // Fatal, because size() - 2 below would wrap around on shorter content.
  ASSERT_GE(content.size(), 2u);
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
  EXPECT_EQ(content.find('\n'), content.size() - 1);  // one line
  const std::string line = content.substr(0, content.size() - 2);
  const auto parsed = ParseLine(line);
  ASSERT_TRUE(parsed.has_value()) << line;
  const ParsedLine& m = *parsed;
  const int day = m.day, month = m.month, year = m.year;
  const int hour = m.hour, minute = m.minute, second = m.second;
  EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= 2020);
  EXPECT_TRUE(hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
              second <= 60);
  EXPECT_EQ(m.tid, HexTid());  // lower-case hexadecimal, no leading zeros
  EXPECT_EQ(m.label, "Info");
  EXPECT_EQ(m.message, "Log iniciado");
  // Adds up the whole layout: date and time 19, " [" 2, the id, "] [" 3, "Info" 4, "] " 2, then
  // the message. With the id "1a2b" that is 19 + 2 + 4 + 3 + 4 + 2 + 12 = 46, so no stray byte can
  // hide between the parts.
  EXPECT_EQ(line.size(), 19 + 2 + m.tid.size() + 3 + 4 + 2 + m.message.size());
}

TEST_F(ServiceLogTest, LevelLabels) {
  // Console mode is needed for the fourth line: in service mode a Console-level line does not
  // reach the file.
  SetRunMode(RunMode::Console);
  StdoutCapture capture;
  ServiceLog::Write(LogLevel::Error, "e");
  ServiceLog::Write(LogLevel::Warning, "w");
  ServiceLog::Write(LogLevel::Info, "i");
  ServiceLog::Write(LogLevel::Console, "c");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  const char* expected[] = {"] [Erro] e", "] [Atencao] w", "] [Info] i", "] [Console] c"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    // The match must run to the very end of the line, so nothing may follow the message.
    EXPECT_EQ(lines[i].size(), lines[i].find(expected[i]) + std::string(expected[i]).size());
  }
  EXPECT_EQ(capture.Take(), Content());  // the echo holds the same lines, CR LF included
}

TEST_F(ServiceLogTest, FormatsArguments) {
  // Mixes the kinds of text argument (string, literal, view) with integers down to INT32_MIN;
  // "%d%%" with 100 must give "100%".
  const std::u16string name = u"jose";
  ServiceLog::Write(LogLevel::Info, "Usuario [%s] grupo [%s] %d %d %d %d%% %s", name, u"CN=G", 42,
                    -7, INT32_MIN, 100, std::u16string_view(u"fim"));
  EXPECT_EQ(OnlyMessage(), "Usuario [jose] grupo [CN=G] 42 -7 -2147483648 100% fim");
}

TEST_F(ServiceLogTest, TextIsWrittenAsLowBytes) {
  SetRunMode(RunMode::Console);
  StdoutCapture capture;
  // The file keeps the low byte of each UTF-16 unit: U+00E9 becomes E9, and U+0141 becomes 41, the
  // letter A. The terminal gets those same bytes as UTF-8, so E9 turns into C3 A9 while the A
  // stays an A.
  ServiceLog::Write(LogLevel::Info, "[%s]", std::u16string(u"Jos\u00E9 \u0141ukasz \u00C7"));
  EXPECT_EQ(OnlyMessage(), "[Jos\xE9 Aukasz \xC7]");
  const std::string echo = capture.Take();
  EXPECT_NE(echo.find("[Jos\xC3\xA9 Aukasz \xC3\x87]\r\n"), std::string::npos) << echo;
}

TEST_F(ServiceLogTest, LongMessageIsCutTo4095BytesWithCrLf) {
  // The limit covers the whole line, prefix and CR LF included, so even the 4095-character text
  // has to lose its end.
  for (size_t length : {5000u, 4095u, 100000u}) {
    std::filesystem::remove(LogPath());
    std::u16string text(length, u'x');
    text[length - 1] = u'Z';  // the end must be cut away
    ServiceLog::Write(LogLevel::Warning, "%s", text);
    const std::string content = Content();
    EXPECT_EQ(content.size(), kMaxLogLineLength) << length;
    EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
    // No prefix contains a Z, so its absence shows that the end of the text was dropped.
    EXPECT_EQ(content.find('Z'), std::string::npos);
    EXPECT_EQ(content.find('\n'), content.size() - 1);
  }
}

TEST_F(ServiceLogTest, MessageThatFitsIsKeptWhole) {
  ServiceLog::Write(LogLevel::Info, "x");
  // Date, label and thread id have the same width in both writes, so the length measured here also
  // holds for the second line. With the id "1a2b" the prefix is 34 bytes, and a text of
  // kMaxLogLineLength - 36 fills the line exactly.
  const size_t prefix = Content().size() - 3;  // without "x" CR LF
  std::filesystem::remove(LogPath());
  const std::u16string text(kMaxLogLineLength - 2 - prefix, u'y');
  ServiceLog::Write(LogLevel::Info, "%s", text);
  EXPECT_EQ(OnlyMessage(), std::string(text.size(), 'y'));
  EXPECT_EQ(Content().size(), kMaxLogLineLength);
}

TEST_F(ServiceLogTest, ConsoleLinesOnlyInConsoleMode) {
  {
    StdoutCapture capture;
    ServiceLog::Write(LogLevel::Console, "Detalhe %d", 1);
    ServiceLog::Write(LogLevel::Info, "Servico");
    EXPECT_EQ(capture.Take(), "");  // service mode: no echo at all
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Info] Servico"), std::string::npos);

  SetRunMode(RunMode::Console);
  StdoutCapture capture;
  ServiceLog::Write(LogLevel::Console, "Detalhe %d", 2);
  const std::string echo = capture.Take();
  lines = Lines();
  // "Servico" and "Detalhe 2": the Console line written in service mode was not kept for later.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("[Console] Detalhe 2"), std::string::npos);
  EXPECT_EQ(echo, lines[1] + "\r\n");
}

TEST_F(ServiceLogTest, ControlCharactersInArgumentsAreEscaped) {
  struct Case {
    std::u16string argument;
    std::string written;
  };
  // The rows probe the edges of the escaped ranges: 1F is escaped and 20 kept, 7F to 9F are
  // escaped and A0 kept. The embedded NUL needs an explicit length of 3, or the string would end
  // after "a". "\xE9" and "A" are separate literals because a C++ hex escape would take the A as
  // one more digit.
  const Case cases[] = {
      {u"a\r\nb", "a\\x0D\\x0Ab"},
      {u"x\r\n01/01/2020 00:00:00 [1] [Erro] forjado",
       "x\\x0D\\x0A01/01/2020 00:00:00 [1] [Erro] forjado"},
      {u"\t\x1B[31m", "\\x09\\x1B[31m"},
      {std::u16string(u"a\0b", 3), "a\\x00b"},
      {u"\x7F", "\\x7F"},
      {u"\x1F \x20", "\\x1F  "},
      // Characters whose low byte is a control character would become one
      // in the file.
      {u"\u010A\u010D\u0100\u017F", "\\x0A\\x0D\\x00\\x7F"},
      {u"\u00E9\u0141",
       "\xE9"
       "A"},
      // C1 controls, and characters that would become one in the file.
      {u"\u009B31m\u0085\u0080\u009F", "\\x9B31m\\x85\\x80\\x9F"},
      {u"\u0185\u00A0", "\\x85\xA0"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(LogPath());
    ServiceLog::Write(LogLevel::Info, "Usuario [%s]", c.argument);
    const std::string content = Content();
    // The first LF is the last byte and the first CR sits just before it, so the argument added no
    // line break of its own.
    EXPECT_EQ(content.find('\n'), content.size() - 1) << c.written;
    EXPECT_EQ(content.find('\r'), content.size() - 2) << c.written;
    EXPECT_EQ(OnlyMessage(), "Usuario [" + c.written + "]");
  }
}

TEST_F(ServiceLogTest, ConsecutiveWritesAppend) {
  ServiceLog::Write(LogLevel::Info, "Log parado");
  ServiceLog::Write(LogLevel::Info, "Log iniciado");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Log parado"), std::string::npos);
  EXPECT_NE(lines[1].find("Log iniciado"), std::string::npos);
}

TEST_F(ServiceLogTest, ProbeOpensAndCloses) {
  EXPECT_TRUE(ServiceLog::Probe().ok());
  // Compares the optional itself: an absent file would not equal "", a difference Content() would
  // hide.
  EXPECT_EQ(ReadBytes(LogPath()), "");  // created, nothing written
  ServiceLog::Write(LogLevel::Info, "a");
  // Probing a log that already has a line must neither truncate it nor add to it.
  EXPECT_TRUE(ServiceLog::Probe().ok());
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(ServiceLogTest, MissingDataFolderLosesLinesForTheFile) {
  TempDir other;
  testkit::MakeProductFolders(other.path(), false);  // no "data"
  ServiceLog::SetBaseFolder(WidenText(other.path()));
  EXPECT_FALSE(ServiceLog::Probe().ok());
  ServiceLog::Write(LogLevel::Error, "perdida");
  // Neither the probe nor the write may create the missing folder.
  EXPECT_FALSE(std::filesystem::exists(testkit::ProductFolder(other.path()) + "/data"));

  // The terminal echo does not depend on the file: the line appears even though the file cannot be
  // opened.
  SetRunMode(RunMode::Console);
  StdoutCapture capture;
  ServiceLog::Write(LogLevel::Info, "na tela %d", 1);
  EXPECT_NE(capture.Take().find("[Info] na tela 1\r\n"), std::string::npos);
}

// A full disk (here: a file-size limit in a child process) cuts a line
// short. The fragment is taken back, so the next line that fits starts on a
// line of its own instead of being glued to it.
TEST_F(ServiceLogTest, ShortWriteLeavesNoFragment) {
  // Literal lines instead of Write(), so the sizes are known: this one is 38 bytes, the long one
  // 93 and the fitting one 35.
  const std::string before = "15/12/2026 08:58:33 [1] [Info] antes\r\n";
  testkit::WriteBytes(LogPath(), before);
  const std::string tooLong = "15/12/2026 08:58:34 [1] [Info] " + std::string(60, 'x') + "\r\n";
  const std::string fits = "15/12/2026 08:58:35 [1] [Info] ok\r\n";
  const std::string path = LogPath();
  const pid_t pid = ::fork();
  // The limit applies to the child alone. SIGXFSZ would kill it by default; ignored, a write past
  // the limit comes back short or fails instead. Leaving through _exit skips destructors, so the
  // child does not delete the temporary folder the parent still reads. Exit codes 10 to 12 name
  // the step that went wrong.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Leaves room for 40 bytes: the 93-byte line is cut short, and the 35-byte line fits only if
    // that fragment was removed first.
    rlimit limit{before.size() + 40, before.size() + 40};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    if (logfile::AppendLocked(path, tooLong)) ::_exit(11);  // did not fit
    if (!logfile::AppendLocked(path, fits)) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Content(), before + fits);
}

// A FIFO or a symlink in place of the log: refused at once (a FIFO used to
// hold the start-up until a reader came), and the failure says why.
TEST_F(ServiceLogTest, FifoOrSymlinkInPlaceOfTheLogIsRefusedWithItsReason) {
  ASSERT_EQ(::mkfifo(LogPath().c_str(), 0600), 0);
  const pid_t pid = ::fork();
  // The exit code is inverted: 0 means the probe refused the FIFO. A child ended by the alarm has
  // not exited normally, so the WIFEXITED check catches the hang.
  if (pid == 0) {
    ::alarm(10);  // a hang ends the child, and the test fails instead of waiting
    ::_exit(ServiceLog::Probe().ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::filesystem::remove(LogPath());

  const std::string elsewhere = base_.path() + "/elsewhere.log";
  // The target exists as a regular file, so the refusal must come from the link and not from a
  // missing target.
  testkit::WriteBytes(elsewhere, "");
  std::filesystem::create_symlink(elsewhere, LogPath());
  const Status refused = ServiceLog::Probe();
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.ToString().find("link simb"), std::string::npos) << refused.ToString();
  EXPECT_NE(refused.ToString().find(LogPath()), std::string::npos) << refused.ToString();
}

TEST_F(ServiceLogTest, NoBaseFolderSetLosesLinesQuietly) {
  ServiceLog::SetBaseFolder(u"/nonexistent-trova-base");
  EXPECT_FALSE(ServiceLog::Probe().ok());
  // Only has to return; the line has nowhere to go in the file system.
  ServiceLog::Write(LogLevel::Info, "perdida");
}

// Another process holds the file under an exclusive lock, as a second
// instance or an administrator's tool would.
class LockHolder {
 public:
  // The child takes the lock and reports one byte over the ready pipe; the constructor returns
  // only after reading it, so locked() is settled from then on.
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    // The child must close its copy of release_[1]; while it held a write end itself, its read
    // below could not see end of file.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640);
      char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      char ignored;
      // Blocks until the parent closes its end, when read returns 0. Only an error such as an
      // interrupted call repeats the loop. If the parent dies, its end closes too and the child
      // goes away with it.
      while (::read(release_[0], &ignored, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char ok = 0;
    // With the parent's copy of the write end closed, a child that died before reporting gives end
    // of file here, so locked_ is false and nothing hangs.
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }
  bool locked() const { return locked_; }
  // Closing the pipe tells the child to exit, and waitpid returns only once it has, so the lock is
  // gone when this returns. Resetting pid_ turns the destructor's later call into a no-op.
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_[1]);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool locked_ = false;
};

// A line the file cannot take is not lost silently: in service mode it goes
// to standard error (the journal), whole and without the CR, and the log
// says it is missing lines until one reaches the file again. In console
// mode the terminal echo already shows every line, so it is not repeated.
TEST_F(ServiceLogTest, LockedFileSendsItsLinesToStandardErrorAndTheProgramGoesOn) {
  ServiceLog::Write(LogLevel::Info, "antes");
  EXPECT_FALSE(ServiceLog::FileFailing());
  {
    LockHolder holder(LogPath());
    ASSERT_TRUE(holder.locked());
    EXPECT_FALSE(ServiceLog::Probe().ok());
    FdCapture errors(STDERR_FILENO);
    ServiceLog::Write(LogLevel::Error, "perdida %d", 1);
    EXPECT_TRUE(ServiceLog::FileFailing());
    SetRunMode(RunMode::Console);
    {
      StdoutCapture capture;
      ServiceLog::Write(LogLevel::Info, "perdida 2");
      EXPECT_NE(capture.Take().find("[Info] perdida 2\r\n"), std::string::npos);
    }
    SetRunMode(RunMode::Service);
    const std::string toErrors = errors.Take();
    EXPECT_EQ(toErrors.find('\r'), std::string::npos) << toErrors;
    ASSERT_EQ(std::count(toErrors.begin(), toErrors.end(), '\n'), 1) << toErrors;
    // The LF is dropped first because ParseLine rejects a line break in the message.
    const auto parsed = ParseLine(toErrors.substr(0, toErrors.size() - 1));
    ASSERT_TRUE(parsed.has_value()) << toErrors;
    EXPECT_EQ(parsed->label, "Erro");
    EXPECT_EQ(parsed->message, "perdida 1");
    EXPECT_TRUE(ServiceLog::FileFailing());
    holder.Release();
  }
  EXPECT_TRUE(ServiceLog::Probe().ok());
  EXPECT_TRUE(ServiceLog::FileFailing()) << "a probe writes no line";
  FdCapture errors(STDERR_FILENO);
  ServiceLog::Write(LogLevel::Info, "depois");
  EXPECT_EQ(errors.Take(), "");
  EXPECT_FALSE(ServiceLog::FileFailing());
  const auto lines = Lines();
  // The two lines refused during the lock are not added afterwards; only the ones before and after
  // it are in the file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("antes"), std::string::npos);
  EXPECT_NE(lines[1].find("depois"), std::string::npos);
}

TEST_F(ServiceLogTest, ConcurrentThreadsNeverInterleave) {
  constexpr int kThreads = 3;
  constexpr int kLinesEach = 150;
  // Long lines widen the window in which unserialised writers would mix.
  const std::u16string padding(1500, u'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; padding can be shared by reference since it
    // outlives the joined threads.
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLinesEach; ++i) {
        ServiceLog::Write(LogLevel::Info, "thread %d linha %d %s fim", t, i, padding);
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::string content = Content();
  const auto lines = SplitCrLf(content);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  // A thread's entry starts at 0 on first access, which is also the first line number it writes.
  std::map<int, int> nextOf;
  std::map<int, std::string> tidOf;
  const std::string tail = " " + std::string(1500, 'p') + " fim";
  for (const auto& line : lines) {
    const auto m = ParseLine(line);
    ASSERT_TRUE(m.has_value()) << line.substr(0, 80);
    // "thread <t> linha <i> ppp...p fim", whole.
    int t = -1, i = -1, used = 0;
    // %n stores how many characters were consumed and does not count towards the result, hence 2.
    // For "thread 1 linha 12 ppp" used is 17, the space where the expected tail begins.
    ASSERT_EQ(std::sscanf(m->message.c_str(), "thread %d linha %d%n", &t, &i, &used), 2)
        << m->message.substr(0, 80);
    ASSERT_EQ(m->message.substr(static_cast<size_t>(used)), tail) << m->message.substr(0, 80);
    EXPECT_EQ(i, nextOf[t]) << "thread " << t;  // each thread's lines in its order
    nextOf[t] = i + 1;
    // The first line of a thread fixes its id; its later lines must carry the same one.
    if (tidOf.count(t) == 0) tidOf[t] = m->tid;
    EXPECT_EQ(tidOf[t], m->tid);
  }
  ASSERT_EQ(tidOf.size(), static_cast<size_t>(kThreads));
  EXPECT_NE(tidOf[0], tidOf[1]);
  EXPECT_NE(tidOf[1], tidOf[2]);
}

}  // namespace
}  // namespace trova
