// The deployment file maker: the secrets' alphabets and uniform draws from
// given random bytes, the requests it refuses, and the file it makes once,
// private from the start, which the loader accepts (on Windows under wine
// too, through the Windows privacy check).
#include "common/deployment_maker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/deployment.h"
#include "tests/support/files.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

using testkit::TempDir;

// The bytes the scripted source hands out, in order; it fails once they
// run out.
std::vector<uint8_t> g_scripted;
// Index of the next byte to hand out. The tests share it, so one that draws from Scripted has to
// call Script first.
size_t g_taken = 0;

// Hands out bytes all or nothing: a request larger than what is left returns false, copies nothing
// and leaves g_taken where it was. With 80 bytes scripted, requests of 16 and 64 succeed and the
// next byte asked for fails.
bool Scripted(void* data, std::size_t size) {
  if (g_taken + size > g_scripted.size()) return false;
  std::memcpy(data, g_scripted.data() + g_taken, size);
  g_taken += size;
  return true;
}

// Replaces the bytes and rewinds the index together; a stale index would start the next case in
// the middle of its script.
void Script(std::vector<uint8_t> bytes) {
  g_scripted = std::move(bytes);
  g_taken = 0;
}

// 16 key bytes, then the draws' batches of 64 (padded with a byte every
// draw would take).
std::vector<uint8_t> KeyThenBatches(const std::vector<std::vector<uint8_t>>& batches) {
  std::vector<uint8_t> bytes;
  // i * 17 doubles the hex digit, from 0x00 and 0x11 up to 15 * 17 = 0xFF, so the key reads
  // 0011...EEFF in the file and a lost or swapped byte shows.
  for (uint8_t i = 0; i < 16; ++i) bytes.push_back(static_cast<uint8_t>(i * 17));
  for (std::vector<uint8_t> batch : batches) {
    // Brings each batch to the 64 bytes of one fetch, so that the next batch begins where the next
    // fetch does.
    batch.resize(64, 1);
    bytes.insert(bytes.end(), batch.begin(), batch.end());
  }
  return bytes;
}

// A request that passes the check, as the base the tests change. The backslashes and the space in
// the CA paths show that values are written as given, without escapes or quotes.
DeploymentRequest Request() {
  DeploymentRequest r;
  r.directoryCaFile = "C:\\ca\\ad.pem";
  r.hsmCaFile = "/etc/trova/hsm ca.pem";
  r.supportEmail = "suporte@example.com";
  r.supportMessenger = "orvane.suporte";
  return r;
}

TEST(DeploymentMakerTest, DrawsFromTheBytesUniformlyAndWritesTheWholeFile) {
  // Password (62 letters, bytes from 248 refused), initial character (72
  // signs, bytes from 216 refused), positions 2..15 (14 values, bytes from
  // 252 refused; a second position equal to the first is drawn again).
  Script(KeyThenBatches({{248, 255, 0, 1, 2, 25, 26, 61, 62, 247, 216, 71, 252, 0, 14, 13}}));
  std::string text;
  ASSERT_TRUE(DeploymentFileText(Request(), Scripted, &text));
  // Password: 248 and 255 are refused, 0 1 2 25 26 61 give A B C Z a 9, then 62 wraps to A and 247
  // (247 - 3 * 62 = 61) to 9. Sign: 216 is refused and 71 picks the last one, '@'. Positions: 252
  // is refused, 0 gives 2, 14 wraps to 2 again and is drawn anew, 13 gives 15. The limits 248, 216
  // and 252 are multiples of 62, 72 and 14, which keeps the remainders uniform.
  EXPECT_EQ(text,
            "[deployment]\r\n"
            "passwordkey=00112233445566778899AABBCCDDEEFF\r\n"
            "integrationpassword=ABCZa9A9\r\n"
            "initialpasswordchar=@\r\n"
            "initialpasswordswap=2,15\r\n"
            "supportemail=suporte@example.com\r\n"
            "supportmessenger=orvane.suporte\r\n"
            "directorycafile=C:\\ca\\ad.pem\r\n"
            "hsmcafile=/etc/trova/hsm ca.pem\r\n");
}

TEST(DeploymentMakerTest, RefusedBytesFetchMoreAndAFailingSourceGivesNothing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool made;
    const char* password;  // when made
  };
  // 255 is over the limit of each draw, so this batch yields nothing and forces another fetch.
  const std::vector<uint8_t> allRefused(64, 255);
  // In the first case eight 7s give eight times H, then 0 picks the sign and 0 and 1 the positions
  // 2 and 3. Three bytes cannot fill the 16-byte key. In the last case the bytes end after the key
  // and one refused batch, so the second fetch fails.
  const Case cases[] = {
      {"a whole batch refused, the next one used",
       KeyThenBatches({allRefused, {7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 1}}), true, "HHHHHHHH"},
      {"the source fails for the key", {1, 2, 3}, false, ""},
      {"the source fails while drawing", KeyThenBatches({allRefused}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.bytes);
    // Filled beforehand, so that a failure has to clear the output and not merely leave it alone.
    std::string text = "left over";
    EXPECT_EQ(DeploymentFileText(Request(), Scripted, &text), c.made);
    if (c.made) {
      // The line breaks on both sides pin the whole value; a longer password would not match.
      EXPECT_NE(text.find(std::string("\r\nintegrationpassword=") + c.password + "\r\n"),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

TEST(DeploymentMakerTest, RequestsThatWouldBreakTheFileOrLackAValue) {
  struct Case {
    const char* name;
    void (*change)(DeploymentRequest*);
    RequestProblem problem;
    // Expected only for a line break, where it names the offending key; the other problems leave
    // it empty.
    const char* key;
  };
  const Case cases[] = {
      {"complete", [](DeploymentRequest*) {}, RequestProblem::kNone, ""},
      {"empty messenger", [](DeploymentRequest* r) { r->supportMessenger.clear(); },
       RequestProblem::kNone, ""},
      {"line feed in the e-mail", [](DeploymentRequest* r) { r->supportEmail += "\nx=y"; },
       RequestProblem::kLineBreak, "supportemail"},
      {"carriage return in the messenger",
       [](DeploymentRequest* r) { r->supportMessenger = "a\r"; }, RequestProblem::kLineBreak,
       "supportmessenger"},
      {"CR LF in the directory CA",
       [](DeploymentRequest* r) { r->directoryCaFile = "/x\r\nhsmcafile=/evil"; },
       RequestProblem::kLineBreak, "directorycafile"},
      {"line break wins over a missing CA",
       [](DeploymentRequest* r) {
         // Two problems at once: the line break in one CA path is reported, not the other path
         // being empty.
         r->hsmCaFile = "/y\n";
         r->directoryCaFile.clear();
       },
       RequestProblem::kLineBreak, "hsmcafile"},
      {"no directory CA", [](DeploymentRequest* r) { r->directoryCaFile.clear(); },
       RequestProblem::kCaFileMissing, ""},
      {"no HSM CA", [](DeploymentRequest* r) { r->hsmCaFile.clear(); },
       RequestProblem::kCaFileMissing, ""},
      {"empty e-mail", [](DeploymentRequest* r) { r->supportEmail.clear(); },
       RequestProblem::kSupportEmailEmpty, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, so that one case's change does not reach the next.
    DeploymentRequest request = Request();
    c.change(&request);
    const RequestCheck check = CheckDeploymentRequest(request);
    EXPECT_EQ(check.problem, c.problem);
    EXPECT_EQ(check.key, c.key);
  }
}

TEST(DeploymentMakerTest, MakesAPrivateFileTheLoaderAcceptsOnceAndNeverReplacesIt) {
  TempDir base;
  const std::string folder = testkit::ProductFolder(base.path());
  const std::string file = folder + "/deployment.ini";
  // The folders are made as well.
  const MakeResult made = MakeDeploymentFile(file, Request());
  // Stops here on failure, since the checks below read the file.
  ASSERT_EQ(made.outcome, MakeOutcome::kCreated) << made.status.Reason();

  FileFacts facts;
  ASSERT_TRUE(FileFactsOf(file, &facts).ok());
  EXPECT_TRUE(facts.regular);
  EXPECT_TRUE(facts.ownedBySelf);
  EXPECT_FALSE(facts.othersHaveAccess);
  Deployment d;
  DeploymentError e;
  ASSERT_TRUE(LoadDeploymentFile(file, &d, &e)) << e.ForLog();
  EXPECT_EQ(d.SupportContact(), "'suporte@example.com' 'orvane.suporte'");
  EXPECT_EQ(d.directoryCaFile, "C:\\ca\\ad.pem");
  // Only the length can be checked: these secrets come from the system's random bytes, not from a
  // script.
  EXPECT_EQ(d.integrationPassword.size(), 8u);
  // Nothing but the file in its folder: no temporary file is left.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"deployment.ini"});

  const auto before = testkit::ReadBytes(file);
  DeploymentRequest other = Request();
  // With a different CA path the second file would differ even if the secrets were equal, so
  // unchanged bytes prove that nothing was written.
  other.hsmCaFile = "/other";
  EXPECT_EQ(MakeDeploymentFile(file, other).outcome, MakeOutcome::kExisted);
  EXPECT_EQ(testkit::ReadBytes(file), before);
}

TEST(DeploymentMakerTest, EachFileHasFreshSecretsFromTheSystem) {
  // One set for both keys and all rounds: the six values must differ from one another, or insert
  // reports a duplicate.
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // A new folder each round, because an existing file would be kept and its secrets read again.
    TempDir base;
    const std::string file = testkit::ProductFolder(base.path()) + "/deployment.ini";
    ASSERT_EQ(MakeDeploymentFile(file, Request()).outcome, MakeOutcome::kCreated);
    for (const char* key : {"passwordkey", "integrationpassword"}) {
      EXPECT_TRUE(seen.insert(testkit::IniValue(file, "deployment", key)).second) << key;
    }
  }
}

TEST(DeploymentMakerTest, ExclusiveCreationLeavesAnExistingFileAndNoTemporaryOne) {
  TempDir dir;
  const std::string file = dir / "target";
  testkit::WriteBytes(file, "first", 0600);
  // The target exists already, so the creation must fail with EEXIST and keep the old content
  // instead of renaming over it.
  const Status second = CreateFileAtomically(file, "second", FileAccess::kPrivate);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.errorNumber(), EEXIST);
  EXPECT_EQ(testkit::ReadBytes(file), std::optional<std::string>("first"));
  // Counts the folder's entries: a second one would be a temporary file left behind by the failed
  // creation.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace trova
