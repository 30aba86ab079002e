/*
 * Checks how settings go from the INI file into the records the product uses, and how single
 * values are written back. Most tests write raw file content below a temporary base folder, call a
 * loader and compare the members it filled. Stored passwords are made with the same key that the
 * fixture puts into the process-wide deployment, since the loaders are given no key. HSM settings
 * fill only empty members, while directory settings overwrite what they are given. The last two
 * tests cover plain parsers that need neither file nor fixture.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "common/credential.h"
#include "common/deployment.h"
#include "common/ini_file.h"
#include "tests/support/files.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

using namespace testkit;

// Protect and the current deployment must share this key, or the loaders could not recover the
// passwords that the tests store.
constexpr PasswordKey kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// A base folder with the product folder in it, TROVA_BASE_DIR pointing at
// it, and the process-wide deployment holding the test key.
class SettingsTest : public ::testing::Test {
 protected:
  // env_ takes its value from base_, so base_ has to be declared first: members are built in the
  // order of their declaration, whatever the initializer list says.
  SettingsTest() : env_("TROVA_BASE_DIR", base_.path()) {
    testkit::MakeProductFolders(base_.path(), false);
    Deployment d;
    d.passwordKey = kKey;
    SetCurrentDeployment(d);
  }
  // The deployment outlives the test object, so it is set back to an empty one and the test key
  // does not leak into later tests.
  ~SettingsTest() override { SetCurrentDeployment(Deployment{}); }

  // Writes the bytes as given, past the checks of WriteIniValue, so a test can store content that
  // those would refuse. Callers supply their own CR LF.
  void WriteSettings(const std::string& content) { WriteBytes(GetSettingsFilePath(), content); }
  std::string Protect(const std::string& plain) { return ProtectPassword(plain, kKey); }

  TempDir base_;
  ScopedEnv env_;
};

TEST_F(SettingsTest, PathLiesBelowTheBaseFolder) {
#ifdef _WIN32
  EXPECT_EQ(GetSettingsFilePath(), base_.path() + "\\Orvane Networks\\HSM Orvane\\trovasync.ini");
#else
  EXPECT_EQ(GetSettingsFilePath(), base_.path() + "/Orvane Networks/HSM Orvane/trovasync.ini");
#endif
}

// The fixture creates the folders but no file, so the first read finds nothing and gives an empty
// text. A refused write changes nothing: after the attempt with 300 characters the group still has
// its 255.
TEST_F(SettingsTest, ReadAndWriteThroughTheSettingsPath) {
  const std::string path = GetSettingsFilePath();
  EXPECT_EQ(testkit::IniValue(path, "hsm", "host"), "");
  ASSERT_TRUE(WriteIniValue(path, "hsm", "host", "10.1.2.3").ok());
  ASSERT_TRUE(WriteIniValue(path, "activedirectory", "group", std::string(255, 'g')).ok());
  // A longer value would come back cut, naming something else: refused.
  EXPECT_FALSE(WriteIniValue(path, "activedirectory", "group", std::string(300, 'g')).ok());
  // Section and key are found whatever their case.
  EXPECT_EQ(testkit::IniValue(path, "HSM", "Host"), "10.1.2.3");
  EXPECT_EQ(testkit::IniValue(path, "activedirectory", "group"), std::string(255, 'g'));
  // A line break inside a value would start a new line in the file, here a second host, so the
  // write is refused and usr stays empty.
  EXPECT_FALSE(WriteIniValue(path, "hsm", "usr", "a\r\nhost=evil").ok());
  EXPECT_EQ(testkit::IniValue(path, "hsm", "usr"), "");
}

TEST_F(SettingsTest, WriteFailsWhenTheFolderIsMissing) {
  // Hides the fixture's value until the end of the test. The folder below it does not exist, and
  // the write has to fail rather than create it.
  ScopedEnv elsewhere("TROVA_BASE_DIR", base_ / "nowhere");
  EXPECT_FALSE(WriteIniValue(GetSettingsFilePath(), "hsm", "host", "h").ok());
}

// A load fills only the members still empty: what was found (or given by
// the caller) stays even after the file changes, and an incomplete file is
// reported and its empty members retried by the next load.
TEST_F(SettingsTest, LoadHsmSettingsFillsOnlyEmptyMembers) {
  // One step of a case: the file's content, the result expected from the load, and the members
  // expected after it.
  struct Load {
    std::string file;
    bool complete;
    HsmSettings after;
  };
  struct Case {
    const char* name;
    std::string presetHost;
    std::vector<Load> loads;
  };
  const Case cases[] = {
      {"complete file, host given by the caller",
       "kept",
       {{"[hsm]\r\nhost=10.0.0.9\r\nusr=operador\r\npwd=" + Protect("S3nha!") + "\r\n",
         true,
         {"kept", "operador", "S3nha!"}},
        {"[hsm]\r\nhost=other\r\nusr=other\r\npwd=" + Protect("other") + "\r\n",
         true,
         {"kept", "operador", "S3nha!"}}}},
      {"incomplete file, then completed",
       "",
       {{"[hsm]\r\nhost=10.0.0.9\r\n", false, {"10.0.0.9", "", ""}},
        {"[hsm]\r\nhost=changed\r\nusr=op\r\npwd=" + Protect("pw") + "\r\n",
         true,
         {"10.0.0.9", "op", "pw"}}}},
  };
  for (const Case& c : cases) {
    // One record serves all loads of a case, so each load sees what the one before left. In the
    // second case the first load finds only the host and returns false; the next fills user and
    // password but ignores host=changed, because the host is already set.
    HsmSettings s;
    s.host = c.presetHost;
    for (size_t i = 0; i < c.loads.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + ", load " + std::to_string(i + 1));
      const Load& load = c.loads[i];
      WriteSettings(load.file);
      EXPECT_EQ(LoadHsmSettings(s), load.complete);
      EXPECT_EQ(s.host, load.after.host);
      EXPECT_EQ(s.user, load.after.user);
      EXPECT_EQ(s.password, load.after.password);
    }
  }
}

// A null pointer means that the member is not wanted, and the result speaks only of the members
// given. With only usr in the file, asking for the user succeeds, asking for the host fails, and
// asking for nothing succeeds.
TEST_F(SettingsTest, LoadHsmSettingsWithOnlySomeMembersGiven) {
  WriteSettings("[hsm]\r\nusr=op\r\n");
  std::string user;
  EXPECT_TRUE(LoadHsmSettings(nullptr, &user, nullptr));
  EXPECT_EQ(user, "op");
  std::string host;
  EXPECT_FALSE(LoadHsmSettings(&host, nullptr, nullptr));
  EXPECT_TRUE(LoadHsmSettings(nullptr, nullptr, nullptr));
}

TEST_F(SettingsTest, MissingFileGivesEmptyValuesEverywhere) {
  HsmSettings s;
  EXPECT_FALSE(LoadHsmSettings(s));
  EXPECT_EQ(s.host + s.user + s.password, "");
  // The old texts must vanish: unlike LoadHsmSettings, this loader clears a member for which the
  // file has no value.
  std::u16string user = u"x", password = u"y";
  LoadDirectoryCredentials(&user, &password);
  EXPECT_EQ(user, u"");
  EXPECT_EQ(password, u"");
}

// Each character is stored as two hex digits, so 31 give 62. Two more digits reach 64 and the
// password reads as empty; one more makes 63, which is still read, with the odd last digit
// ignored.
TEST_F(SettingsTest, StoredPasswordOf64OrMoreCharactersReadsEmpty) {
  const std::string stored = Protect(std::string(31, 'p'));  // 62 characters
  WriteSettings("[hsm]\r\nhost=h\r\nusr=u\r\npwd=" + stored + "00\r\n");
  HsmSettings s;
  EXPECT_FALSE(LoadHsmSettings(s));
  EXPECT_EQ(s.password, "");
  // The same record is used again: its password is still empty, so this load tries it once more.
  WriteSettings("[hsm]\r\nhost=h\r\nusr=u\r\npwd=" + stored + "0\r\n");
  EXPECT_TRUE(LoadHsmSettings(s));
  EXPECT_EQ(s.password, std::string(31, 'p'));
}

TEST_F(SettingsTest, StoredPasswordInLowerCaseOrOddLength) {
  std::string stored = Protect("Segredo1");
  // Adding 32 turns A to F into a to f and leaves the decimal digits alone.
  for (char& c : stored) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
  // The added F makes the number of digits odd; it has no partner and must not change the
  // password.
  WriteSettings("[activedirectory]\r\npwd=" + stored + "F\r\n");
  std::u16string password;
  LoadDirectoryCredentials(nullptr, &password);
  EXPECT_EQ(password, u"Segredo1");
}

TEST_F(SettingsTest, LoadDirectoryCredentialsOverwrites) {
  // The file holds one Latin-1 byte per character, so byte E9 has to come back as U+00E9, in the
  // plain user name as well as in the protected password.
  WriteSettings("[activedirectory]\r\nusr=Jos\xE9\r\npwd=" + Protect("p\xE4ss") + "\r\n");
  std::u16string user = u"old", password = u"old";
  LoadDirectoryCredentials(&user, &password);
  EXPECT_EQ(user, u"Jos\u00E9");
  EXPECT_EQ(password, u"p\u00E4ss");
  LoadDirectoryCredentials(&user, nullptr);  // only what is given
  EXPECT_EQ(password, u"p\u00E4ss");
}

TEST_F(SettingsTest, ReadDirectorySettingsFillsTheRecordGiven) {
  // The group holds further equal signs, so only the first one on the line may separate key and
  // value. The blanks around 10 are trimmed, and the frequency is handed over as text, not as a
  // number.
  WriteSettings("[activedirectory]\r\nhost=10.0.0.5\r\nusr=svc\r\npwd=" + Protect("Pw1") +
                "\r\ngroup=CN=Usu\xE1rios HSM,DC=x\r\nupdatefrequencyinminutes= 10 \r\n");
  std::u16string group, frequency;
  SyncSettings s;
  ReadDirectorySettings(&s, &group, &frequency);
  EXPECT_EQ(s.directoryPath, u"LDAP://10.0.0.5");
  EXPECT_EQ(s.directoryUser, u"svc");
  EXPECT_EQ(s.directoryPassword, u"Pw1");
  EXPECT_EQ(group, u"CN=Usu\u00E1rios HSM,DC=x");
  EXPECT_EQ(frequency, u"10");
  EXPECT_EQ(s.groupDn, "");  // taken over only by the worker's validation
}

TEST_F(SettingsTest, ReadDirectorySettingsEmptyHostHasNoPrefix) {
  WriteSettings("[activedirectory]\r\nhost=\r\nusr=svc\r\n");
  SyncSettings s;
  s.directoryPath = u"stale";
  s.directoryPassword = u"stale";
  ReadDirectorySettings(&s, nullptr, nullptr);
  EXPECT_EQ(s.directoryPath, u"");
  EXPECT_EQ(s.directoryUser, u"svc");
  EXPECT_EQ(s.directoryPassword, u"");
}

// Case is ignored, but blanks are not trimmed and the whole word must match. Everything else reads
// as Keep, so a misspelt value never turns removal on.
TEST(RemovalPolicyTest, ServiceReading) {
  struct Case {
    const char* stored;
    RemovalPolicy expected;
  };
  const Case cases[] = {
      {"yes", RemovalPolicy::Remove},   {"YES", RemovalPolicy::Remove},
      {"Yes", RemovalPolicy::Remove},   {"block", RemovalPolicy::Block},
      {"BLOCK", RemovalPolicy::Block},  {" yes ", RemovalPolicy::Keep},
      {"no", RemovalPolicy::Keep},      {"", RemovalPolicy::Keep},
      {"yes!", RemovalPolicy::Keep},    {"remove", RemovalPolicy::Keep},
      {"blocked", RemovalPolicy::Keep},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRemovalPolicy(c.stored), c.expected) << c.stored;
}

// Skips leading blanks, takes at most one sign and reads digits up to the first other character;
// without digits the result is 0. Values out of range stop at the nearest limit:
// 9223372036854775808, one above LLONG_MAX, gives LLONG_MAX.
TEST(LeadingIntegerTest, ReadsTheCWay) {
  struct Case {
    const char* text;
    long long expected;
  };
  const Case cases[] = {
      {"10", 10},
      {"5abc", 5},
      {"abc", 0},
      {"", 0},
      {" -3", -3},
      {"\t+7", 7},
      {"-", 0},
      {"+-1", 0},
      {"- 1", 0},
      {"0012", 12},
      {"1 2", 1},
      {"9223372036854775807", LLONG_MAX},
      {"9223372036854775808", LLONG_MAX},
      {"99999999999999999999999999", LLONG_MAX},
      {"-9223372036854775807", -LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN},
      {"-99999999999999999999999999", LLONG_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLeadingInteger(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace trova
