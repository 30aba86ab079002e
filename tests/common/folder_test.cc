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

TEST(FolderTest, FilesLieAtTheirExactRelativePaths) {
  ScopedEnv env("TROVA_BASE_DIR", "/base");
  EXPECT_EQ(GetSettingsFilePath(), "/base/Orvane Networks/HSM Orvane/trovasync.ini");
  EXPECT_EQ(GetDeploymentFilePath(), "/base/Orvane Networks/HSM Orvane/deployment.ini");
  EXPECT_EQ(NarrowText(ResolveProgramFilesFolder() + kLogRelativePath),
            "/base/Orvane Networks/HSM Orvane/data/trovasync.log");
}

TEST(FolderTest, PathIsComputedAfreshEachTime) {
  ScopedEnv one("TROVA_BASE_DIR", "/one");
  EXPECT_EQ(GetSettingsFilePath(), "/one/Orvane Networks/HSM Orvane/trovasync.ini");
  ScopedEnv two("TROVA_BASE_DIR", "/two");
  EXPECT_EQ(GetSettingsFilePath(), "/two/Orvane Networks/HSM Orvane/trovasync.ini");
}

}  // namespace
}  // namespace trova
