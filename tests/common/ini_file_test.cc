/*
 * Checks how INI settings are read and rewritten, first on text in memory through IniText and then
 * on real files through ReadIniValue and WriteIniValue. The file tests share a fixture with a
 * temporary folder and one settings path in it. They put bytes at that path, call the reader or
 * writer, and compare the returned status with what is then on disk, often listing the folder too,
 * so that a left-over temporary file shows. What the writer accepts is tied to what the reader
 * gives back: a value that would come back changed is expected to be refused. Tests that depend on
 * Unix file kinds, modes or owners are left out on Windows, and those that need access to be
 * denied run their body through RunUnprivileged.
 */
#include "common/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "tests/support/files.h"

namespace trova {
namespace {

using namespace testkit;

// The bytes of a literal, embedded zero bytes included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's closing zero, so N - 1 drops just that one; taking the length from the
  // array instead of searching for a zero keeps the inner ones. Bytes("a\0b") has N = 4 and gives
  // 3 bytes.
  return std::string(text, N - 1);
}

// One lookup in a text. An expected nullopt means the key was not found, which is a different
// result from "", a key that is there with nothing after it.
struct ReadCase {
  const char* name;
  std::string content;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

TEST(IniReadTest, Table) {
  // Far longer than the 255 bytes a value may have, so the rows using it show both the cut and
  // that a long line does not hide the keys after it.
  const std::string longValue(10000, 'v');
  const ReadCase cases[] = {
      {"crlf", "[hsm]\r\nhost=1.2.3.4\r\n", "hsm", "host", "1.2.3.4"},
      {"lf only", "[hsm]\nhost=1.2.3.4\nusr=op\n", "hsm", "usr", "op"},
      {"no final line end", "[hsm]\r\nhost=h", "hsm", "host", "h"},
      {"case-blind section and key", "[HSM]\r\nHost=x\r\n", "hsm", "HOST", "x"},
      {"blanks trimmed", "[ hsm ]\r\n  host =  \t 1.2.3.4 \t \r\n", "hsm", "host", "1.2.3.4"},
      {"asked-for names trimmed", "[hsm]\r\nhost=x\r\n", " hsm\t", "\thost ", "x"},
      {"double quotes", "[s]\r\nk=\"a b\"\r\n", "s", "k", "a b"},
      {"single quotes", "[s]\r\nk='a b'\r\n", "s", "k", "a b"},
      {"quotes inside blanks", "[s]\r\nk=  \" a \"  \r\n", "s", "k", " a "},
      {"one pair only", "[s]\r\nk=\"\"x\"\"\r\n", "s", "k", "\"x\""},
      {"unmatched quotes kept", "[s]\r\nk=\"x'\r\n", "s", "k", "\"x'"},
      {"lone quote kept", "[s]\r\nk=\"\r\n", "s", "k", "\""},
      {"inner quotes kept", "[s]\r\nk=a\"b\"\r\n", "s", "k", "a\"b\""},
      {"value after first equals", "[s]\r\nk=a=b\r\n", "s", "k", "a=b"},
      {"empty value", "[s]\r\nk=\r\n", "s", "k", ""},
      {"line without equals", "[s]\r\nk\r\n", "s", "k", ""},
      {"missing section", "[s]\r\nk=v\r\n", "t", "k", std::nullopt},
      {"missing key", "[s]\r\nk=v\r\n", "s", "x", std::nullopt},
      {"key of another section", "[s]\r\nk=v\r\n[t]\r\nx=1\r\n", "t", "k", std::nullopt},
      {"keys before any section", "k=v\r\n[s]\r\n", "s", "k", std::nullopt},
      {"comment line", "[s]\r\n;k=v\r\n", "s", "k", std::nullopt},
      {"duplicated key: first wins", "[s]\r\nk=first\r\nk=second\r\n", "s", "k", "first"},
      {"duplicated section: first wins", "[s]\r\nk=first\r\n[t]\r\n[s]\r\nk=second\r\n", "s", "k",
       "first"},
      {"duplicated section: second is not read", "[s]\r\na=1\r\n[S]\r\nb=2\r\n", "s", "b",
       std::nullopt},
      {"blank lines inside section", "[s]\r\n\r\n   \r\nk=v\r\n", "s", "k", "v"},
      {"NUL ends the value", Bytes("[s]\r\nk=ab\0cd\r\n"), "s", "k", "ab"},
      {"10000-byte line cut to 255", "[s]\r\nk=" + longValue + "\r\n", "s", "k",
       std::string(255, 'v')},
      {"quoted long value cut after unquoting", "[s]\r\nk=\"" + longValue + "\"\r\n", "s", "k",
       std::string(255, 'v')},
      {"10000-byte line before the key", "[s]\r\nz=" + longValue + "\nk=v\n", "s", "k", "v"},
      {"binary bytes around", Bytes("\xFF\xFE\x00\x01\n[s]\nk=\x80\xE9\n\x00\x7F"), "s", "k",
       "\x80\xE9"},
  };
  // The text is parsed straight from memory, so a failure here lies in the parsing and not in file
  // access. Find's optional is compared whole, which keeps "missing" and "empty" apart.
  for (const auto& c : cases) {
    EXPECT_EQ(IniText(c.content).Find(c.section, c.key), c.expected) << c.name;
  }
}

// GoogleTest builds a new fixture object for each test, so no test sees another's files. path_ is
// built from dir_ and must stay declared after it, because members are initialized in declaration
// order. The settings file itself does not exist until a test writes it.
class IniFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "trovasync.ini";

  // The names of everything in the folder, to spot left-over temporary files.
  std::vector<std::string> Entries() const {
    // A directory iterator promises no order, so callers compare this list with a single name or
    // look only at its size.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

// Editors on other systems start a UTF-8 file with a byte-order mark; it
// must not hide the first section, and a write keeps it and changes the key
// in place instead of adding a second section.
TEST_F(IniFileTest, ByteOrderMarkDoesNotHideTheFirstSection) {
  // The hex escape ends at '[' because that is not a hex digit; a letter from a to f there would
  // be swallowed into the last byte.
  WriteBytes(path_, "\xEF\xBB\xBF[hsm]\r\nhost=h\r\n");
  EXPECT_EQ(testkit::IniValue(path_, "hsm", "host"), "h");
  ASSERT_TRUE(WriteIniValue(path_, "hsm", "host", "k").ok());
  std::string content;
  ASSERT_TRUE(ReadWholeFile(path_, &content).ok());
  // Comparing the whole file, and not just the key, is what shows that the mark survived and that
  // no second [hsm] was added.
  EXPECT_EQ(content, "\xEF\xBB\xBF[hsm]\r\nhost=k\r\n");
}

// The reason a read failed, "" when it did not; the value is empty either way.
std::string ReadFailure(const std::string& path) {
  // Starts non-empty so that the check below proves the read itself cleared it, on failure as well
  // as on success for a missing value.
  std::string value = "x";
  const Status read = ReadIniValue(path, "hsm", "host", &value);
  EXPECT_EQ(value, "");
  return read.ok() ? "" : read.Reason();
}

#ifndef _WIN32  // Unix file kinds, modes and owners
// A settings file that is a FIFO or far too large is refused at once, with
// its cause (a FIFO used to hold the reader until some writer opened it).
TEST_F(IniFileTest, FifoOrHugeFileIsRefusedAtOnce) {
  // Nothing ever opens the other end, so a reader that waited for a writer would hang the test
  // here.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(ReadFailure(path_), "não é um arquivo comum");
  EXPECT_FALSE(WriteIniValue(path_, "hsm", "host", "x").ok());  // never replaced either
  std::filesystem::remove(path_);
  // The key sits at the front and is well formed, so size is the only reason to refuse: the text
  // around the filler adds 18 bytes to kMaxConfigFileBytes.
  WriteBytes(path_, "[hsm]\r\nhost=h\r\n;" + std::string(kMaxConfigFileBytes, 'x') + "\r\n");
  EXPECT_EQ(ReadFailure(path_), "arquivo grande demais");
}
#endif

// A missing file is a failure of its own (ENOENT), not an empty value: the
// callers tell "not configured yet" from "cannot read".
TEST_F(IniFileTest, MissingFileFailsWithItsCause) {
  std::string value = "x";
  const Status read = ReadIniValue(path_, "hsm", "host", &value);
  EXPECT_EQ(read.errorNumber(), ENOENT);
  EXPECT_EQ(value, "");
  std::string content = "x";
  EXPECT_FALSE(ReadWholeFile(path_, &content).ok());
}

// A folder at the settings path must fail both ways and stay a folder. The single entry at the end
// shows that the failed write left no temporary file beside it.
TEST_F(IniFileTest, FolderInPlaceOfTheFile) {
  std::filesystem::create_directory(path_);
  EXPECT_NE(ReadFailure(path_), "");
  EXPECT_FALSE(WriteIniValue(path_, "hsm", "host", "x").ok());
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  EXPECT_EQ(Entries().size(), 1u);
}

#ifndef _WIN32  // Unix file kinds, modes and owners
// The body runs without privileges because root may read a file whatever its mode. It reports by
// text: "" for success, otherwise what went wrong, with kCannotRunUnprivileged turning the test
// into a skip.
TEST_F(IniFileTest, UnreadableFileFailsWithItsCauseAndIsNeverReplaced) {
  WriteBytes(path_, "[hsm]\r\nhost=h\r\n", 0000);
  const std::string problem = testkit::RunUnprivileged(dir_.path(), [&]() -> std::string {
    std::string value;
    if (ReadIniValue(path_, "hsm", "host", &value).errorNumber() != EACCES) {
      return "an unreadable file did not fail with EACCES";
    }
    if (value != "") return "an unreadable file gave a value";
    // On Unix, renaming over a file needs rights on the folder, not on the file, so mode 0000
    // alone would not prevent a replacement. The writer has to give up because it cannot read the
    // other keys it must keep.
    if (WriteIniValue(path_, "hsm", "usr", "u").ok()) return "an unreadable file was replaced";
    return "";
  });
  if (problem == testkit::kCannotRunUnprivileged) GTEST_SKIP() << problem;
  EXPECT_EQ(problem, "");
  ::chmod(path_.c_str(), 0600);
  EXPECT_EQ(ReadBytes(path_), "[hsm]\r\nhost=h\r\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"trovasync.ini"});
}
#endif

TEST_F(IniFileTest, BinaryGarbageIsReadWithoutHarm) {
  // A fixed seed gives the same garbage on each run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    // Sizes run from 1 to 70000 bytes; the file is never empty.
    std::string garbage(1 + rng() % 70000, '\0');
    for (char& c : garbage) c = static_cast<char>(rng());
    WriteBytes(path_, garbage);
    // What is found in garbage is not fixed, so only the limits are checked: no longer than the
    // maximum, and no line end or zero byte inside.
    for (const char* section : {"hsm", "", "\xFF"}) {
      std::string v = testkit::IniValue(path_, section, "host");
      EXPECT_LE(v.size(), kMaxIniValueLength);
      // The length 3 is given explicitly; without it the string would stop at its zero byte and
      // that byte would not be searched for.
      EXPECT_EQ(v.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
    }
    // A write into garbage keeps every byte of it and adds the section at the end.
    ASSERT_TRUE(WriteIniValue(path_, "trova", "k", "v").ok());
    std::string after = *ReadBytes(path_);
    ASSERT_GE(after.size(), garbage.size());
    EXPECT_EQ(after.compare(0, garbage.size(), garbage), 0);
    EXPECT_EQ(testkit::IniValue(path_, "trova", "k"), "v");
  }
}

// One write. The field after holds the exact bytes expected of the whole file, so a change to an
// unrelated line fails the case too.
struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  const char* section;
  const char* key;
  std::string value;
  std::string after;
};

TEST_F(IniFileTest, WriteTable) {
  const std::string big(kMaxIniValueLength, 'g');
  // Only the line of the key is rewritten: "  Host = old " becomes "Host=v", keeping the stored
  // name but losing the blanks around it. A new key goes after the last key of its section and
  // before the blank line that follows, so group lands right under host=h. A last line without its
  // full line end is completed first: "host=h" and "host=h\r" both become "host=h\r\n" before
  // anything is added.
  const WriteCase cases[] = {
      {"creates the file", std::nullopt, "hsm", "host", "1.2.3.4", "[hsm]\r\nhost=1.2.3.4\r\n"},
      {"empty file", "", "hsm", "host", "h", "[hsm]\r\nhost=h\r\n"},
      {"replaces in place, other bytes kept",
       "; top\r\n[activedirectory]\r\nhost=old\r\nusr=u\r\n\r\n[hsm]\r\nhost=h\r\n",
       "activedirectory", "host", "new",
       "; top\r\n[activedirectory]\r\nhost=new\r\nusr=u\r\n\r\n[hsm]\r\nhost=h\r\n"},
      {"keeps the stored spelling of names", "[HSM]\r\n  Host = old \r\nusr=u\r\n", "hsm", "host",
       "v", "[HSM]\r\nHost=v\r\nusr=u\r\n"},
      {"adds the key at the end of its section",
       "[activedirectory]\r\nhost=h\r\n\r\n[hsm]\r\nusr=o\r\n", "activedirectory", "group", "CN=G",
       "[activedirectory]\r\nhost=h\r\ngroup=CN=G\r\n\r\n[hsm]\r\nusr=o\r\n"},
      {"adds the section at the end", "[hsm]\r\nhost=h\r\n", "activedirectory", "usr", "u",
       "[hsm]\r\nhost=h\r\n[activedirectory]\r\nusr=u\r\n"},
      {"no final line end, new key", "[hsm]\r\nhost=h", "hsm", "usr", "u",
       "[hsm]\r\nhost=h\r\nusr=u\r\n"},
      {"no final line end, new section", "[hsm]\r\nhost=h", "s", "k", "v",
       "[hsm]\r\nhost=h\r\n[s]\r\nk=v\r\n"},
      {"file ending in a bare CR, new key", "[hsm]\r\nhost=h\r", "hsm", "usr", "u",
       "[hsm]\r\nhost=h\r\nusr=u\r\n"},
      {"file ending in a bare CR, new section", "[hsm]\r\nhost=h\r", "s", "k", "v",
       "[hsm]\r\nhost=h\r\n[s]\r\nk=v\r\n"},
      {"lf-only lines kept", "[hsm]\nhost=h\nusr=u\n", "hsm", "host", "x",
       "[hsm]\nhost=x\nusr=u\n"},
      {"first duplicate replaced", "[hsm]\r\nhost=a\r\nhost=b\r\n[hsm]\r\nhost=c\r\n", "hsm",
       "host", "z", "[hsm]\r\nhost=z\r\nhost=b\r\n[hsm]\r\nhost=c\r\n"},
      {"empty value", "[hsm]\r\nhost=h\r\n", "hsm", "host", "", "[hsm]\r\nhost=\r\n"},
      {"garbage around kept", Bytes("\xFF\x00\xFE\r\n[hsm]\r\nhost=a\r\n\x01\x02"), "hsm", "host",
       "b", Bytes("\xFF\x00\xFE\r\n[hsm]\r\nhost=b\r\n\x01\x02")},
      {"longest value stored whole", "", "s", "k", big, "[s]\r\nk=" + big + "\r\n"},
      {"names with blanks find the stored ones", "[hsm]\r\nhost=old\r\n", " hsm ", "\thost", "n",
       "[hsm]\r\nhost=n\r\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, which the nullopt case relies on. Removing a path that does
    // not exist is not an error, so the first round passes as well.
    std::filesystem::remove(path_);
    if (c.before) WriteBytes(path_, *c.before);
    ASSERT_TRUE(WriteIniValue(path_, c.section, c.key, c.value).ok()) << c.name;
    EXPECT_EQ(ReadBytes(path_), c.after) << c.name;
    // Reads back with the same names as the write, blanks included. The longest row is exactly
    // kMaxIniValueLength, so substr leaves it whole.
    EXPECT_EQ(testkit::IniValue(path_, c.section, c.key), c.value.substr(0, kMaxIniValueLength))
        << c.name;
    EXPECT_EQ(Entries(), std::vector<std::string>{"trovasync.ini"}) << c.name;
  }
}

TEST_F(IniFileTest, WritesThatWouldBreakTheFileAreRefused) {
  const std::string before = "[hsm]\r\nhost=h\r\n";
  struct Case {
    std::string section, key, value;
  };
  // The first rows would damage the structure. A line end in a value starts a line of its own, so
  // "a\r\n[x]" would open a section; "ho=st" with "v" would be read as key "ho" with value "st=v";
  // ";host" would turn into a comment line.
  const Case cases[] = {
      {"hsm", "host", "a\r\n[x]"},
      {"hsm", "host", "a\nb"},
      {"hsm", "host", "a\rb"},
      {"hsm", "host", std::string("a\0b", 3)},
      {"hsm", "ho=st", "v"},
      {"hsm", "[host", "v"},
      {"hsm", "host]", "v"},
      {"hsm", "", "v"},
      {"hsm", "  ", "v"},
      {"h]sm", "host", "v"},
      {"", "host", "v"},
      {"hsm\r\n", "host", "v"},
      {"hsm", "ho\nst", "v"},
      {"hsm", ";host", "v"},
      {"hsm", " ;host", "v"},
      // The reader would give back another value: cut, trimmed or unquoted.
      {"activedirectory", "group", std::string(kMaxIniValueLength + 1, 'g')},
      {"activedirectory", "group", std::string(120 * 1024, 'g')},
      {"hsm", "usr", " operador"},
      {"hsm", "usr", "operador\t"},
      {"hsm", "host", "\"10.0.0.5\""},
      {"hsm", "host", "''"},
  };
  // Written once, before the loop, so each refusal has to leave the same file byte for byte for
  // the next case.
  WriteBytes(path_, before);
  for (const auto& c : cases) {
    EXPECT_FALSE(WriteIniValue(path_, c.section, c.key, c.value).ok())
        << "[" << c.section << "] " << c.key << "=" << c.value;
    EXPECT_EQ(ReadBytes(path_), before);
  }
  // The refusal of a long value says the limit.
  const std::string reason =
      WriteIniValue(path_, "activedirectory", "group", std::string(291, 'g')).ToString();
  // The message must carry both numbers, the length that was given and the limit of 255.
  EXPECT_NE(reason.find("291 bytes"), std::string::npos) << reason;
  EXPECT_NE(reason.find("255"), std::string::npos) << reason;
  EXPECT_EQ(Entries(), std::vector<std::string>{"trovasync.ini"});
}

// The flag file of a one-time allowance: only a regular file of our own
// counts, and taking it removes it; a symlink is refused and left in place.
TEST_F(IniFileTest, OwnFlagFileIsTakenOnceAndOnlyWhenItIsOurs) {
  const std::string flag = dir_.path() + "/allow";
  // Set to the opposite of the expected answer, so the check shows that the call filled it in. A
  // missing flag is not a failure: the status is ok and only existed tells.
  bool existed = true;
  ASSERT_TRUE(RemoveOwnFlagFile(flag, &existed).ok());
  EXPECT_FALSE(existed);

  ASSERT_TRUE(ReplaceFileAtomically(flag, "", FileAccess::kPrivate).ok());
  ASSERT_TRUE(RemoveOwnFlagFile(flag, &existed).ok());
  EXPECT_TRUE(existed);
  EXPECT_FALSE(std::filesystem::exists(flag));

#ifndef _WIN32  // a Unix symlink in the flag's place
  const std::string target = dir_.path() + "/elsewhere";
  ASSERT_TRUE(ReplaceFileAtomically(target, "", FileAccess::kPrivate).ok());
  std::filesystem::create_symlink(target, flag);
  // existed is still true from the call before, so the false below has to come from this one. The
  // target is a real file, which shows that the link is refused for being a link and not for
  // leading nowhere, and that it is not followed to remove the target.
  Status refused = RemoveOwnFlagFile(flag, &existed);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(existed);
  EXPECT_TRUE(std::filesystem::is_symlink(flag));
  EXPECT_TRUE(std::filesystem::exists(target));
#endif
}

TEST_F(IniFileTest, MissingFolderFailsAndCreatesNothing) {
  // The parent folder is what is missing here, and the writer must not create it to make the write
  // succeed.
  const std::string inMissing = dir_ / "missing/trovasync.ini";
  Status written = WriteIniValue(inMissing, "hsm", "host", "h");
  EXPECT_FALSE(written.ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  // The cause travels with the failure, so a tool can say why.
  EXPECT_EQ(written.errorNumber(), ENOENT);
  EXPECT_NE(written.ToString().find(dir_.path() + "/missing"), std::string::npos)
      << written.ToString();
  EXPECT_FALSE(written.Reason().empty());
}

TEST_F(IniFileTest, RefusedValueSaysSoWithoutAnErrno) {
  // Stored as it is, this value would add a second host line to the section. The refusal is
  // decided from the text and not by a system call, so the error number stays 0 while the reason
  // is still given.
  Status written = WriteIniValue(path_, "hsm", "usr", "a\r\nhost=evil");
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(written.errorNumber(), 0);
  EXPECT_FALSE(written.Reason().empty());
}

#ifndef _WIN32  // Unix file kinds, modes and owners
TEST_F(IniFileTest, NewFileIsPrivateExistingFileKeepsItsMode) {
  // With the mask at 0 nothing is taken away from the mode the writer asks for, so 0600 below is
  // its own choice.
  const mode_t old = ::umask(0);  // the mode must not depend on the caller's umask
  ASSERT_TRUE(WriteIniValue(path_, "hsm", "host", "h").ok());
  ::umask(old);
  EXPECT_EQ(ModeOf(path_), 0600u);

  // 0400 gives even the owner no right to write, yet the update must succeed and leave the mode as
  // it was.
  for (unsigned mode : {0640u, 0644u, 0400u, 0660u}) {
    ::chmod(path_.c_str(), mode);
    // The value differs in each round, so reading it back proves that this write arrived: mode
    // 0640 is 416 in decimal and gives "u416".
    ASSERT_TRUE(WriteIniValue(path_, "hsm", "usr", "u" + std::to_string(mode)).ok());
    EXPECT_EQ(ModeOf(path_), mode);
    EXPECT_EQ(testkit::IniValue(path_, "hsm", "usr"), "u" + std::to_string(mode));
  }
}
#endif

#ifndef _WIN32  // Unix file kinds, modes and owners
// A file whose mode and owner are part of its trust is written with them,
// whatever the file it replaces had.
TEST_F(IniFileTest, WrittenFileTakesTheGivenModeAndOwner) {
  const mode_t old = ::umask(0);
  ASSERT_TRUE(WriteFileAtomically(path_, "um", FileAccess::kReadableByAll).ok());
  ::umask(old);
  EXPECT_EQ(ModeOf(path_), 0644u);
  ::chmod(path_.c_str(), 0666);
  // Only root may give a file to another user. Run by anyone else, the file already belongs to the
  // caller and the second write tests just the mode, which must go from 0666 back to 0644.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(WriteFileAtomically(path_, "dois", FileAccess::kReadableByAll).ok());
  EXPECT_EQ(ModeOf(path_), 0644u);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(ReadBytes(path_), "dois");
}
#endif

#ifndef _WIN32  // Unix file kinds, modes and owners
// Mode 0500 lets the folder be listed and entered but no name in it be added or replaced. Reading
// must therefore still work while the write fails, and the old content must remain.
TEST_F(IniFileTest, WriteFailsInReadOnlyFolder) {
  WriteBytes(path_, "[hsm]\r\nhost=h\r\n");
  ::chmod(dir_.path().c_str(), 0500);
  const std::string problem = testkit::RunUnprivileged(dir_.path(), [&]() -> std::string {
    if (testkit::IniValue(path_, "hsm", "host") != "h") return "the file could not be read";
    if (WriteIniValue(path_, "hsm", "host", "x").ok())
      return "a write into a read-only folder succeeded";
    return "";
  });
  if (problem == testkit::kCannotRunUnprivileged) GTEST_SKIP() << problem;
  EXPECT_EQ(problem, "");
  ::chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(ReadBytes(path_), "[hsm]\r\nhost=h\r\n");
}
#endif

}  // namespace
}  // namespace trova
