#include "common/folder.h"

#include <gtest/gtest.h>

#include <string>

#include "common/deployment.h"
#include "common/settings.h"
#include "common/text.h"
#include "tests/support/files.h"

namespace trova {
namespace {

using testkit::ScopedEnv;

TEST(FolderTest, DefaultWithoutEnvironment) {
  ScopedEnv env("TROVA_BASE_DIR", std::nullopt);
  EXPECT_EQ(ResolveProgramFilesFolder(), WidenText(TROVA_TEST_DEFAULT_BASE_DIR));
  ScopedEnv empty("TROVA_BASE_DIR", "");
  EXPECT_EQ(ResolveProgramFilesFolder(), WidenText(TROVA_TEST_DEFAULT_BASE_DIR));
}

TEST(FolderTest, EnvironmentOverridesDefault) {
  struct Case {
    std::string env;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/trova", "/srv/trova"},
      {"/srv/trova/", "/srv/trova"},  // no trailing separator
      {"/srv/trova///", "/srv/trova"},
      {"relative/dir", "relative/dir"},
      {"/tmp/Jos\xC3\xA9", "/tmp/Jos\xC3\xA9"},  // bytes of the file system name kept
      {std::string(259, 'a'), std::string(259, 'a')},
      {std::string(260, 'a'),
       TROVA_TEST_DEFAULT_BASE_DIR},  // too long: never cut into another folder
  };
  for (const auto& c : cases) {
    ScopedEnv env("TROVA_BASE_DIR", c.env);
    EXPECT_EQ(NarrowText(ResolveProgramFilesFolder()), c.expected) << c.env;
  }
}

// A base folder as each platform names one, and the product's folder below
// it with the platform's separator only (the base as it was given).
#ifdef _WIN32
constexpr char kBase[] = "C:\\dados";
constexpr char kProduct[] = "C:\\dados\\Orvane Networks\\HSM Orvane\\";
constexpr char kData[] = "data\\";
#else
constexpr char kBase[] = "/base";
constexpr char kProduct[] = "/base/Orvane Networks/HSM Orvane/";
constexpr char kData[] = "data/";
#endif

TEST(FolderTest, FilesLieAtTheirExactRelativePaths) {
  ScopedEnv env("TROVA_BASE_DIR", kBase);
  ScopedEnv ca("TROVA_CA_DIR", std::nullopt);
  const std::string product = kProduct;
  EXPECT_EQ(GetSettingsFilePath(), product + "trovasync.ini");
  EXPECT_EQ(GetDeploymentFilePath(), product + "deployment.ini");
  EXPECT_EQ(PathBelowBaseFolder(kLogRelativePath), product + kData + "trovasync.log");
  EXPECT_EQ(GetRemovalAllowancePath(), product + kData + "allow-removals");
#ifdef _WIN32
  // Windows keeps the CA copies below the product's folder.
  EXPECT_EQ(ResolveCaCopyFolder(), product + "ca");
#endif
}

// Only the fixed part changes its separators: a base given with '/' on
// Windows is kept as it was given.
TEST(FolderTest, PathBelowKeepsTheBaseAndUsesThePlatformSeparator) {
  struct Case {
    std::u16string base;
    std::u16string expected;
  };
#ifdef _WIN32
  const Case cases[] = {
      {u"Z:\\tmp\\b", u"Z:\\tmp\\b\\Orvane Networks\\HSM Orvane\\data\\trovasync.log"},
      {u"Z:/tmp/b", u"Z:/tmp/b\\Orvane Networks\\HSM Orvane\\data\\trovasync.log"},
  };
#else
  const Case cases[] = {
      {u"/tmp/b", u"/tmp/b/Orvane Networks/HSM Orvane/data/trovasync.log"},
      {u"/tmp/a\\b", u"/tmp/a\\b/Orvane Networks/HSM Orvane/data/trovasync.log"},
  };
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(PathBelow(c.base, kLogRelativePath), c.expected) << NarrowText(c.base);
  }
}

TEST(FolderTest, PathIsComputedAfreshEachTime) {
  ScopedEnv one("TROVA_BASE_DIR", kBase);
  EXPECT_EQ(GetSettingsFilePath(), std::string(kProduct) + "trovasync.ini");
  ScopedEnv two("TROVA_BASE_DIR", "/two");
  EXPECT_EQ(GetSettingsFilePath().substr(0, 4), "/two");
}

}  // namespace
}  // namespace trova
