// The platform part of the log, as each platform builds it: the bytes reach
// the file as they are, what is not a plain file is refused, a second
// writer holding the lock turns a line away without waiting, and a reader
// that keeps the file open (the manager's log window) does not. Written
// against the standard library and one small lock holder per platform, so
// that the same cases run on Linux and on Windows.
#include "service/log/log_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "tests/support/files.h"

namespace trova {
namespace {

namespace fs = std::filesystem;
using testkit::ReadBytes;

// Another writer holding the whole file under an exclusive lock, on a
// handle of its own (as a second instance or an administrator's tool).
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& path) {
#ifdef _WIN32
    const std::wstring wide(path.begin(), path.end());  // the test paths are ASCII
    file_ = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED whole{};
    locked_ = file_ != INVALID_HANDLE_VALUE &&
              LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
#else
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
#endif
  }
  ~OtherWriter() {
#ifdef _WIN32
    if (file_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED whole{};
      if (locked_) UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
      CloseHandle(file_);
    }
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;
  bool locked() const {
    return locked_;
  }

 private:
#ifdef _WIN32
  HANDLE file_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool locked_ = false;
};

class LogFileTest : public ::testing::Test {
 protected:
  std::string LogPath() const { return dir_ / "trovasync.log"; }

  testkit::TempDir dir_;
};

// CR LF and Latin-1 bytes pass as they are (no text-mode translation, no
// conversion), each line after the last, in a file created when missing.
TEST_F(LogFileTest, AppendsTheBytesAsTheyAre) {
  const std::string first = "01/02/2026 03:04:05 [1a] [Info] Jos\xE9\r\n";
  const std::string second = "01/02/2026 03:04:06 [1a] [Info] \x01\n\r\xFF\r\n";
  ASSERT_TRUE(logfile::Probe(LogPath()).ok());
  EXPECT_EQ(ReadBytes(LogPath()), "") << "the probe creates the file and writes nothing";
  ASSERT_TRUE(logfile::AppendLocked(LogPath(), first));
  ASSERT_TRUE(logfile::AppendLocked(LogPath(), second));
  EXPECT_EQ(ReadBytes(LogPath()), first + second);
}

// A folder or a device in place of the log takes no line, and the failure
// says why; a folder is left as it was.
TEST_F(LogFileTest, RefusesWhatIsNotAPlainFile) {
  const std::string folder = LogPath();
  fs::create_directory(folder);
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/null";
#endif
  struct Case {
    const char* name;
    std::string path;
    int errorNumber;     // the errno the failure carries, or 0
    const char* reason;  // else the refusal's own reason
  };
  const Case cases[] = {
      {"folder", folder, EISDIR, ""},
      {"device", device, 0, "não é um arquivo comum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(logfile::AppendLocked(c.path, "linha\r\n"));
    const Status probe = logfile::Probe(c.path);
    EXPECT_FALSE(probe.ok());
    EXPECT_EQ(probe.errorNumber(), c.errorNumber) << probe.ToString();
    if (c.errorNumber == 0) {
      EXPECT_EQ(probe.Reason(), c.reason);
    }
    EXPECT_NE(probe.ToString().find(c.path), std::string::npos) << probe.ToString();
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

// While another writer holds the lock, the line is turned away at once
// (the writer would otherwise hold the service's log lock and every thread
// that logs); once it lets go, lines are appended again.
TEST_F(LogFileTest, AnotherWriterHoldingTheLockTurnsTheLineAwayAtOnce) {
  ASSERT_TRUE(logfile::AppendLocked(LogPath(), "antes\r\n"));
  // A writer that waited would never come back while the lock is held: the
  // test fails after a generous limit instead of hanging, and the append
  // outlives the holder, so a waiting one ends when the holder lets go.
  std::future<bool> append;
  {
    OtherWriter other(LogPath());
    ASSERT_TRUE(other.locked());
    append = std::async(std::launch::async,
                        [this] { return logfile::AppendLocked(LogPath(), "perdida\r\n"); });
    ASSERT_EQ(append.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(append.get());
    const Status probe = logfile::Probe(LogPath());
    EXPECT_FALSE(probe.ok());
    EXPECT_NE(probe.errorNumber(), 0) << probe.ToString();
  }
  ASSERT_TRUE(logfile::AppendLocked(LogPath(), "depois\r\n"));
  EXPECT_EQ(ReadBytes(LogPath()), "antes\r\ndepois\r\n");
}

// The manager's log window keeps the file open and reads what is appended.
TEST_F(LogFileTest, AReaderKeepingTheFileOpenDoesNotStopTheLines) {
  ASSERT_TRUE(logfile::AppendLocked(LogPath(), "um\r\n"));
  std::ifstream reader(LogPath(), std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  std::string seen(std::istreambuf_iterator<char>(reader), {});
  EXPECT_EQ(seen, "um\r\n");
  ASSERT_TRUE(logfile::AppendLocked(LogPath(), "dois\r\n"));
  // Appended bytes are read by their offset, as the window does.
  reader.clear();
  reader.seekg(static_cast<std::streamoff>(seen.size()));
  seen.assign(std::istreambuf_iterator<char>(reader), {});
  EXPECT_EQ(seen, "dois\r\n");
  EXPECT_EQ(ReadBytes(LogPath()), "um\r\ndois\r\n");
}

}  // namespace
}  // namespace trova
