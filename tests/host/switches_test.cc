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

TEST(WorkerWait, SlicesOf400msMatchTheScheduleArithmetic) {
  const std::pair<int32_t, int32_t> cases[] = {{10, 24}, {180, 449}, {300, 749}, {1, 2},
                                               {2, 4},   {0, 0},     {-5, 0}};
  for (auto [wait, slices] : cases) EXPECT_EQ(WaitSlices(wait), slices) << "W=" << wait;
}

}  // namespace
}  // namespace trova
