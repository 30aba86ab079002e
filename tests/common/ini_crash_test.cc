// A writer killed at any moment leaves the settings file either as it was or
// as it was meant to become, never a mix; left-over temporary files never
// stand in for the real one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "common/ini_file.h"
#include "tests/support/files.h"

namespace trova {
namespace {

using namespace testkit;

// A large file (an administrator's notes after the keys), so that each
// write lasts long enough to be caught in the middle; the writer keeps the
// notes' bytes as they are.
std::string FileWith(const std::string& hsmHost) {
  std::string notes = "[notas]\r\n";
  for (int i = 0; i < 8000; ++i)
    notes += "; " + std::string(98, static_cast<char>('a' + i % 26)) + "\r\n";
  return "[activedirectory]\r\nhost=10.0.0.1\r\nusr=admin\r\n\r\n[hsm]\r\nhost=" + hsmHost +
         "\r\nusr=operador\r\n" + notes;
}

bool HasTemporaryFile(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().filename().string().rfind("trovasync.ini.", 0) == 0) return true;
  }
  return false;
}

[[noreturn]] void WriteForever(const std::string& path, const std::string& a, const std::string& b,
                               int startedFd) {
  char one = 1;
  if (::write(startedFd, &one, 1) != 1) ::_exit(3);
  for (unsigned long n = 0;; ++n) {
    if (!WriteIniValue(path, "hsm", "host", n % 2 == 0 ? b : a).ok()) ::_exit(1);
  }
}

TEST(IniCrashTest, KillNineDuringWritesLeavesOldOrNewFile) {
  TempDir dir;
  const std::string path = dir / "trovasync.ini";
  // The longest values the file keeps whole.
  const std::string a(kMaxIniValueLength, 'a');
  const std::string b(kMaxIniValueLength, 'b');
  const std::string withA = FileWith(a);
  const std::string withB = FileWith(b);
  WriteBytes(path, withA, 0640);

  // How long one write takes here (sanitizers and disks differ a lot), so
  // that random kill moments spread over whole write cycles.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteIniValue(path, "hsm", "host", i % 2 ? a : b).ok());
  const auto cycleUs = std::max<long long>(
      1000,
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
              .count() /
          3);
  ASSERT_TRUE(WriteIniValue(path, "hsm", "host", a).ok());

  std::mt19937 rng(20240501);
  constexpr int kRounds = 40;
  int caughtMidWrite = 0;
  for (int round = 1; round <= kRounds; ++round) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(started[0]);
      WriteForever(path, a, b, started[1]);
    }
    ::close(started[1]);
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    if (round % 2 == 0) {
      // At a random moment of the write cycle.
      ::usleep(static_cast<useconds_t>(rng() % (2 * cycleUs)));
    } else {
      // As soon as the writer's temporary file shows, i.e. in the middle of
      // a write (bounded, in case the writer is slow to get there).
      for (int poll = 0; poll < 20000 && !HasTemporaryFile(dir.path()); ++poll) {
        ::usleep(50);
      }
      ::usleep(static_cast<useconds_t>(rng() % 200));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

    const auto content = ReadBytes(path);
    ASSERT_TRUE(content.has_value()) << "round " << round << ": the file vanished";
    ASSERT_TRUE(*content == withA || *content == withB)
        << "round " << round << ": a mixed file of " << content->size() << " bytes";
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(testkit::IniValue(path, "hsm", "usr"), "operador");

    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name == "trovasync.ini") continue;
      ASSERT_EQ(name.rfind("trovasync.ini.", 0), 0u) << "unexpected file " << name;
      ++caughtMidWrite;
      std::filesystem::remove(e.path());
    }
  }
  EXPECT_GT(caughtMidWrite, 0) << "no kill landed during a write in " << kRounds << " rounds";
  RecordProperty("killed_mid_write", caughtMidWrite);
}

}  // namespace
}  // namespace trova
