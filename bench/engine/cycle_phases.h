// The measuring part of cycle_bench, the same on every platform: the
// service's own set-up in this process (as trovasync makes it in service
// mode, from the deployment and settings files below the base folder that
// TROVA_BASE_DIR names), two synchronisation cycles against the group those
// settings name, the per-operation floors measured in the same run, and the
// figures. Each platform's program prepares the peers and the files before
// and adds what only it can measure after (the idle worker's CPU, the peak
// memory): cycle_bench_posix.cc on Linux, cycle_bench_windows.cc on Windows.
//
// One cycle with N members, in two states:
//   (b) none present: N creations (each in its own session);
//   (a) all present:  N unblocks (each in its own session), the steady state.
// Beside each, the floor measured in the same run on the same machine:
//   directory   the directory tool's paged search of the members' attributes
//               plus one listing of the HSM's users by its tool (what each
//               platform can run: see DirectoryFloor);
//   sessions    one session operation per member, as the service must make
//               it: open a session, unblock, close (every HSM operation has
//               its own session); the same unblock on a session kept open is
//               printed beside it, as the figure no faithful build reaches;
//   log lines   one open + write + flush to disk + close of a log line, times
//               the lines the cycle wrote (every line is flushed on its own).
// The whole floor is directory + members x session operation + lines x log
// line, and the cycle's ratio to it says how far the code is from what the
// design allows. Figures only; nothing is asserted.
//
// Not thread-safe: it drives the process-wide service state (log, run mode,
// deployment, the HSM library) from the calling thread.
#pragma once

#include <functional>

namespace trova::bench {

// The directory floor of one state, seconds: the tools' member search and
// the HSM tool's listing of its users, timed right after the cycle.
struct DirectoryFloor {
  double search = 0;
  double list = 0;
};

// Runs the bench for a group of `members` (for the first line; the settings
// name the group) and prints its figures on standard output; problems go to
// standard error. `floorAfterCycle` times the directory floor once after
// each cycle. Returns 0, or 1 when the set-up or a cycle failed.
int RunCycleBench(int members, const std::function<DirectoryFloor()>& floorAfterCycle);

}  // namespace trova::bench
