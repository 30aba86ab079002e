// The trust check of CA files, against layouts of files, folders and links
// built below a private folder: who owns each part and who may write it.
// Owners other than root are the user "nobody"; the tests run as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "common/folder.h"
#include "common/trusted_file.h"
#include "tests/support/files.h"

namespace trova {
namespace {

using testkit::TempDir;

// The uid that Linux systems commonly give "nobody". The helpers pass the same number as the
// group, so a part made with it belongs neither to root nor to root's group.
constexpr unsigned kNobody = 65534;

// The helpers take paths relative to dir_ and make root the owner unless told otherwise. An ASSERT
// inside a helper ends that helper, not the test that called it, so the first failure reported is
// the one to look at.
class TrustedFileTest : public ::testing::Test {
 protected:
  // Giving a file to another uid needs root. Skipping here keeps the test body from running at
  // all, so chown failures don't show up as wrong verdicts.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give parts to another user";
  }

  std::string At(const std::string& relative) const { return dir_ / relative; }
  // The umask narrows the mode given to mkdir: with 022, asking for 0777 would give 0755 and the
  // cases of writable folders would test nothing. chmod is not narrowed, and it sets the sticky
  // bit of 01777 too. A call makes one level, so "up" has to come before "up/down".
  void Folder(const std::string& relative, unsigned mode, unsigned owner = 0) const {
    const std::string path = At(relative);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  void File(const std::string& relative, unsigned mode, unsigned owner = 0) const {
    const std::string path = At(relative);
    testkit::WriteBytes(path, "-----BEGIN CERTIFICATE-----\n", mode);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  }
  // The target is stored as given, so a relative one is resolved from the link's own folder, not
  // from dir_. lchown changes the link itself; chown would follow it, and "their-link" would then
  // hand ok/ca.pem to "nobody" and spoil the accepted cases.
  void Link(const std::string& relative, const std::string& target, unsigned owner = 0) const {
    const std::string path = At(relative);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  }

  // The accepted cases need the folders above this one to pass the check as well, so it can't lie
  // below a /tmp of mode 1777, which the check refuses.
  TempDir dir_;
};

// The layout is built first, then the table asks about it. Flawed folders hold a sound file, while
// flawed files and links lie in the sound folder "ok", so a refusal can be traced to one part.
TEST_F(TrustedFileTest, EveryPartOnTheWayIsJudged) {
  Folder("ok", 0755);
  File("ok/ca.pem", 0644);
  Folder("ok2", 0755);
  File("ok2/ca.pem", 0444);
  Folder("open", 0777);
  File("open/ca.pem", 0644);
  Folder("sticky", 01777);  // as /tmp: anyone may create a name there first
  File("sticky/ca.pem", 0644);
  Folder("theirs", 0755, kNobody);
  File("theirs/ca.pem", 0644);
  Folder("group", 0775);
  File("group/ca.pem", 0644);
  Folder("up", 0777);
  Folder("up/down", 0755);
  File("up/down/ca.pem", 0644);
  // These modes add one write bit to 0644: 0646 has it for others, 0664 for the group. The group's
  // bit is enough for a refusal even though the group here is root's.
  File("ok/others-write.pem", 0646);
  File("ok/group-write.pem", 0664);
  File("ok/their-file.pem", 0644, kNobody);
  Link("ok/relative", "ca.pem");
  Link("ok/absolute", At("ok2/ca.pem"));
  Link("ok/to-open", At("open/ca.pem"));
  Link("ok/their-link", "ca.pem", kNobody);
  Link("ok/folder-link", At("ok2"));
  Link("ok/open-folder-link", At("open"));
  Link("ok/chain", "relative");
  // symlink() doesn't look at its target, so loop1 can point to loop2 before that exists.
  Link("ok/loop1", "loop2");
  Link("ok/loop2", "loop1");
  // Opening a FIFO for reading normally blocks until a writer comes, so a check that opened the
  // path before looking at its type could hang here.
  ASSERT_EQ(::mkfifo(At("ok/fifo").c_str(), 0644), 0);

  // A mode is expected only with kWritable and another owner only with kForeignOwner; otherwise
  // both stay 0. So the folder "theirs", made with 0755, is expected as mode 0 and owner 65534.
  struct Case {
    const char* name;
    std::string path;
    std::optional<TrustProblem> problem;  // nullopt: accepted
    std::string part;                     // the part named in the refusal
    unsigned mode = 0;
    unsigned owner = 0;
  };
  // The part expected is the real place at fault once links are followed:
  // ok/open-folder-link/ca.pem is refused for "open", not for the link. It can also lie before the
  // end of the path: ok/ca.pem/x names ok/ca.pem, the file that stands where a folder is needed.
  const Case cases[] = {
      {"root's file in root's folders", At("ok/ca.pem"), std::nullopt, ""},
      {"read-only file", At("ok2/ca.pem"), std::nullopt, ""},
      {"relative link to a good file", At("ok/relative"), std::nullopt, ""},
      {"absolute link to a good file", At("ok/absolute"), std::nullopt, ""},
      {"link to a link to a good file", At("ok/chain"), std::nullopt, ""},
      {"through a link to a good folder", At("ok/folder-link/ca.pem"), std::nullopt, ""},
      {"dot and dot-dot", At("ok/./../ok2/ca.pem"), std::nullopt, ""},
      {"file others can write", At("ok/others-write.pem"), TrustProblem::kWritable,
       At("ok/others-write.pem"), 0646},
      {"file the group can write", At("ok/group-write.pem"), TrustProblem::kWritable,
       At("ok/group-write.pem"), 0664},
      {"file of another user", At("ok/their-file.pem"), TrustProblem::kForeignOwner,
       At("ok/their-file.pem"), 0, kNobody},
      {"folder others can write", At("open/ca.pem"), TrustProblem::kWritable, At("open"), 0777},
      {"sticky folder anyone can write", At("sticky/ca.pem"), TrustProblem::kWritable, At("sticky"),
       01777},
      {"folder of another user", At("theirs/ca.pem"), TrustProblem::kForeignOwner, At("theirs"), 0,
       kNobody},
      {"folder the group can write", At("group/ca.pem"), TrustProblem::kWritable, At("group"),
       0775},
      {"writable folder further up", At("up/down/ca.pem"), TrustProblem::kWritable, At("up"), 0777},
      {"link to a file in a writable folder", At("ok/to-open"), TrustProblem::kWritable, At("open"),
       0777},
      {"link of another user", At("ok/their-link"), TrustProblem::kForeignOwner,
       At("ok/their-link"), 0, kNobody},
      {"through a link to a writable folder", At("ok/open-folder-link/ca.pem"),
       TrustProblem::kWritable, At("open"), 0777},
      {"links in a loop", At("ok/loop1"), TrustProblem::kTooManyLinks, At("ok/loop1")},
      {"missing file", At("ok/none.pem"), TrustProblem::kMissing, At("ok/none.pem")},
      {"a folder, not a file", At("ok"), TrustProblem::kNotRegular, At("ok")},
      {"a FIFO, not a file", At("ok/fifo"), TrustProblem::kNotRegular, At("ok/fifo")},
      {"a file where a folder should be", At("ok/ca.pem/x"), TrustProblem::kNotFolder,
       At("ok/ca.pem")},
      {"relative path", "ok/ca.pem", TrustProblem::kNotAbsolute, "ok/ca.pem"},
      {"empty path", "", TrustProblem::kNotAbsolute, ""},
  };
  for (const Case& c : cases) {
    TrustRefusal refusal;
    const Status status = CheckTrustedFile(c.path, &refusal);
    EXPECT_EQ(status.ok(), !c.problem.has_value()) << c.name << ": " << status.ToString();
    // An accepted path has no refusal to compare, and *c.problem below must not be read when it
    // holds nothing.
    if (!c.problem) continue;
    EXPECT_EQ(refusal.problem, *c.problem) << c.name;
    EXPECT_EQ(refusal.part, c.part) << c.name;
    EXPECT_EQ(refusal.mode, c.mode) << c.name;
    EXPECT_EQ(refusal.owner, c.owner) << c.name;
    // The status names the file asked about and says why, as the console
    // text; the log text says the same without accents.
    EXPECT_EQ(status.context(), c.path) << c.name;
    EXPECT_EQ(status.Reason(), refusal.ForConsole()) << c.name;
    EXPECT_NE(refusal.ForLog().find(c.part), std::string::npos) << c.name;
    // Where char is signed, a byte such as 0xC3, the first of "ú" in UTF-8, would be negative and
    // pass as below 0x80. The cast makes it 195, which fails.
    for (const char byte : refusal.ForLog()) {
      EXPECT_LT(static_cast<unsigned char>(byte), 0x80) << c.name << ": " << refusal.ForLog();
    }
  }
}

TEST_F(TrustedFileTest, ReasonsInWords) {
  // The refusals are filled in by hand as problem, part, mode, owner and error number, so these
  // paths need not exist. The mode is printed in octal, 01777 as 1777. EACCES shows as its number
  // in the log but as the system's text on the console, so that row needs English system messages.
  const struct {
    TrustRefusal refusal;
    const char* log;
    const char* console;
  } rows[] = {
      {{TrustProblem::kWritable, "/tmp", 01777, 0, 0},
       "outros usuarios podem alterar /tmp (permissao 1777)",
       "outros usuários podem alterar /tmp (permissão 1777)"},
      {{TrustProblem::kForeignOwner, "/srv/ca.pem", 0, 1000, 0},
       "/srv/ca.pem pertence a outro usuario (uid 1000), nao ao root",
       "/srv/ca.pem pertence a outro usuário (uid 1000), não ao root"},
      {{TrustProblem::kMissing, "/etc/x.pem", 0, 0, 0},
       "/etc/x.pem nao existe",
       "/etc/x.pem não existe"},
      {{TrustProblem::kUnreadable, "/root/x", 0, 0, EACCES},
       "nao foi possivel examinar /root/x (errno 13)",
       "não foi possível examinar /root/x (Permission denied)"},
      {{TrustProblem::kNotAbsolute, "ca.pem", 0, 0, 0},
       "o caminho ca.pem nao comeca na pasta raiz (/)",
       "o caminho ca.pem não começa na pasta raiz (/)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.refusal.ForLog(), row.log);
    EXPECT_EQ(row.refusal.ForConsole(), row.console);
  }
}

TEST_F(TrustedFileTest, FoldersForTheCopies) {
  Folder("ok", 0755);
  File("ok/ca.pem", 0644);
  Folder("open", 0777);
  Link("ok/folder-link", At("ok"));
  EXPECT_TRUE(CheckTrustedFolder(At("ok")).ok());
  EXPECT_TRUE(CheckTrustedFolder(At("ok/folder-link")).ok());
  // The three refusals below share this object, so each call has to overwrite what the one before
  // left in it.
  TrustRefusal refusal;
  EXPECT_FALSE(CheckTrustedFolder(At("open"), &refusal).ok());
  EXPECT_EQ(refusal.problem, TrustProblem::kWritable);
  EXPECT_FALSE(CheckTrustedFolder(At("ok/ca.pem"), &refusal).ok());
  EXPECT_EQ(refusal.problem, TrustProblem::kNotFolder);
  EXPECT_FALSE(CheckTrustedFolder(At("ok/none"), &refusal).ok());
  EXPECT_EQ(refusal.problem, TrustProblem::kMissing);
  // The system's own places: /tmp is a folder anyone can write (when it has
  // its usual mode); the system's CA bundle, where there is one, is root's.
  struct stat tmp {};
  // The mask drops the file type bits of st_mode and keeps the permissions with the sticky bit. A
  // /tmp with another mode is passed over.
  if (::stat("/tmp", &tmp) == 0 && (tmp.st_mode & 07777) == 01777) {
    EXPECT_FALSE(CheckTrustedFolder("/tmp", &refusal).ok());
    EXPECT_EQ(refusal.part, "/tmp");
  }
  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_TRUE(CheckTrustedFile("/etc/ssl/certs/ca-certificates.crt").ok())
        << CheckTrustedFile("/etc/ssl/certs/ca-certificates.crt").ToString();
  }
}

// A program that runs as another user may trust its own files as well as
// root's, and nobody else's.
TEST_F(TrustedFileTest, TheProgramsOwnUserCounts) {
  Folder("mine", 0755);
  File("mine/ca.pem", 0644);
  Folder("root", 0755);
  File("root/ca.pem", 0644);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // so that "nobody" can reach it
  const std::string mine = At("mine");
  const std::string roots = At("root/ca.pem");
  // The lambda reports by its return value: empty text when both files are accepted, otherwise
  // which one was refused. root/ca.pem stays root's, so one run covers both owners that must be
  // accepted.
  const std::string result = testkit::RunUnprivileged(mine, [&] {
    if (!CheckTrustedFile(mine + "/ca.pem").ok()) return std::string("own file refused");
    if (!CheckTrustedFile(roots).ok()) return std::string("root's file refused");
    return std::string();
  });
  // The skip ends the test here, so the check made as root further down is passed over too.
  if (result == testkit::kCannotRunUnprivileged) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
  // Back in root's hands (RunUnprivileged gives the folder back): a file of
  // "nobody" is another user's again.
  ASSERT_EQ(::chown(At("mine/ca.pem").c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(CheckTrustedFile(At("mine/ca.pem")).ok());
}

// A plain TEST without the fixture, so it runs without root as well. The blocks end the life of
// one ScopedEnv before the next sets the same variable.
TEST(CaCopyFolderTest, DefaultAndEnvironment) {
  {
    testkit::ScopedEnv unset("TROVA_CA_DIR", std::nullopt);
    EXPECT_EQ(ResolveCaCopyFolder(), TROVA_TEST_DEFAULT_CA_DIR);
  }
  {
    testkit::ScopedEnv set("TROVA_CA_DIR", "/srv/ca//");
    EXPECT_EQ(ResolveCaCopyFolder(), "/srv/ca");
  }
  testkit::ScopedEnv empty("TROVA_CA_DIR", "");
  EXPECT_EQ(ResolveCaCopyFolder(), TROVA_TEST_DEFAULT_CA_DIR);
}

}  // namespace
}  // namespace trova
