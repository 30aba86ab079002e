// The package's purge script (debian/trovasync.postrm) run as dpkg runs it,
// below a private DPKG_ROOT: purge leaves nothing of what the programs write
// below the base folder (settings, deployment file, interrupted writes of
// either, the log with its rotated copies, the removal allowance), keeps what
// an administrator put there, and "remove" keeps everything.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/product_base.h"

namespace trova::testkit {
namespace {

const std::string kPostrm = std::string(TROVA_SOURCE_DIR) + "/debian/trovasync.postrm";

// Every path below `top`, relative to it.
std::set<std::string> Tree(const std::string& top) {
  std::set<std::string> out;
  if (!std::filesystem::exists(top)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    out.insert(std::filesystem::relative(entry.path(), top).string());
  }
  return out;
}

// A leftover of an interrupted write: the writer's temporary name, the
// target followed by six random characters.
void Leftover(const std::string& templatePath) {
  std::string name = templatePath;
  const int fd = ::mkstemp(name.data());
  ASSERT_GE(fd, 0) << templatePath;
  ::close(fd);
}

// The files a configured, running installation leaves below <root>/opt,
// written by the programs themselves where they can be.
void Populate(const std::string& root) {
  const std::string base = root + "/opt";
  const std::string folder = ProductFolder(base);
  MakeProductFolders(base, true);
  WriteDeploymentFile(base);
  // The test deployment's placeholder CA: an installation keeps its CA
  // copies in /etc/trovasync, not below the base folder.
  std::filesystem::remove(base + "/ca.pem");
  WriteBytes(folder + "/trovasync.ini", "[hsm]\r\nremoveusers=block\r\n");
  // The settings and deployment writers' temporary files, and the one of
  // the shell script that creates the deployment file.
  Leftover(folder + "/trovasync.ini.XXXXXX");
  Leftover(folder + "/deployment.ini.XXXXXX");
  Leftover(folder + "/.deployment.ini.XXXXXX");
  WriteBytes(folder + "/data/trovasync.log", "linha\r\n", 0640);
  WriteBytes(folder + "/data/trovasync.log.1", "antiga\r\n", 0640);
  WriteBytes(folder + "/data/trovasync.log.2.gz", "", 0640);
  const ProcessResult granted =
      RunProcess({TROVACTL_PATH, "allow-removals"}, Env{{"TROVA_BASE_DIR", base}});
  ASSERT_EQ(granted.exitCode, 0) << granted.err;
  ASSERT_TRUE(std::filesystem::exists(folder + "/data/allow-removals"));
}

ProcessResult Postrm(const std::string& root, const std::string& action) {
  return RunProcess({"/bin/sh", kPostrm, action}, Env{{"DPKG_ROOT", root}});
}

TEST(PostrmTest, PurgeLeavesNothingOfOursAndKeepsTheAdministratorsFiles) {
  struct Case {
    const char* action;
    const char* administratorsFile;  // below the product folder; nullptr: none
  };
  const Case cases[] = {{"purge", nullptr}, {"purge", "data/notas.txt"}, {"remove", nullptr}};
  for (const Case& c : cases) {
    TempDir root;
    Populate(root.path());
    const std::string folder = ProductFolder(root / "opt");
    if (c.administratorsFile != nullptr) {
      WriteBytes(folder + "/" + c.administratorsFile, "meu\n", 0644);
    }
    const std::set<std::string> before = Tree(root / "opt");
    const ProcessResult r = Postrm(root.path(), c.action);
    ASSERT_EQ(r.exitCode, 0) << c.action << r.out << r.err;
    const std::set<std::string> after = Tree(root / "opt");
    if (std::string(c.action) == "remove") {
      EXPECT_EQ(after, before);
    } else if (c.administratorsFile == nullptr) {
      EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
    } else {
      const std::string own = std::string("Orvane Networks/HSM Orvane/") + c.administratorsFile;
      EXPECT_EQ(after, (std::set<std::string>{"Orvane Networks", "Orvane Networks/HSM Orvane",
                                              "Orvane Networks/HSM Orvane/data", own}));
    }
  }
}

}  // namespace
}  // namespace trova::testkit
