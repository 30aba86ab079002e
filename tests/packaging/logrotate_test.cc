// The shipped logrotate configuration against the service log: logrotate
// renames the file and creates a new one (no copytruncate), and the writer,
// which opens the file for every line, lets the renamed file go at its next
// line. No line may be lost or written twice across the old and new files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "service/log/service_log.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/product_base.h"
#include "tests/support/wait.h"

namespace trova::testkit {
namespace {

constexpr char kLogrotate[] = "/usr/sbin/logrotate";

// packaging/logrotate with its path moved below `base`, and a state file.
struct RotateConfig {
  std::string config;
  std::string state;
};

RotateConfig WriteConfigFor(const ProductBase& base, const TempDir& dir) {
  std::ifstream in(std::string(TROVA_SOURCE_DIR) + "/packaging/logrotate");
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  const std::string shipped = "\"/opt/Orvane Networks/HSM Orvane/data/trovasync.log\"";
  const size_t at = config.find(shipped);
  EXPECT_NE(at, std::string::npos) << "the shipped configuration names another log";
  if (at != std::string::npos) config.replace(at, shipped.size(), "\"" + base.LogPath() + "\"");
  RotateConfig out{dir / "trovasync.logrotate", dir / "logrotate.state"};
  WriteBytes(out.config, config, 0644);
  return out;
}

ProcessResult Rotate(const RotateConfig& config) {
  return RunProcess({kLogrotate, "-f", "-s", config.state, config.config});
}

// Every file logrotate left (current, .1, .N.gz), oldest first, read back as
// log lines (compressed ones through gzip).
std::vector<std::vector<std::string>> AllLogFiles(const ProductBase& base, const TempDir& dir) {
  std::vector<std::vector<std::string>> files;
  for (int n = 40; n >= 1; --n) {
    const std::string plain = base.LogPath() + "." + std::to_string(n);
    if (std::filesystem::exists(plain + ".gz")) {
      const std::string unpacked = dir / ("unpacked." + std::to_string(n));
      const ProcessResult gz =
          RunProcess({"sh", "-c", "gzip -dc \"$1\" > \"$2\"", "sh", plain + ".gz", unpacked});
      EXPECT_EQ(gz.exitCode, 0) << gz.err;
      files.push_back(LogMessages(unpacked));
    } else if (std::filesystem::exists(plain)) {
      files.push_back(LogMessages(plain));
    }
  }
  files.push_back(LogMessages(base.LogPath()));
  return files;
}

class LogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the configuration creates the new file as root";
    ASSERT_TRUE(std::filesystem::exists(kLogrotate)) << "logrotate is not installed";
  }
};

TEST_F(LogRotation, LinesWrittenDuringRotationsAreNeitherLostNorDoubled) {
  ProductBase base;
  TempDir dir;
  base.UseForServiceLog();
  const RotateConfig config = WriteConfigFor(base, dir);

  // The lines come from a process of their own, as the service's do. A
  // writer thread in this process would share its lock with every child
  // forked to run logrotate until that child execs, and the log drops a line
  // whose lock is held elsewhere.
  constexpr int kLines = 4000;
  const pid_t writer = ::fork();
  if (writer == 0) {
    for (int i = 0; i < kLines; ++i) {
      ServiceLog::Write(LogLevel::Info, "linha de teste %d", i);
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::_exit(0);
  }
  ASSERT_GT(writer, 0);
  // Fewer rotations than the configuration keeps files (28): every line
  // written must still be in one of them.
  constexpr int kMaxRotations = 20;
  int rotations = 0;
  int status = 0;
  while (::waitpid(writer, &status, WNOHANG) == 0 && rotations < kMaxRotations) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ProcessResult r = Rotate(config);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ++rotations;
  }
  if (rotations == kMaxRotations) ::waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::vector<std::vector<std::string>> files = AllLogFiles(base, dir);
  std::vector<std::string> all;
  size_t filesWithLines = 0;
  for (const auto& file : files) {
    if (!file.empty()) ++filesWithLines;
    all.insert(all.end(), file.begin(), file.end());
  }
  // Each line once, in the order written, across the files oldest first.
  ASSERT_EQ(all.size(), static_cast<size_t>(kLines)) << rotations << " rotations";
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(all[static_cast<size_t>(i)], "Info|linha de teste " + std::to_string(i));
  }
  // The rotations really split the lines over several files, the older ones
  // compressed (all but the newest old file).
  EXPECT_GE(filesWithLines, 3u) << rotations << " rotations";
  EXPECT_TRUE(std::filesystem::exists(base.LogPath() + ".2.gz"));
  EXPECT_EQ(ModeOf(base.LogPath()) & 0777, 0640u);
}

TEST_F(LogRotation, TheRunningServiceWritesItsNextLinesToTheNewFile) {
  ProductBase base;
  TempDir dir;
  base.WriteDeployment();
  const RotateConfig config = WriteConfigFor(base, dir);

  Child service({TROVASYNC_PATH, "-c"}, {{"TROVA_BASE_DIR", base.path()}}, dir / "console.out");
  ASSERT_TRUE(WaitUntil(
      [&] { return CountLines(LogMessages(base.LogPath()), "Info|Variaveis inicializadas") == 1; },
      std::chrono::seconds(20)))
      << "the service did not start";

  const ProcessResult r = Rotate(config);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<std::string> before = LogMessages(base.LogPath() + ".1");
  ASSERT_EQ(CountLines(before, "Info|Log iniciado"), 1u);

  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(std::chrono::seconds(30)), 0);

  // The lines of the stop went to the new file, and nothing to the old one
  // after the rotation.
  EXPECT_EQ(LogMessages(base.LogPath() + ".1"), before);
  const std::vector<std::string> after = LogMessages(base.LogPath());
  EXPECT_EQ(CountLines(after, "Info|Log iniciado"), 0u);
  EXPECT_EQ(CountLines(after, "Info|Servico em modo de encerramento"), 1u);
  EXPECT_EQ(CountLines(after, "Info|Log parado"), 1u);
  EXPECT_EQ(CountLines(before, "Info|Log parado"), 0u);
}

}  // namespace
}  // namespace trova::testkit
