// Benchmark: "open session, unblock one user, close session" per second
// against a local orvhsmd, beside the floor: one unblock request on a session
// that is already open. Prints both figures and their ratio.
//
//   hsm_bench [--ops N] [--threads T]
//
// With several threads each runs its own sequence (as several callers would);
// the figures are totals over all threads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvclient/orvclient.h"
#include "tests/support/hsm_sim.h"

namespace {

using trova::testkit::SimulatedHsm;
constexpr char kOperator[] = "operador";
constexpr char kOperatorPassword[] = "Senha-Op-1";
constexpr char kUser[] = "A0123456789abcd";

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs `body` ops times on each of `threads` threads; operations per second.
template <class Body>
double Measure(int ops, int threads, Body body) {
  std::vector<std::thread> pool;
  std::vector<int> failures(threads, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] { failures[t] = body(ops); });
  }
  for (auto& th : pool) th.join();
  const double elapsed = Seconds(start);
  int failed = 0;
  for (int f : failures) failed += f;
  if (failed) fprintf(stderr, "hsm_bench: %d operations failed\n", failed);
  return ops * threads / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int ops = 20000, threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--ops")) ops = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--threads")) threads = atoi(argv[i + 1]);
  }
  if (ops <= 0 || threads <= 0) {
    fprintf(stderr, "uso: hsm_bench [--ops N] [--threads T]\n");
    return 2;
  }
  SimulatedHsm hsm;
  if (!hsm.initialized() || !hsm.Start()) {
    fprintf(stderr, "hsm_bench: orvhsmd did not start\n%s", hsm.Log().c_str());
    return 1;
  }
  OrvInitialize(0);
  OrvSetTrustFile(hsm.caFile().c_str());
  if (hsm.CreateUser(kOperator, kOperatorPassword, ORV_ACL_OPERATOR) != ORV_OK ||
      hsm.CreateUser(kUser, "Inicial-1", 79) != ORV_OK) {
    fprintf(stderr, "hsm_bench: setup failed\n");
    return 1;
  }
  const SessionOpenRecord record = hsm.Record(kOperator, kOperatorPassword);

  auto fullOperation = [&](int n) {
    int failed = 0;
    for (int i = 0; i < n; ++i) {
      OrvSession s = nullptr;
      if (OrvOpenSession(&s, 16, &record, sizeof record, 9) != ORV_OK) {
        ++failed;
        continue;
      }
      if (OrvSetUserParam(s, ORV_PARAM_UNBLOCK, kUser, 15, 0) != ORV_OK) ++failed;
      OrvCloseSession(&s, 0);
    }
    return failed;
  };
  auto floorOperation = [&](int n) {
    OrvSession s = nullptr;
    if (OrvOpenSession(&s, 16, &record, sizeof record, 9) != ORV_OK) return n;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
      if (OrvSetUserParam(s, ORV_PARAM_UNBLOCK, kUser, 15, 0) != ORV_OK) ++failed;
    }
    OrvCloseSession(&s, 0);
    return failed;
  };

  Measure(std::max(ops / 20, 10), threads, fullOperation);  // warm-up: connections, login memory
  const double full = Measure(ops, threads, fullOperation);
  const double floor = Measure(ops, threads, floorOperation);
  printf("hsm_bench: %d thread(s), %d operations each\n", threads, ops);
  printf("  open session + unblock + close : %10.0f ops/s\n", full);
  printf("  floor (unblock on open session): %10.0f ops/s\n", floor);
  printf("  floor / full                   : %10.2f\n", floor / full);
  OrvFinalize();
  return hsm.Stop() == 0 ? 0 : 1;
}
