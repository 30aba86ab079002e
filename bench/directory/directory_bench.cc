// Benchmark: QueryGroupMembers on a large group of the Samba AD test DC,
// beside the floor measured in the same run: ldapsearch reading cn and
// sAMAccountName of the same members with one paged (memberOf=<group>) search
// over StartTLS with the same account.
//
//   directory_bench [--size N] [--runs R] [--window W] [--step S]
//   (--window and --step override the deployment's read window and range step)
//
// Its set-up makes sure the group "Bench Group <N>" holds N users
// (scripts/samba-dc.sh bulk-group; the first run for 10,000 takes minutes,
// later runs find it ready). Needs the DC running (scripts/samba-dc.sh start).
// Prints the best time of R runs of each and their ratio; exits 1 when either
// side does not return N members.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/deployment.h"
#include "common/settings.h"
#include "common/text.h"
#include "service/group/group_query.h"
#include "service/log/run_mode.h"
#include "tests/support/process.h"
#include "tests/support/product_base.h"
#include "tests/support/samba.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trova;
  size_t size = 10000;
  int runs = 3;
  int window = 0;
  int step = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size") size = std::stoul(argv[i + 1]);
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--window") window = std::atoi(argv[i + 1]);
    if (flag == "--step") step = std::atoi(argv[i + 1]);
  }
  testkit::SambaFacts facts;
  if (!facts.ok()) {
    std::fprintf(stderr, "no Samba DC facts at %s; run scripts/samba-dc.sh start\n",
                 testkit::SambaFacts::Path().c_str());
    return 2;
  }

  // Set-up: the group and its users.
  const std::string name = "Bench Group " + std::to_string(size);
  std::string output;
  const auto setupStart = Clock::now();
  // Provisioning 10,000 members takes minutes.
  int rc = testkit::RunCommand(
      {TROVA_SCRIPTS_DIR "/samba-dc.sh", "bulk-group", name, std::to_string(size)}, {}, &output,
      nullptr, std::chrono::minutes(30));
  if (rc != 0) {
    std::fprintf(stderr, "set-up failed:\n%s\n", output.c_str());
    return 2;
  }
  std::string groupDn = Trim(output);
  groupDn = groupDn.substr(groupDn.rfind('\n') + 1);
  std::printf("set-up: %s with %zu members (%.1f s)\n", groupDn.c_str(), size,
              Seconds(Clock::now() - setupStart));

  // The query as the service makes it.
  testkit::ProductBase base;
  base.UseForServiceLog();
  SetRunMode(RunMode::Service);
  Deployment deployment = testkit::TestDeployment(facts);
  if (window > 0) deployment.directoryReadWindow = window;
  if (step > 0) deployment.directoryRangeStep = step;
  SyncSettings s;
  GroupQuery query{deployment, s};
  std::printf("read window %d, range step %d\n", deployment.directoryReadWindow,
              deployment.directoryRangeStep);
  s.directoryPath = u"LDAP://" + WidenText(facts.Get("SAMBA_DC_HOST"));
  s.directoryUser = WidenText(facts.Get("SAMBA_DC_USER"));
  s.directoryPassword = WidenText(facts.Get("SAMBA_DC_USER_PASSWORD"));
  s.groupDn = Utf8ToNarrow(groupDn);

  double bestQuery = 1e9, bestFloor = 1e9;
  size_t queried = 0, floorCount = 0;
  for (int r = 0; r < runs; ++r) {
    MemberList members;
    auto t0 = Clock::now();
    bool ok = QueryGroupMembers(query, members, StopRequest{});
    bestQuery = std::min(bestQuery, Seconds(Clock::now() - t0));
    queried = ok ? members.size() : 0;

    // The floor: one paged search of the members' two attributes.
    const std::string user =
        facts.Get("SAMBA_DC_USER") + "@" + AsciiLower(facts.Get("SAMBA_DC_REALM"));
    setenv("LDAPTLS_CACERT", facts.Get("SAMBA_DC_CA_FILE").c_str(), 1);
    t0 = Clock::now();
    rc = testkit::RunCommand(
        {"ldapsearch", "-LLL", "-x", "-ZZ", "-H", "ldap://" + facts.Get("SAMBA_DC_HOST"), "-D",
         user, "-w", facts.Get("SAMBA_DC_USER_PASSWORD"), "-E", "pr=1000/noprompt", "-b",
         facts.Get("SAMBA_DC_BASE_DN"), "(memberOf=" + groupDn + ")", "cn", "sAMAccountName"},
        {}, &output);
    bestFloor = std::min(bestFloor, Seconds(Clock::now() - t0));
    floorCount = 0;
    for (size_t p = output.find("\ndn: "); p != std::string::npos;
         p = output.find("\ndn: ", p + 1)) {
      ++floorCount;
    }
    if (output.rfind("dn: ", 0) == 0) ++floorCount;
    if (rc != 0) floorCount = 0;
  }
  std::printf("QueryGroupMembers: %zu members, best of %d: %.3f s (%.0f members/s)\n", queried,
              runs, bestQuery, static_cast<double>(queried) / bestQuery);
  std::printf("ldapsearch floor:  %zu members, best of %d: %.3f s (%.0f members/s)\n", floorCount,
              runs, bestFloor, static_cast<double>(floorCount) / bestFloor);
  std::printf("ratio query/floor: %.2f\n", bestQuery / bestFloor);
  if (queried != size || floorCount != size) {
    std::fprintf(stderr, "member counts differ from %zu\n", size);
    return 1;
  }
  return 0;
}
