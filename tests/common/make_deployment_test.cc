// scripts/make-deployment.sh: creates a valid private deployment file with
// fresh secrets once, and never replaces an existing one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "common/deployment.h"
#include "common/ini_file.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

using namespace testkit;

struct RunResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The script through /bin/sh, so that the arguments may use the shell's
// quoting and substitutions.
RunResult RunScript(const std::string& base, const std::string& args) {
  RunResult r;
  r.exitCode = testkit::RunCommand(
      {"/bin/sh", "-c", Quote(TROVA_SCRIPTS_DIR "/make-deployment.sh") + " " + args},
      {{"TROVA_BASE_DIR", base}}, &r.output);
  return r;
}

const std::string kArgs =
    "--directory-ca /etc/trova/ad-ca.pem --hsm-ca '/etc/trova/hsm ca.pem' "
    "--support-email suporte@example.com --support-messenger orvane.suporte";

TEST(MakeDeploymentTest, CreatesAValidPrivateFile) {
  TempDir base;
  const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
  const RunResult r = RunScript(base.path(), kArgs);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, file + "\n");  // the path and nothing else: no secret printed
  EXPECT_EQ(ModeOf(file), 0600u);

  Deployment d;
  DeploymentError e;
  ASSERT_TRUE(LoadDeploymentFile(file, &d, &e)) << e.ForLog();
  EXPECT_EQ(d.integrationPassword.size(), 8u);
  EXPECT_NE(d.initialPassword.firstPosition, d.initialPassword.secondPosition);
  EXPECT_EQ(d.supportEmail, "suporte@example.com");
  EXPECT_EQ(d.supportMessenger, "orvane.suporte");
  EXPECT_EQ(d.directoryCaFile, "/etc/trova/ad-ca.pem");
  EXPECT_EQ(d.hsmCaFile, "/etc/trova/hsm ca.pem");
  EXPECT_EQ(r.output.find(d.integrationPassword), std::string::npos);
  EXPECT_EQ(r.output.find(testkit::IniValue(file, "deployment", "passwordkey")), std::string::npos);
  // Only the file itself is left in the folder.
  size_t entries = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(testkit::ProductFolder(base.path()))) {
    EXPECT_EQ(entry.path().filename(), "deployment.ini");
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(MakeDeploymentTest, SecondRunKeepsTheFile) {
  TempDir base;
  const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
  ASSERT_EQ(RunScript(base.path(), kArgs).exitCode, 0);
  const auto first = ReadBytes(file);
  ASSERT_TRUE(first.has_value());
  const RunResult again = RunScript(base.path(), "--directory-ca /x --hsm-ca /y");
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(again.output, file + "\n");
  EXPECT_EQ(ReadBytes(file), first);
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(MakeDeploymentTest, EachNewFileHasFreshSecrets) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    TempDir base;
    ASSERT_EQ(RunScript(base.path(), kArgs).exitCode, 0);
    const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
    std::string key = testkit::IniValue(file, "deployment", "passwordkey");
    std::string password = testkit::IniValue(file, "deployment", "integrationpassword");
    EXPECT_TRUE(seen.insert(key).second) << "password key repeated";
    EXPECT_TRUE(seen.insert(password).second) << "integration password repeated";
  }
}

TEST(MakeDeploymentTest, DefaultSupportContactAndRequiredCaFiles) {
  TempDir base;
  const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
  const RunResult missing = RunScript(base.path(), "--hsm-ca /y");
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(file));

  const RunResult bad =
      RunScript(base.path(), "--directory-ca \"$(printf '/x\\r\\nhsmcafile=/evil')\" --hsm-ca /y");
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_EQ(RunScript(base.path(), "--directory-ca /x --hsm-ca /y").exitCode, 0);
  Deployment d;
  DeploymentError e;
  ASSERT_TRUE(LoadDeploymentFile(file, &d, &e)) << e.ForLog();
  EXPECT_FALSE(d.supportEmail.empty());
  EXPECT_EQ(d.supportMessenger, "");
}

}  // namespace
}  // namespace trova
