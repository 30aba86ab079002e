/*
 * Times two consecutive synchronisation cycles in the calling process and sets each beside what
 * its separate operations cost on the same machine. RunCycleBench prepares the settings, runs a
 * cycle, asks the caller for a directory floor, measures the per-operation floors, then runs a
 * second cycle with a directory floor of its own. The order matters: the first cycle's creations
 * supply the user that the unblock samples need and leave the members present for the second.
 * Phases carries one cycle's figures to Report, which scales the per-operation floors by that
 * cycle's counts.
 */
#include "bench/engine/cycle_phases.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/deployment.h"
#include "common/folder.h"
#include "common/settings.h"
#include "hsmsession/hsm_session.h"
#include "orvclient/orvclient.h"
#include "service/engine/reconcile.h"
#include "service/engine/service_context.h"
#include "service/engine/state_database.h"
#include "service/group/group_query.h"
#include "service/host/worker.h"
#include "service/hsmusers/hsm_operations.h"
#include "service/log/log_file.h"
#include "service/log/run_mode.h"
#include "service/log/service_log.h"

namespace trova::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seconds per phase and counts of one cycle. When ok is false the cycle stopped at the group query
// or the HSM listing, and the fields after that point keep their zeros.
struct Phases {
  bool ok = true;
  double directory = 0, hsmList = 0, reconcile = 0, save = 0;
  size_t members = 0, hsmUsers = 0;
  size_t logLines = 0;  // lines the cycle wrote to the log
  double Total() const { return directory + hsmList + reconcile + save; }
};

// Complete lines of the service log so far.
size_t LogLineCount() {
  std::string bytes;
  // A log that can't be read counts as 0 lines, so a first cycle that starts without a log file
  // still gets a usable difference.
  if (!ReadFileBytes(ServiceLog::FilePath(), &bytes).ok()) return 0;
  return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

Phases RunCycle(ServiceContext& context) {
  Phases p;
  const size_t linesBefore = LogLineCount();
  MemberList members;
  auto t = Clock::now();
  if (!QueryGroupMembers(context.groupQuery, members, StopRequest{})) {
    std::fprintf(stderr, "cycle_bench: the group query failed\n");
    p.ok = false;
    return p;
  }
  p.directory = Since(t);
  p.members = members.size();

  // The settings are loaded before the clock restarts, so reading them is charged to no phase.
  HsmSettings login;
  LoadHsmSettings(login);
  std::vector<std::string> names;
  t = Clock::now();
  if (ListHsmUsers(login, &names) != 0) {
    std::fprintf(stderr, "cycle_bench: the HSM listing failed\n");
    p.ok = false;
    return p;
  }
  // Picking out the managed names is part of the timed listing phase; hsmUsers below still counts
  // all the listed names.
  std::vector<std::string> managed;
  for (auto& n : names) {
    if (IsManagedIdentifier(n)) managed.push_back(n);
  }
  p.hsmList = Since(t);
  p.hsmUsers = names.size();

  ReconcileActions actions = DefaultReconcileActions(context);
  actions.saveStateDatabase = [](const MemberList&) { return true; };
  t = Clock::now();
  Reconcile(members, managed, StopRequest{}, actions);
  p.reconcile = Since(t);

  t = Clock::now();
  if (!context.stateDatabase.Save(members)) std::fprintf(stderr, "cycle_bench: save failed\n");
  p.save = Since(t);
  // Taken after the save, so lines from all phases count: 40 lines before and 10,040 after give
  // 10,000.
  p.logLines = LogLineCount() - linesBefore;
  return p;
}

// The per-operation floors, measured in this run on this machine.
struct OperationFloors {
  double session = 0;      // open session + unblock + close, seconds
  double keptSession = 0;  // unblock on a session kept open, seconds
  double logLine = 0;      // open + write + flush + close of one line, seconds
};

// A failed operation is counted and reported at the end but does not stop the sampling; each
// average divides by samples, failures included.
OperationFloors MeasureOperationFloors(const HsmSettings& login, const std::string& user,
                                       int samples) {
  OperationFloors f;
  int failed = 0;
  auto t = Clock::now();
  for (int i = 0; i < samples; ++i) {
    OrvSession s = nullptr;
    if (OpenHsmSession(login, &s) != ORV_OK) {
      ++failed;
      continue;
    }
    if (OrvSetUserParam(s, ORV_PARAM_UNBLOCK, user.c_str(), 15, 0) != ORV_OK) ++failed;
    CloseHsmSession(&s);
  }
  f.session = Since(t) / samples;
  // The open comes before the clock restarts and the close after it is read, so keptSession holds
  // the unblocks alone. It stays 0 when the session can't be opened.
  OrvSession kept = nullptr;
  if (OpenHsmSession(login, &kept) == ORV_OK) {
    t = Clock::now();
    for (int i = 0; i < samples; ++i) {
      if (OrvSetUserParam(kept, ORV_PARAM_UNBLOCK, user.c_str(), 15, 0) != ORV_OK) ++failed;
    }
    f.keptSession = Since(t) / samples;
    CloseHsmSession(&kept);
  } else {
    ++failed;
  }

  // A line of the usual length, beside the log (same file system).
  std::string path = ServiceLog::FilePath();
  // Replaces the tail of the path by length, without comparing it, so this relies on the log's
  // file name being trovasync.log.
  path.replace(path.size() - std::string_view("trovasync.log").size(), std::string::npos,
               "floor.log");
  const std::string line =
      "15/12/2026 12:00:00 [1a2b] [Info] O usuario [A0123456789abcd] foi desbloqueado no "
      "HSM/Brivet\r\n";
  t = Clock::now();
  for (int i = 0; i < samples; ++i) {
    if (!logfile::AppendLocked(path, line)) ++failed;
  }
  f.logLine = Since(t) / samples;
  static_cast<void>(RemoveFile(path));  // a leftover is only a file of the bench
  if (failed != 0) std::fprintf(stderr, "cycle_bench: %d floor operations failed\n", failed);
  return f;
}

// Returns the sum it prints, so the ratios in Report rest on the same figure.
double PrintFloor(const DirectoryFloor& floor) {
  std::printf("  floor: ldapsearch %.2f s + orvtool list-users %.2f s = %.2f s\n", floor.search,
              floor.list, floor.search + floor.list);
  return floor.search + floor.list;
}

void Report(const char* name, const Phases& p, double directoryFloor, const OperationFloors& f) {
  std::printf("%s: %zu members, %zu HSM users, %zu log lines written\n", name, p.members,
              p.hsmUsers, p.logLines);
  std::printf(
      "  directory %.2f s, HSM list %.2f s, reconciliation %.2f s, save %.2f s, total %.2f s\n",
      p.directory, p.hsmList, p.reconcile, p.save, p.Total());
  // For example, 10,000 members at 2 ms make 20 s and 10,000 lines at 0.5 ms make 5 s; with a
  // directory floor of 3 s the whole is 28 s, and a cycle of 42 s shows as 1.50x.
  const double sessions = static_cast<double>(p.members) * f.session;
  const double lines = static_cast<double>(p.logLines) * f.logLine;
  const double whole = directoryFloor + sessions + lines;
  std::printf("  ratio to the directory floor alone: %.2fx\n", p.Total() / directoryFloor);
  std::printf(
      "  whole floor: directory and listing %.2f s + %zu sessions x %.3f ms = %.2f s + %zu lines x "
      "%.3f ms = "
      "%.2f s; total %.2f s\n",
      directoryFloor, p.members, f.session * 1e3, sessions, p.logLines, f.logLine * 1e3, lines,
      whole);
  std::printf("  ratio to the whole floor: %.2fx\n", p.Total() / whole);
}

}  // namespace

// Calls floorAfterCycle once after each successful cycle, in cycle order, so a caller may hand out
// figures measured beforehand one by one. Returns 1 when the set-up or a cycle fails, or when no
// managed user is found for the samples.
int RunCycleBench(int members, const std::function<DirectoryFloor()>& floorAfterCycle) {
  // The service's own set-up, in this process, in service mode (no console
  // lines), from the files below the base folder.
  Deployment deployment;
  DeploymentError error;
  if (!LoadDeploymentFile(GetDeploymentFilePath(), &deployment, &error)) {
    std::fprintf(stderr, "cycle_bench: %s\n", error.ForLog().c_str());
    return 1;
  }
  SetCurrentDeployment(deployment);
  ServiceLog::SetBaseFolder(ResolveProgramFilesFolder());
  SetRunMode(RunMode::Service);
  OrvInitialize(0);
  // Comes before the first HSM session, so a refused CA file ends the run before anything is
  // timed.
  if (!LoadHsmTrustAnchor(deployment)) {
    std::fprintf(stderr, "cycle_bench: the HSM's CA file %s was refused\n",
                 deployment.hsmCaFile.c_str());
    return 1;
  }
  ServiceContext context(deployment, GetRemovalAllowancePath());
  if (!LoadDirectorySettings(context)) {
    std::fprintf(stderr, "cycle_bench: the directory settings are incomplete\n");
    return 1;
  }
  HsmSettings login;
  LoadHsmSettings(login);

  std::printf("cycle_bench: %d members\n", members);
  const Phases none = RunCycle(context);
  if (!none.ok) return 1;
  const double floorB = PrintFloor(floorAfterCycle());
  // The per-operation floors on a user the first cycle created.
  std::vector<std::string> names;
  ListHsmUsers(login, &names);
  std::string sample;
  for (const std::string& name : names) {
    // Each match replaces the one before, so the last managed name is used; one is enough, as all
    // samples unblock the same user.
    if (IsManagedIdentifier(name)) sample = name;
  }
  if (sample.empty()) {
    std::fprintf(stderr, "cycle_bench: the first cycle created no user\n");
    return 1;
  }
  // The cap keeps the sampling short on large groups: 10,000 members give 1,000 samples, 200
  // members give 200.
  const int samples = std::min(members, 1000);
  const OperationFloors floors = MeasureOperationFloors(login, sample, samples);
  std::printf("operation floors (%d samples each):\n", samples);
  std::printf("  open session + unblock + close : %8.3f ms (the service's session operation)\n",
              floors.session * 1e3);
  std::printf(
      "  unblock on a session kept open : %8.3f ms (out of reach: one session per "
      "operation)\n",
      floors.keptSession * 1e3);
  std::printf("  log line open+write+fdatasync+close: %8.3f ms\n", floors.logLine * 1e3);
  Report("(b) none present (creations)", none, floorB, floors);
  const Phases all = RunCycle(context);
  if (!all.ok) return 1;
  // The argument is evaluated first, so the floor is timed and printed before the report's own
  // lines. The per-operation floors are those already used for the first cycle.
  Report("(a) all present (unblocks)", all, PrintFloor(floorAfterCycle()), floors);
  std::fflush(stdout);
  return 0;
}

}  // namespace trova::bench
