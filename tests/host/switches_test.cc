// The command-line switch rule and the worker's wait arithmetic.
#include "service/host/switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/host/worker.h"

namespace trova {
namespace {

struct SwitchCase {
  std::vector<const char*> args;
  bool install, remove, console;
};

TEST(ParseSwitches, FollowsTheDashAndCaseRules) {
  const SwitchCase cases[] = {
      {{}, false, false, false},           {{"-c"}, false, false, true},
      {{"-C"}, false, false, false},       {{"/c"}, false, false, false},
      {{"-ic"}, true, false, true},        {{"-c", "-i"}, true, false, true},
      {{"-dc"}, false, true, true},        {{"-console"}, false, false, true},
      {{"-debug"}, false, true, false},    {{"x", "-c"}, false, false, false},
      {{"-", "-c"}, false, false, true},   {{"-c", "x", "-i"}, false, false, true},
      {{"--install"}, true, false, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"trovasync"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    bool out[3] = {true, true, true};
    ParseSwitches(static_cast<int>(argv.size()), argv.data(), "idc", out);
    std::string shown;
    for (auto* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(out[0], c.install) << shown;
    EXPECT_EQ(out[1], c.remove) << shown;
    EXPECT_EQ(out[2], c.console) << shown;
  }
}

TEST(HasWordSwitch, WholeArgumentWithinTheExaminedOnes) {
  struct Case {
    std::vector<const char*> args;
    bool plan;
  };
  const Case cases[] = {
      {{"--plan"}, true}, {{"-c", "--plan"}, true}, {{"--plan", "-c"}, true}, {{"--planx"}, false},
      {{"-plan"}, false}, {{"--PLAN"}, false},      {{"x", "--plan"}, false}, {{}, false},
      {{"/plan"}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"trovasync"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (auto* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(HasWordSwitch(static_cast<int>(argv.size()), argv.data(), kPlanSwitch), c.plan)
        << shown;
  }
  // The word holds none of the letters, so alone it is neither install,
  // removal nor console mode, as before it existed.
  const char* argv[] = {"trovasync", "--plan"};
  bool out[3] = {true, true, true};
  ParseSwitches(2, argv, "idc", out);
  EXPECT_FALSE(out[0] || out[1] || out[2]);
}

// Only the known forms pass: letters of "idc" after one '-' (combined or
// not) and the word switches; the first other dash argument is named. What
// follows the first argument without a '-' is not examined, as by the
// letter rule.
TEST(FirstUnknownSwitch, OnlyTheKnownFormsPass) {
  static constexpr const char* kWords[] = {"--plan", "--check", "--help", "--version", nullptr};
  struct Case {
    std::vector<const char*> args;
    const char* unknown;  // null: all known
  };
  const Case cases[] = {
      {{}, nullptr},
      {{"-i"}, nullptr},
      {{"-d"}, nullptr},
      {{"-c"}, nullptr},
      {{"-ic"}, nullptr},
      {{"-cdi"}, nullptr},
      {{"-c", "--plan"}, nullptr},
      {{"--check"}, nullptr},
      {{"--help"}, nullptr},
      {{"--version"}, nullptr},
      {{"x", "--bogus"}, nullptr},
      {{"--versao"}, "--versao"},
      {{"-verbose"}, "-verbose"},
      {{"--debug"}, "--debug"},
      {{"-I"}, "-I"},
      {{"-"}, "-"},
      {{"-c", "-x"}, "-x"},
      {{"--plan", "--dry-run"}, "--dry-run"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"trovasync"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (auto* a : c.args) shown += std::string(a) + " ";
    const char* found =
        FirstUnknownSwitch(static_cast<int>(argv.size()), argv.data(), "idc", kWords);
    EXPECT_STREQ(found, c.unknown) << shown;
  }
}

TEST(WorkerWait, SlicesOf400msMatchTheScheduleArithmetic) {
  const std::pair<int32_t, int32_t> cases[] = {{10, 24}, {180, 449}, {300, 749}, {1, 2},
                                               {2, 4},   {0, 0},     {-5, 0}};
  for (auto [wait, slices] : cases) EXPECT_EQ(WaitSlices(wait), slices) << "W=" << wait;
}

// After failed cycles the next one waits at least 1, 2, 4, ... 60 s; a
// longer period stands, and a cycle that got through waits the period again.
TEST(NextWaitSeconds, BackOffAfterFailedCycles) {
  struct Case {
    int32_t period;
    int failedInRow;
    int32_t wait;
  };
  const Case cases[] = {
      {0, 0, 0},   {0, 1, 1},     {0, 2, 2},     {0, 3, 4},     {0, 6, 32},
      {0, 7, 60},  {0, 1000, 60}, {180, 1, 180}, {180, 9, 180}, {30, 5, 30},
      {30, 6, 32}, {-60, 1, 1},   {-60, 0, -60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextWaitSeconds(c.period, c.failedInRow), c.wait)
        << "period " << c.period << ", failed " << c.failedInRow;
  }
}

}  // namespace
}  // namespace trova
