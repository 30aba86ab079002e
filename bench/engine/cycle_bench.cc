// One synchronisation cycle with N members against the Samba test DC and a
// private orvhsmd, in two states:
//   (b) none present: N creations (each in its own session);
//   (a) all present:  N unblocks (each in its own session), the steady state.
// Beside each, the floor measured in the same run on the same machine:
//   directory   ldapsearch of the members' attributes (paged memberOf search)
//               plus one `orvtool list-users`;
//   sessions    one session operation per member, as the service must make
//               it: open a session, unblock, close (every HSM operation has
//               its own session); the same unblock on a session kept open is
//               printed beside it, as the figure no faithful build reaches;
//   log lines   one open + write + fdatasync + close of a log line, times the
//               lines the cycle wrote (every line is flushed on its own).
// The whole floor is directory + members x session operation + lines x log
// line, and the cycle's ratio to it says how far the code is from what the
// design allows. Prints seconds per phase (directory, HSM list,
// reconciliation, save), the process's peak RSS and the ratios. Figures only;
// nothing is asserted.
//
//   build/bin/cycle_bench [N]      (default 10000; CI's smoke run uses 200)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/deployment.h"
#include "common/settings.h"
#include "common/text.h"
#include "orvclient/orvclient.h"
#include "service/engine/reconcile.h"
#include "service/engine/service_context.h"
#include "service/engine/state_database.h"
#include "service/group/group_query.h"
#include "service/host/worker.h"
#include "service/hsmusers/hsm_operations.h"
#include "service/log/log_file.h"
#include "service/log/service_log.h"
#include "tests/support/world.h"

namespace {

using Clock = std::chrono::steady_clock;
using trova::testkit::RunCommand;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Phases {
  double directory = 0, hsmList = 0, reconcile = 0, save = 0;
  size_t members = 0, hsmUsers = 0;
  size_t logLines = 0;  // lines the cycle wrote to the log
  double Total() const { return directory + hsmList + reconcile + save; }
};

// Complete lines of the service log so far.
size_t LogLineCount(const trova::testkit::World& w) {
  std::ifstream in(w.logPath(), std::ios::binary);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

Phases RunCycle(const trova::testkit::World& w, trova::ServiceContext& context) {
  Phases p;
  const size_t linesBefore = LogLineCount(w);
  trova::MemberList members;
  auto t = Clock::now();
  if (!trova::QueryGroupMembers(context.groupQuery, members, trova::StopRequest{})) {
    std::fprintf(stderr, "cycle_bench: the group query failed\n");
    std::exit(1);
  }
  p.directory = Since(t);
  p.members = members.size();

  trova::HsmSettings login;
  trova::LoadHsmSettings(login);
  std::vector<std::string> names;
  t = Clock::now();
  if (trova::ListHsmUsers(login, &names) != 0) {
    std::fprintf(stderr, "cycle_bench: the HSM listing failed\n");
    std::exit(1);
  }
  std::vector<std::string> managed;
  for (auto& n : names) {
    if (trova::IsManagedIdentifier(n)) managed.push_back(n);
  }
  p.hsmList = Since(t);
  p.hsmUsers = names.size();

  trova::ReconcileActions actions = trova::DefaultReconcileActions(context);
  actions.saveStateDatabase = [](const trova::MemberList&) { return true; };
  t = Clock::now();
  trova::Reconcile(members, managed, trova::StopRequest{}, actions);
  p.reconcile = Since(t);

  t = Clock::now();
  if (!context.stateDatabase.Save(members)) std::fprintf(stderr, "cycle_bench: save failed\n");
  p.save = Since(t);
  p.logLines = LogLineCount(w) - linesBefore;
  return p;
}

// The per-operation floors, measured in this run on this machine.
struct OperationFloors {
  double session = 0;      // open session + unblock + close, seconds
  double keptSession = 0;  // unblock on a session kept open, seconds
  double logLine = 0;      // open + write + fdatasync + close of one line, seconds
};

OperationFloors MeasureOperationFloors(trova::testkit::World& w, const std::string& user,
                                       int samples) {
  OperationFloors f;
  const SessionOpenRecord record =
      w.hsm().Record(trova::testkit::kOperator, trova::testkit::kOperatorPassword);
  int failed = 0;
  auto t = Clock::now();
  for (int i = 0; i < samples; ++i) {
    OrvSession s = nullptr;
    if (OrvOpenSession(&s, 16, &record, sizeof record, 9) != ORV_OK) {
      ++failed;
      continue;
    }
    if (OrvSetUserParam(s, ORV_PARAM_UNBLOCK, user.c_str(), 15, 0) != ORV_OK) ++failed;
    OrvCloseSession(&s, 0);
  }
  f.session = Since(t) / samples;
  OrvSession kept = nullptr;
  if (OrvOpenSession(&kept, 16, &record, sizeof record, 9) == ORV_OK) {
    t = Clock::now();
    for (int i = 0; i < samples; ++i) {
      if (OrvSetUserParam(kept, ORV_PARAM_UNBLOCK, user.c_str(), 15, 0) != ORV_OK) ++failed;
    }
    f.keptSession = Since(t) / samples;
    OrvCloseSession(&kept, 0);
  } else {
    ++failed;
  }
  if (failed != 0) std::fprintf(stderr, "cycle_bench: %d floor operations failed\n", failed);

  // A line of the usual length, in the log's own folder (same file system).
  const std::string path = w.productFolder() + "/data/floor.log";
  const std::string line =
      "15/12/2026 12:00:00 [1a2b] [Info] O usuario [A0123456789abcd] foi desbloqueado no "
      "HSM/Brivet\r\n";
  t = Clock::now();
  for (int i = 0; i < samples; ++i) {
    if (!trova::logfile::AppendLocked(path, line)) ++failed;
  }
  f.logLine = Since(t) / samples;
  std::remove(path.c_str());
  return f;
}

double Floor(trova::testkit::World& w, const std::string& groupDn) {
  auto& f = w.facts();
  auto t = Clock::now();
  std::string out;
  int rc = RunCommand({"/usr/bin/ldapsearch", "-LLL", "-ZZ", "-H",
                       "ldap://" + f.Get("SAMBA_DC_HOST"), "-x", "-D", f.Get("SAMBA_DC_USER_DN"),
                       "-w", f.Get("SAMBA_DC_USER_PASSWORD"), "-b", f.Get("SAMBA_DC_BASE_DN"), "-E",
                       "pr=1000/noprompt", "(memberOf=" + groupDn + ")", "cn", "sAMAccountName"},
                      {{"LDAPTLS_CACERT", f.Get("SAMBA_DC_CA_FILE")}}, &out);
  double ldap = Since(t);
  if (rc != 0) std::fprintf(stderr, "cycle_bench: ldapsearch failed: %s\n", out.c_str());
  t = Clock::now();
  rc = RunCommand(
      {trova::testkit::OrvtoolPath(), "--host", w.hsm().address(), "--port", "4433", "--ca",
       w.hsm().caFile(), "--user", "master", "--password-env", "BENCH_PW", "list-users"},
      {{"BENCH_PW", trova::testkit::kMasterPassword}}, &out);
  double list = Since(t);
  if (rc != 0) std::fprintf(stderr, "cycle_bench: orvtool failed: %s\n", out.c_str());
  std::printf("  floor: ldapsearch %.2f s + orvtool list-users %.2f s = %.2f s\n", ldap, list,
              ldap + list);
  return ldap + list;
}

void Report(const char* name, const Phases& p, double directoryFloor, const OperationFloors& f) {
  std::printf("%s: %zu members, %zu HSM users, %zu log lines written\n", name, p.members,
              p.hsmUsers, p.logLines);
  std::printf(
      "  directory %.2f s, HSM list %.2f s, reconciliation %.2f s, save %.2f s, total %.2f s\n",
      p.directory, p.hsmList, p.reconcile, p.save, p.Total());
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

// CPU time (user + system, in clock ticks) of a process so far.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
}

// trovasync -c between two cycles: the CPU it uses while it waits.
void IdleCpu(trova::testkit::World& w) {
  w.ClearLog();
  auto child = w.StartService();
  if (!w.WaitForLine("Console|" + std::string(71, '-'), 1, std::chrono::seconds(600))) {
    std::fprintf(stderr, "cycle_bench: the service's first cycle did not end\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the save finish
  const long long before = CpuTicks(child->pid());
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const long long after = CpuTicks(child->pid());
  child->Signal(SIGTERM);
  child->Wait(std::chrono::seconds(60));
  std::printf(
      "idle worker: %.0f ms of CPU in 20 s of waiting\n",
      static_cast<double>(after - before) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  trova::testkit::World world;
  if (!world.ready()) {
    std::fprintf(stderr, "cycle_bench: %s\n", world.why().c_str());
    return 1;
  }
  std::string groupDn;
  {
    std::string out;
    int rc = RunCommand({TROVA_SCRIPTS_DIR "/samba-dc.sh", "bulk-group",
                         "Bench " + std::to_string(n), std::to_string(n)},
                        {}, &out, nullptr, std::chrono::minutes(30));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    groupDn = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    if (rc != 0 || groupDn.rfind("CN=", 0) != 0) {
      std::fprintf(stderr, "cycle_bench: bulk-group failed: %s\n", out.c_str());
      return 1;
    }
  }
  world.Configure(groupDn, "no");

  // The service's own set-up, in this process, in service mode (no console lines).
  setenv("TROVA_BASE_DIR", world.base().c_str(), 1);
  trova::SetCurrentDeployment(world.deployment());
  trova::ServiceLog::SetBaseFolder(trova::WidenText(world.base()));
  trova::SetRunMode(trova::RunMode::Service);
  trova::ServiceContext context(world.deployment(), trova::GetRemovalAllowancePath());
  trova::LoadDirectorySettings(context);

  std::printf("cycle_bench: %d members\n", n);
  Phases none = RunCycle(world, context);
  const double floorB = Floor(world, groupDn);
  // The per-operation floors on a user the first cycle created.
  std::vector<std::string> names;
  {
    trova::HsmSettings login;
    trova::LoadHsmSettings(login);
    trova::ListHsmUsers(login, &names);
  }
  std::string sample;
  for (const std::string& name : names) {
    if (trova::IsManagedIdentifier(name)) sample = name;
  }
  if (sample.empty()) {
    std::fprintf(stderr, "cycle_bench: the first cycle created no user\n");
    return 1;
  }
  const OperationFloors floors = MeasureOperationFloors(world, sample, std::min(n, 1000));
  std::printf("operation floors (%d samples each):\n", std::min(n, 1000));
  std::printf("  open session + unblock + close : %8.3f ms (the service's session operation)\n",
              floors.session * 1e3);
  std::printf(
      "  unblock on a session kept open : %8.3f ms (out of reach: one session per "
      "operation)\n",
      floors.keptSession * 1e3);
  std::printf("  log line open+write+fdatasync+close: %8.3f ms\n", floors.logLine * 1e3);
  Report("(b) none present (creations)", none, floorB, floors);
  Phases all = RunCycle(world, context);
  Report("(a) all present (unblocks)", all, Floor(world, groupDn), floors);

  IdleCpu(world);

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS: %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
