// The administrator's removal allowance on disk: how old a grant may be,
// what in its place counts, how granting treats what is already there, and
// what one cycle's taking leaves behind.
#include "common/removal_allowance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/atomic_file.h"
#include "tests/support/files.h"

namespace trova {
namespace {

using testkit::TempDir;
using testkit::WriteBytes;

constexpr int64_t kHour = 3600;

// Sets the modification time of the regular file `path`.
void SetModified(const std::string& path, int64_t when) {
  std::error_code error;
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(when))),
      error);
  ASSERT_FALSE(error) << path << ": " << error.message();
}

int64_t Modified(const std::string& path) {
  FileFacts facts;
  EXPECT_TRUE(FileFactsOf(path, &facts).ok()) << path;
  return facts.modifiedAt;
}

class RemovalAllowanceTest : public ::testing::Test {
 protected:
  std::string Flag() const { return dir_ / "allow-removals"; }
  TempDir dir_;
  const int64_t now_ = static_cast<int64_t>(std::time(nullptr));
};

// A grant counts for 24 hours from its file's time; a time ahead of the
// clock counts only within a minute, or it would outlast its day.
TEST_F(RemovalAllowanceTest, AgeDecidesBetweenArmedAndExpired) {
  struct Case {
    const char* name;
    int64_t age;  // seconds before now
    AllowanceState state;
  };
  const Case cases[] = {
      {"just granted", 0, AllowanceState::kArmed},
      {"23 h 59 min", 24 * kHour - 60, AllowanceState::kArmed},
      {"exactly 24 h", 24 * kHour, AllowanceState::kExpired},
      {"25 h", 25 * kHour, AllowanceState::kExpired},
      {"30 s ahead of the clock", -30, AllowanceState::kArmed},
      {"an hour ahead of the clock", -kHour, AllowanceState::kExpired},
  };
  for (const Case& c : cases) {
    WriteBytes(Flag(), "");
    SetModified(Flag(), now_ - c.age);
    const RemovalAllowance found = InspectRemovalAllowance(Flag(), now_);
    EXPECT_EQ(found.state, c.state) << c.name;
    EXPECT_EQ(found.grantedAt, now_ - c.age) << c.name;
    EXPECT_EQ(found.expiresAt(), now_ - c.age + 24 * kHour) << c.name;
  }
  std::filesystem::remove(Flag());
  EXPECT_EQ(InspectRemovalAllowance(Flag(), now_).state, AllowanceState::kAbsent);
  EXPECT_EQ(DescribeRemovalAllowance(InspectRemovalAllowance(Flag(), now_)), "nenhuma");
}

// Granting creates a private file, renews the time of this user's own, and
// refuses (changing nothing, following nothing) whatever would not count.
TEST_F(RemovalAllowanceTest, GrantCreatesOrRenewsAndRefusesWhatWouldNotCount) {
  ASSERT_TRUE(GrantRemovalAllowance(Flag()).ok());
#ifndef _WIN32
  EXPECT_EQ(testkit::ModeOf(Flag()) & 07777, 0600u);
#endif
  EXPECT_EQ(InspectRemovalAllowance(Flag(), now_).state, AllowanceState::kArmed);
  SetModified(Flag(), now_ - 25 * kHour);
  ASSERT_TRUE(GrantRemovalAllowance(Flag()).ok());
  EXPECT_GE(Modified(Flag()), now_);
  EXPECT_EQ(InspectRemovalAllowance(Flag(), now_ + 1).state, AllowanceState::kArmed);
  std::filesystem::remove(Flag());

#ifndef _WIN32  // Unix symlinks and owners
  // A symlink, dangling or not, is neither followed nor replaced.
  const std::string target = dir_ / "target";
  std::filesystem::create_symlink(target, Flag());
  Status refused = GrantRemovalAllowance(Flag());
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.ToString().find("link simbólico"), std::string::npos) << refused.ToString();
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(Flag()));
  EXPECT_EQ(InspectRemovalAllowance(Flag(), now_).state, AllowanceState::kSymlink);
  WriteBytes(target, "", 0600);
  SetModified(target, now_ - 25 * kHour);
  EXPECT_FALSE(GrantRemovalAllowance(Flag()).ok());
  EXPECT_EQ(Modified(target), now_ - 25 * kHour);
  std::filesystem::remove(Flag());

  std::filesystem::create_directory(Flag());
  refused = GrantRemovalAllowance(Flag());
  EXPECT_NE(refused.ToString().find("não é um arquivo comum"), std::string::npos)
      << refused.ToString();
  EXPECT_EQ(InspectRemovalAllowance(Flag(), now_).state, AllowanceState::kNotRegular);
  std::filesystem::remove(Flag());

  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  WriteBytes(Flag(), "", 0600);
  ASSERT_EQ(::chown(Flag().c_str(), 65534, 65534), 0);
  SetModified(Flag(), now_ - kHour);
  refused = GrantRemovalAllowance(Flag());
  EXPECT_NE(refused.ToString().find("pertence a outro usuário"), std::string::npos)
      << refused.ToString();
  EXPECT_EQ(Modified(Flag()), now_ - kHour);
  const RemovalAllowance foreign = InspectRemovalAllowance(Flag(), now_);
  EXPECT_EQ(foreign.state, AllowanceState::kForeign);
  EXPECT_EQ(DescribeRemovalAllowance(foreign),
            "ignorada pelo serviço: o arquivo pertence a outro usuário");
#endif
}

#ifndef _WIN32  // Unix symlinks, modes and owners
// One cycle's taking: an armed allowance is used and gone, an expired one
// gone unused, a refused one left where it is, unused.
TEST_F(RemovalAllowanceTest, TakingUsesOnlyAnArmedOneAndRemovesOnlyOurs) {
  struct Case {
    const char* name;
    int64_t age;
    bool symlink;
    bool used;
    bool remains;
  };
  const Case cases[] = {
      {"armed", kHour, false, true, false},
      {"expired", 25 * kHour, false, false, false},
      {"symlink to a fresh file", kHour, true, false, true},
  };
  for (const Case& c : cases) {
    const std::string file = c.symlink ? dir_ / "elsewhere" : Flag();
    WriteBytes(file, "", 0600);
    SetModified(file, now_ - c.age);
    if (c.symlink) std::filesystem::create_symlink(file, Flag());
    const AllowanceTaking taking = TakeRemovalAllowance(Flag(), now_);
    EXPECT_EQ(taking.used, c.used) << c.name;
    EXPECT_TRUE(taking.removal.ok()) << c.name << taking.removal.ToString();
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(Flag())), c.remains)
        << c.name;
    EXPECT_TRUE(std::filesystem::exists(file) || !c.symlink) << c.name;
    std::filesystem::remove(Flag());
    std::filesystem::remove(file);
  }
  const AllowanceTaking none = TakeRemovalAllowance(Flag(), now_);
  EXPECT_EQ(none.found.state, AllowanceState::kAbsent);
  EXPECT_FALSE(none.used);
}
#endif

}  // namespace
}  // namespace trova
