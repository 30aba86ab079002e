// The two makers of the deployment file, the Debian package's
// scripts/make-deployment.sh and `trovaconf make-deployment` (the Windows
// installer's), through their command lines: each creates a valid private
// file with fresh secrets once, never replaces an existing one, and refuses
// the same wrong requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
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

// An exitCode of -1 means that no command has stored its result yet, so an untouched object cannot
// pass for a successful run.
struct RunResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Makes s one literal word for /bin/sh. Inside single quotes the shell expands nothing, not even a
// backslash, so an embedded quote has to close the quoting, add an escaped quote and reopen it:
// it's becomes 'it'\''s'. Empty text becomes '', still one argument.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each maker as a command line prefix.
const std::string kMakers[] = {
    Quote(TROVA_SCRIPTS_DIR "/make-deployment.sh"),
    Quote(TROVACONF_PATH) + " make-deployment",
};

// The parameter is a command prefix from kMakers, already quoted for the shell. Every TEST_P below
// runs once for each maker with the same expectations, so a difference between the two shows up as
// a failure of one of them.
class MakeDeploymentTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The maker through /bin/sh, so that the arguments may use the shell's
  // quoting and substitutions.
  RunResult RunMaker(const std::string& base, const std::string& args) {
    RunResult r;
    // Both GetParam() and args are joined as shell text, so a caller quotes its own arguments. The
    // base folder travels in the environment instead and needs no quoting.
    r.exitCode = testkit::RunCommand({"/bin/sh", "-c", GetParam() + " " + args},
                                     {{"TROVA_BASE_DIR", base}}, &r.output);
    return r;
  }
};

// The second path holds a space on purpose: it must reach the file whole, which fails if a maker
// splits its arguments again.
const std::string kArgs =
    "--directory-ca /etc/trova/ad-ca.pem --hsm-ca '/etc/trova/hsm ca.pem' "
    "--support-email suporte@example.com --support-messenger orvane.suporte";

// MakeProductFolders is not called first, so the maker starts from a base folder that the test has
// not prepared.
TEST_P(MakeDeploymentTest, CreatesAValidPrivateFile) {
  TempDir base;
  const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
  const RunResult r = RunMaker(base.path(), kArgs);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, file + "\n");  // the path and nothing else: no secret printed
  EXPECT_EQ(ModeOf(file), 0600u);

  // The file is read back with LoadDeploymentFile, so a maker that writes something the product's
  // loader refuses fails here.
  Deployment d;
  DeploymentError e;
  ASSERT_TRUE(LoadDeploymentFile(file, &d, &e)) << e.ForLog();
  EXPECT_EQ(d.integrationPassword.size(), 8u);
  // Equal positions would make the swap change nothing.
  EXPECT_NE(d.initialPassword.firstPosition, d.initialPassword.secondPosition);
  EXPECT_EQ(d.supportEmail, "suporte@example.com");
  EXPECT_EQ(d.supportMessenger, "orvane.suporte");
  EXPECT_EQ(d.directoryCaFile, "/etc/trova/ad-ca.pem");
  EXPECT_EQ(d.hsmCaFile, "/etc/trova/hsm ca.pem");
  // These two searches still run when the exact comparison above fails, and then tell whether the
  // extra output holds a secret. An empty secret fails as well, because find gives 0 for an empty
  // text.
  EXPECT_EQ(r.output.find(d.integrationPassword), std::string::npos);
  EXPECT_EQ(r.output.find(testkit::IniValue(file, "deployment", "passwordkey")), std::string::npos);
  // Only the file itself is left in the folder.
  size_t entries = 0;
  // Each stray entry, such as a leftover temporary file, is reported by its name; the count also
  // catches an empty folder.
  for (const auto& entry :
       std::filesystem::directory_iterator(testkit::ProductFolder(base.path()))) {
    EXPECT_EQ(entry.path().filename(), "deployment.ini");
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_P(MakeDeploymentTest, SecondRunKeepsTheFile) {
  TempDir base;
  const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
  ASSERT_EQ(RunMaker(base.path(), kArgs).exitCode, 0);
  const auto first = ReadBytes(file);
  ASSERT_TRUE(first.has_value());
  // The CA paths differ from the first run's, so a rewritten file would differ even if its secrets
  // were kept. The repeated request still succeeds and prints the path.
  const RunResult again = RunMaker(base.path(), "--directory-ca /x --hsm-ca /y");
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(again.output, file + "\n");
  EXPECT_EQ(ReadBytes(file), first);
  EXPECT_EQ(ModeOf(file), 0600u);
}

// One set collects both kinds of secret, so four rounds must give eight different values. A value
// that is missing from the files is caught too, since the empty text repeats in the second round.
TEST_P(MakeDeploymentTest, EachNewFileHasFreshSecrets) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    // Each round needs its own base folder: in a shared one the later runs would keep the first
    // file and its secrets.
    TempDir base;
    ASSERT_EQ(RunMaker(base.path(), kArgs).exitCode, 0);
    const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
    std::string key = testkit::IniValue(file, "deployment", "passwordkey");
    std::string password = testkit::IniValue(file, "deployment", "integrationpassword");
    EXPECT_TRUE(seen.insert(key).second) << "password key repeated";
    EXPECT_TRUE(seen.insert(password).second) << "integration password repeated";
  }
}

// The two refused requests come before the good one because all three share a base folder; once a
// file exists, its absence can no longer prove a refusal.
TEST_P(MakeDeploymentTest, DefaultSupportContactAndRequiredCaFiles) {
  TempDir base;
  const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
  const RunResult missing = RunMaker(base.path(), "--hsm-ca /y");
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(file));

  // The shell's printf turns the escapes into a real CR LF, and the double quotes keep the result
  // one argument. Written out as given, it would add a hsmcafile line of its own to the file.
  const RunResult bad =
      RunMaker(base.path(), "--directory-ca \"$(printf '/x\\r\\nhsmcafile=/evil')\" --hsm-ca /y");
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_EQ(RunMaker(base.path(), "--directory-ca /x --hsm-ca /y").exitCode, 0);
  Deployment d;
  DeploymentError e;
  ASSERT_TRUE(LoadDeploymentFile(file, &d, &e)) << e.ForLog();
  // Only the presence of a default is checked here; FileLayoutAndSecretAlphabets pins its exact
  // value.
  EXPECT_FALSE(d.supportEmail.empty());
  EXPECT_EQ(d.supportMessenger, "");
}

// The whole file: the keys in their order, CR LF line ends, and each secret
// from its alphabet at its length.
TEST_P(MakeDeploymentTest, FileLayoutAndSecretAlphabets) {
  TempDir base;
  const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
  ASSERT_EQ(RunMaker(base.path(), "--directory-ca /x --hsm-ca /y").exitCode, 0);
  const auto bytes = ReadBytes(file);
  ASSERT_TRUE(bytes.has_value());
  // The second members are regular expressions, not plain values, which is why the dots in the
  // support address are escaped.
  const std::pair<std::string, std::string> expected[] = {
      {"passwordkey", "[0-9A-F]{32}"},
      {"integrationpassword", "[A-Za-z0-9]{8}"},
      {"initialpasswordchar", "[A-Za-z0-9!#$%&*+?@-]"},
      {"initialpasswordswap", "([2-9]|1[0-5]),([2-9]|1[0-5])"},
      {"supportemail", "suporte@orvane\\.com\\.br"},
      {"supportmessenger", ""},
      {"directorycafile", "/x"},
      {"hsmcafile", "/y"},
  };
  std::string pattern = "\\[deployment\\]\r\n";
  for (const auto& [key, value] : expected) pattern += key + "=" + value + "\r\n";
  // regex_match must cover the whole file, so an extra key, a changed order or a bare LF fails.
  EXPECT_TRUE(std::regex_match(*bytes, std::regex(pattern))) << *bytes;
  // The pattern above cannot say that the two numbers differ, so 7,7 would pass it. Here 7,12 is
  // cut into 7 and 12. Without a comma both parts are the whole text, as npos + 1 wraps to 0, and
  // the check fails.
  const std::string swap = testkit::IniValue(file, "deployment", "initialpasswordswap");
  EXPECT_NE(swap.substr(0, swap.find(',')), swap.substr(swap.find(',') + 1));
}

// Whatever is under the file's name is left alone: a file of other
// content, or a link that leads nowhere.
TEST_P(MakeDeploymentTest, NeverReplacesWhatIsThere) {
  TempDir base;
  // The test places the entry itself, so the folder has to exist before the maker runs.
  testkit::MakeProductFolders(base.path(), false);
  const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "dangling link" : "other file");
    // Clears the entry of the round before; in the first round there is nothing to remove, which
    // is no error.
    std::filesystem::remove(file);
    if (link) {
      // An existence check that follows links would find nothing here and could go on to create
      // the file.
      std::filesystem::create_symlink(base.path() + "/nowhere", file);
    } else {
      WriteBytes(file, "not a deployment file\n", 0644);
    }
    const RunResult r = RunMaker(base.path(), kArgs);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, file + "\n");
    // is_symlink looks at the entry itself, so it notices a link that was replaced by a regular
    // file.
    EXPECT_EQ(std::filesystem::is_symlink(file), link);
    if (!link) {
      EXPECT_EQ(ReadBytes(file), std::optional<std::string>("not a deployment file\n"));
    }
    // This file would appear if the maker wrote through the link.
    EXPECT_FALSE(std::filesystem::exists(base.path() + "/nowhere"));
  }
}

// The index follows the order of kMakers, so a change of that order needs a change here. The names
// are plain letters because GoogleTest accepts no spaces or punctuation in them.
INSTANTIATE_TEST_SUITE_P(ScriptAndTrovaconf, MakeDeploymentTest, ::testing::ValuesIn(kMakers),
                         [](const ::testing::TestParamInfo<std::string>& maker) {
                           return maker.index == 0 ? std::string("Script")
                                                   : std::string("Trovaconf");
                         });

}  // namespace
}  // namespace trova
