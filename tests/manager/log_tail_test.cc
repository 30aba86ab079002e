// The log window's tail reader against real files: what the first read
// shows of small, large and odd files, and what later reads give as the file
// is appended to, cut, replaced or removed.

#include "manager/core/log_tail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/files.h"

namespace trova {
namespace {

using testkit::TempDir;
using testkit::WriteBytes;

void Append(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// Lines "linha 000" .. as the service ends them (CR LF), or as shown (LF).
std::string Lines(int from, int to, const char* end = "\r\n") {
  std::string out;
  char line[32];
  for (int i = from; i < to; ++i) {
    std::snprintf(line, sizeof line, "linha %03d%s", i, end);
    out += line;
  }
  return out;
}
std::string Shown(int from, int to) {
  return Lines(from, to, "\n");
}

// One read and what it must give.
struct Step {
  std::function<void(const std::string& path)> change;  // done to the file first
  LogTailState state = LogTailState::kShown;
  bool replace = false;
  std::string text;
  bool fromFileStart = true;  // checked with `replace` only
};

struct Case {
  const char* name;
  LogTailLimits limits;
  std::vector<Step> steps;
};

LogTailLimits Small(uint64_t window, size_t lineBytes = 4096, size_t maxLines = 50000) {
  return LogTailLimits{window, lineBytes, maxLines};
}

const auto kNothing = [](const std::string&) {};
std::function<void(const std::string&)> Write(std::string bytes) {
  return [bytes](const std::string& path) { WriteBytes(path, bytes); };
}
std::function<void(const std::string&)> Add(std::string bytes) {
  return [bytes](const std::string& path) { Append(path, bytes); };
}

// "linha 000\r\n" is 11 bytes: 20 lines are 220 bytes, and a window of 100
// begins 120 bytes in, 10 bytes into line 10 (just before its LF): the tail
// is lines 11-19. A window of 110 begins right after line 9's LF.
const Case kCases[] = {
    {"small file, then nothing new, then an appended line",
     Small(4096),
     {{Write(Lines(0, 3)), LogTailState::kShown, true, Shown(0, 3), true},
      {kNothing, LogTailState::kShown, false, "", true},
      {Add(Lines(3, 4)), LogTailState::kShown, false, Shown(3, 4), true}}},
    {"larger than the window: starts at the first whole line",
     Small(100),
     {{Write(Lines(0, 20)), LogTailState::kShown, true, Shown(11, 20), false},
      {Add(Lines(20, 22)), LogTailState::kShown, false, Shown(20, 22), true}}},
    {"window beginning exactly at a line start keeps that line",
     Small(110),
     {{Write(Lines(0, 20)), LogTailState::kShown, true, Shown(10, 20), false}}},
    {"more appended than the window holds: the tail replaces the screen",
     Small(100),
     {{Write(Lines(0, 2)), LogTailState::kShown, true, Shown(0, 2), true},
      {Add(Lines(2, 20)), LogTailState::kShown, true, Shown(11, 20), false}}},
    {"partial last line kept until its newline, a CR LF split between reads",
     Small(4096),
     {{Write("a\r\nb"), LogTailState::kShown, true, "a\n", true},
      {Add("c\r"), LogTailState::kShown, false, "", true},
      {Add("\nd\r\n"), LogTailState::kShown, false, "bc\nd\n", true}}},
    {"cut to nothing and written again: read from the start",
     Small(4096),
     {{Write(Lines(0, 5)), LogTailState::kShown, true, Shown(0, 5), true},
      {[](const std::string& p) { std::filesystem::resize_file(p, 0); }, LogTailState::kShown, true,
       "", true},
      {Add(Lines(7, 8)), LogTailState::kShown, false, Shown(7, 8), true}}},
    {"cut shorter mid-line, same file: the partial line is forgotten",
     Small(4096),
     {{Write(Lines(0, 5) + "meia"), LogTailState::kShown, true, Shown(0, 5), true},
      {[](const std::string& p) { std::filesystem::resize_file(p, 22); }, LogTailState::kShown,
       true, Shown(0, 2), true}}},
    {"rotated: a new file under the name, larger than what was read",
     Small(4096),
     {{Write(Lines(0, 2)), LogTailState::kShown, true, Shown(0, 2), true},
      {[](const std::string& p) {
         std::filesystem::rename(p, p + ".1");
         WriteBytes(p, Lines(50, 55));
       },
       LogTailState::kShown, true, Shown(50, 55), true}}},
    {"empty file, then its first line",
     Small(4096),
     {{Write(""), LogTailState::kShown, true, "", true},
      {Add("primeira\r\n"), LogTailState::kShown, false, "primeira\n", true}}},
    {"missing file: said once, then read from its start when it appears",
     Small(4096),
     {{kNothing, LogTailState::kMissing, true, "O arquivo de LOG ainda não existe: @\n", true},
      {kNothing, LogTailState::kMissing, false, "", true},
      {Write(Lines(0, 2)), LogTailState::kShown, true, Shown(0, 2), true},
      {[](const std::string& p) { std::filesystem::remove(p); }, LogTailState::kMissing, true,
       "O arquivo de LOG ainda não existe: @\n", true}}},
#ifndef _WIN32  // no FIFOs in the file system
    {"a FIFO under the name is refused without waiting for a writer",
     Small(4096),
     {{[](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       LogTailState::kUnreadable, true,
       "O arquivo de LOG não pode ser lido: @ (não é um arquivo comum)\n", true}}},
#endif
    {"a folder under the name is not a log",
     Small(4096),
     {{[](const std::string& p) { std::filesystem::create_directory(p); },
       LogTailState::kUnreadable, true,
       "O arquivo de LOG não pode ser lido: @ (não é um arquivo comum)\n", true}}},
    {"bytes that are not UTF-8 and control characters: Latin-1, escaped",
     Small(4096),
     {{Write(std::string("\xC3\x28 Produ\xE7\xE3o \x1B[2J\x9B\x00\tfim\r\r\n", 25)),
       LogTailState::kShown, true,
       "\xC3\x83( Produ\xC3\xA7\xC3\xA3o \\x1B[2J\\x9B\\x00\\x09fim\\x0D\n", true}}},
    {"a line longer than the cap is cut with a marker, even when still partial",
     Small(4096, 10),
     {{Write("0123456789abcde"), LogTailState::kShown, true, "", true},
      {Add("fghij\r\ncurta\r\n"), LogTailState::kShown, false,
       "0123456789 [… linha cortada na tela: mais 10 caracteres no arquivo]\ncurta\n", true}}},
    {"more lines than the window keeps: the newest, and appends beyond it replace",
     Small(4096, 4096, 3),
     {{Write(Lines(0, 10)), LogTailState::kShown, true, Shown(7, 10), false},
      {Add(Lines(10, 12)), LogTailState::kShown, false, Shown(10, 12), true},
      {Add(Lines(12, 16)), LogTailState::kShown, true, Shown(13, 16), false}}},
};

TEST(LogTailTest, CasesOfFilesAndChanges) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "trovasync.log";
    LogTail tail(path, c.limits);
    int number = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("read " + std::to_string(++number));
      step.change(path);
      const LogTailUpdate u = tail.Read();
      std::string want = step.text;
      if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
      EXPECT_EQ(u.state, step.state);
      EXPECT_EQ(u.replace, step.replace);
      EXPECT_EQ(u.text, want);
      EXPECT_EQ(u.lines, static_cast<size_t>(std::count(want.begin(), want.end(), '\n')));
      if (step.replace) {
        EXPECT_EQ(u.fromFileStart, step.fromFileStart);
      }
      // Whatever the file held, the text is valid UTF-8.
      EXPECT_EQ(EncodeUtf8(DecodeUtf8(u.text)), u.text);
    }
  }
}

TEST(LogTailTest, StartOverReadsTheTailAgain) {
  TempDir dir;
  const std::string path = dir / "trovasync.log";
  WriteBytes(path, Lines(0, 20));
  LogTail tail(path, Small(100));
  EXPECT_EQ(tail.Read().text, Shown(11, 20));
  EXPECT_EQ(tail.Read().text, "");
  tail.StartOver();
  const LogTailUpdate again = tail.Read();
  EXPECT_TRUE(again.replace);
  EXPECT_EQ(again.text, Shown(11, 20));
  EXPECT_EQ(again.fileBytes, 220u);
}

// A 50 MB line, as a broken writer or a corrupted file may leave: with the
// real limits the read takes only the window and shows what follows it; the
// same line arriving piece by piece (each piece smaller than the window) is
// shown once complete, cut to the cap.
TEST(LogTailTest, AFiftyMegabyteLine) {
  TempDir dir;
  const std::string path = dir / "trovasync.log";
  const std::string huge(50u << 20, 'x');
  WriteBytes(path, "antes\r\n" + huge + "\r\ndepois 1\r\ndepois 2\r\n");
  LogTail tail(path);
  LogTailUpdate u = tail.Read();
  EXPECT_TRUE(u.replace);
  EXPECT_FALSE(u.fromFileStart);
  EXPECT_EQ(u.text, "depois 1\ndepois 2\n");

  // Only the line, which began long before the window: nothing of it shows,
  // and the next line does.
  WriteBytes(path, huge + "\r\n");
  tail.StartOver();
  u = tail.Read();
  EXPECT_TRUE(u.replace);
  EXPECT_FALSE(u.fromFileStart);
  EXPECT_EQ(u.text, "");
  Append(path, "nova\r\n");
  EXPECT_EQ(tail.Read().text, "nova\n");

  const size_t piece = 2u << 20;
  for (size_t done = 0; done < huge.size(); done += piece) {
    Append(path, huge.substr(done, piece));
    u = tail.Read();
    EXPECT_FALSE(u.replace);
    EXPECT_EQ(u.text, "");
  }
  Append(path, "\r\n");
  u = tail.Read();
  EXPECT_FALSE(u.replace);
  EXPECT_EQ(u.text, std::string(kLogTailLineBytes, 'x') +
                        " [… linha cortada na tela: mais 52.424.704 caracteres no arquivo]\n");
}

TEST(LogTailTest, SizesAndTheNotice) {
  const struct {
    uint64_t bytes;
    const char* text;
  } kSizes[] = {
      {0, "0 bytes"},         {1, "1 byte"},
      {971, "971 bytes"},     {1023, "1,0 KB"},
      {1024, "1,0 KB"},       {1536, "1,5 KB"},
      {4u << 20, "4,0 MB"},   {200000000, "190,7 MB"},
      {1ull << 30, "1,0 GB"}, {(1ull << 30) - 1, "1,0 GB"},
      {5ull << 40, "5,0 TB"}, {1500ull << 40, "1.500,0 TB"},
  };
  for (const auto& s : kSizes) EXPECT_EQ(FormatLogSize(s.bytes), s.text) << s.bytes;

  // The path is bytes, one per character: shown decoded.
  EXPECT_EQ(LogTailNotice("/opt/Orvane Networks/Produ\xE7\xE3o/trovasync.log", 1ull << 30),
            "Mostrando só o final do LOG: no máximo os últimos 4,0 MB (até 50.000 linhas) de "
            "1,0 GB. As linhas anteriores continuam no arquivo "
            "/opt/Orvane Networks/Produção/trovasync.log.");
}

}  // namespace
}  // namespace trova
