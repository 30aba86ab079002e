// The packaged unit (packaging/trovasync.service) is a static copy of what
// `trovasync -i` writes for the installed program: the two must not drift.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/product_base.h"

namespace trova::testkit {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PackagedUnit, IsWhatTheInstallSwitchWritesForTheInstalledProgram) {
  ProductBase base;
  TempDir units;
  // The package's deployment file carries the default support contact only.
  WriteDeploymentFile(base.path(), 0600, "suporte@orvane.com.br", "");
  const ProcessResult r = RunProcess(
      {TROVASYNC_PATH, "-i"}, {{"TROVA_BASE_DIR", base.path()}, {"TROVA_UNIT_DIR", units.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string written = ReadText(units / "trovasync.service");
  ASSERT_FALSE(written.empty()) << r.out;

  // Two lines depend on where this test runs: the program's path and the
  // base folder chosen through TROVA_BASE_DIR (the package uses the default).
  const std::string execStart = std::string("ExecStart=\"") + TROVASYNC_PATH + "\"\n";
  const size_t exec = written.find(execStart);
  ASSERT_NE(exec, std::string::npos) << written;
  written.replace(exec, execStart.size(), "ExecStart=\"/usr/sbin/trovasync\"\n");
  const std::string environment = "Environment=\"TROVA_BASE_DIR=" + base.path() + "\"\n";
  const size_t env = written.find(environment);
  ASSERT_NE(env, std::string::npos) << written;
  written.erase(env, environment.size());

  EXPECT_EQ(ReadText(std::string(TROVA_SOURCE_DIR) + "/packaging/trovasync.service"), written);
}

}  // namespace
}  // namespace trova::testkit
