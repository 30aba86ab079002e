// cycle_bench on Linux: makes the peers and the files, then measures (the
// measuring part, cycle_phases.h, is the same on every platform). It takes a
// group of N disabled members on the Samba test DC, a private orvhsmd with
// the operator and the integration account as the manager prepares them,
// and a base folder with the deployment and settings files, and then
//   - runs the cycles in this process with the directory floor of the Linux
//     tools (ldapsearch, orvtool list-users), or
//   - with --wine DIR, runs the Windows build's cycle_bench.exe from DIR
//     under wine on the same peers (its paths through wine's drive Z:),
//     which times orvtool.exe list-users itself and takes the ldapsearch
//     figures measured here, where ldapsearch runs;
// then the idle worker's CPU: trovasync -c (or trovasync.exe -c under wine)
// between two cycles, and this process's peak RSS.
//
//   build/bin/cycle_bench [N]                       (default 10000; CI's smoke run uses 200)
//   build/bin/cycle_bench --wine DIR [N]            (scripts/windows-bench.sh sets wine up)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/cycle_phases.h"
#include "tests/support/files.h"
#include "tests/support/world.h"

namespace {

using Clock = std::chrono::steady_clock;
using trova::bench::DirectoryFloor;
using trova::testkit::RunCommand;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// ldapsearch of the members' attributes (paged memberOf search), seconds.
double TimeLdapsearch(trova::testkit::World& w, const std::string& groupDn) {
  auto& f = w.facts();
  const auto t = Clock::now();
  std::string out;
  const int rc =
      RunCommand({"/usr/bin/ldapsearch", "-LLL", "-ZZ", "-H", "ldap://" + f.Get("SAMBA_DC_HOST"),
                  "-x", "-D", f.Get("SAMBA_DC_USER_DN"), "-w", f.Get("SAMBA_DC_USER_PASSWORD"),
                  "-b", f.Get("SAMBA_DC_BASE_DN"), "-E", "pr=1000/noprompt",
                  "(memberOf=" + groupDn + ")", "cn", "sAMAccountName"},
                 {{"LDAPTLS_CACERT", f.Get("SAMBA_DC_CA_FILE")}}, &out);
  const double seconds = Since(t);
  if (rc != 0) std::fprintf(stderr, "cycle_bench: ldapsearch failed: %s\n", out.c_str());
  return seconds;
}

// One `orvtool list-users` as master, seconds.
double TimeOrvtoolList(trova::testkit::World& w) {
  const auto t = Clock::now();
  std::string out;
  const int rc = RunCommand(
      {trova::testkit::OrvtoolPath(), "--host", w.hsm().address(), "--port", "4433", "--ca",
       w.hsm().caFile(), "--user", "master", "--password-env", "BENCH_PW", "list-users"},
      {{"BENCH_PW", trova::testkit::kMasterPassword}}, &out);
  const double seconds = Since(t);
  if (rc != 0) std::fprintf(stderr, "cycle_bench: orvtool failed: %s\n", out.c_str());
  return seconds;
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

// A process of this machine whose first argument names `program` and whose
// environment holds `variable` (NAME=value); -1 when there is none. Under
// wine the Windows program's process has its own path as first argument.
pid_t ProcessOf(const std::string& program, const std::string& variable) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = trova::testkit::ReadBytes(entry.path() / "cmdline").value_or("");
    command = command.substr(0, command.find('\0'));
    if (command.find(program) == std::string::npos) continue;
    const std::string environment =
        trova::testkit::ReadBytes(entry.path() / "environ").value_or("");
    if (environment.find(variable + '\0') != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// The wine that runs the Windows build's programs: scripts/windows-bench.sh
// names the prefix and keeps a wine server alive.
struct Wine {
  std::string bin;  // folder of the Windows programs
  trova::testkit::Env env;
};

Wine WineFor(const std::string& bin) {
  Wine wine{bin, {}};
  for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) wine.env[name] = value;
  }
  if (wine.env.count("WINEDEBUG") == 0) wine.env["WINEDEBUG"] = "-all";
  return wine;
}

// The service between two cycles: the CPU its process uses while it waits.
// The Linux program is stopped with SIGTERM; the Windows one runs on a
// terminal of its own, as at a console, and ends on Escape.
void IdleCpu(trova::testkit::World& w, const Wine* wine) {
  w.ClearLog();
  std::unique_ptr<trova::testkit::Child> service;
  std::unique_ptr<trova::testkit::TerminalChild> console;
  if (wine == nullptr) {
    service = w.StartService();
  } else {
    trova::testkit::Env env = wine->env;
    env["TROVA_BASE_DIR"] = w.ForProgram(w.base());
    console = std::make_unique<trova::testkit::TerminalChild>(
        std::vector<std::string>{"wine", wine->bin + "/trovasync.exe", "-c"}, env);
  }
  pid_t pid = service ? service->pid() : console->pid();
  const auto stop = [&] {
    if (service) service->Signal(SIGTERM);
    if (console) console->Type("\x1b");
    if (service) service->Wait(std::chrono::seconds(60));
    if (console) console->Wait(std::chrono::seconds(60));
  };
  if (!w.WaitForLine("Console|" + std::string(71, '-'), 1, std::chrono::seconds(600))) {
    std::fprintf(stderr, "cycle_bench: the service's first cycle did not end\n");
    stop();
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the save finish
  // Under wine, the Windows program's process, and wine's server for the
  // prefix, which keeps the time of the program's waits.
  pid_t server = -1;
  if (wine != nullptr) {
    pid = ProcessOf("trovasync.exe", "TROVA_BASE_DIR=" + w.ForProgram(w.base()));
    const auto prefix = wine->env.find("WINEPREFIX");
    if (prefix != wine->env.end()) server = ProcessOf("wineserver", "WINEPREFIX=" + prefix->second);
  }
  const long long before = CpuTicks(pid), serverBefore = CpuTicks(server);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const long long after = CpuTicks(pid), serverAfter = CpuTicks(server);
  stop();
  if (before < 0 || after < 0) {
    std::fprintf(stderr, "cycle_bench: the service's CPU time could not be read\n");
    return;
  }
  const auto ms = [](long long ticks) {
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  std::printf("idle worker: %.0f ms of CPU in 20 s of waiting", ms(after - before));
  if (serverBefore >= 0 && serverAfter >= 0) {
    std::printf(" (wine's server meanwhile: %.0f ms)", ms(serverAfter - serverBefore));
  }
  std::printf("\n");
}

// The Windows program under wine on this world; its figures are copied to
// standard output. The ldapsearch figures it prints are measured here, one
// for each cycle, before it starts (the directory does not change between
// the cycles).
int RunUnderWine(trova::testkit::World& w, const std::string& groupDn, int n, const Wine& wine) {
  const double first = TimeLdapsearch(w, groupDn);
  const double second = TimeLdapsearch(w, groupDn);
  trova::testkit::Env env = wine.env;
  env["TROVA_BASE_DIR"] = w.ForProgram(w.base());
  env["BENCH_PW"] = trova::testkit::kMasterPassword;
  trova::testkit::TempDir scratch;
  trova::testkit::Child bench(
      {"wine", wine.bin + "/cycle_bench.exe", std::to_string(n), "--ldapsearch-seconds",
       std::to_string(first), std::to_string(second)},
      env, scratch / "out", scratch / "err");
  const int code = bench.Wait(std::chrono::minutes(60));
  std::fputs(trova::testkit::ReadBytes(scratch / "out").value_or("").c_str(), stdout);
  std::fputs(trova::testkit::ReadBytes(scratch / "err").value_or("").c_str(), stderr);
  std::fflush(stdout);
  if (code != 0) std::fprintf(stderr, "cycle_bench: cycle_bench.exe ended with %d\n", code);
  return code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<Wine> wine;
  int arg = 1;
  if (argc > 2 && std::string(argv[1]) == "--wine") {
    wine = std::make_unique<Wine>(WineFor(argv[2]));
    arg = 3;
  }
  const int n = argc > arg ? std::atoi(argv[arg]) : 10000;
  trova::testkit::World world(wine ? trova::testkit::ProgramPaths::kWineDriveZ
                                   : trova::testkit::ProgramPaths::kNative);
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

  int code = 0;
  if (wine) {
    code = RunUnderWine(world, groupDn, n, *wine);
  } else {
    setenv("TROVA_BASE_DIR", world.base().c_str(), 1);
    code = trova::bench::RunCycleBench(n, [&world, &groupDn] {
      return DirectoryFloor{TimeLdapsearch(world, groupDn), TimeOrvtoolList(world)};
    });
  }
  if (code != 0) return code;

  IdleCpu(world, wine.get());

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS%s: %.1f MB\n", wine ? " (this Linux driver)" : "",
              static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
