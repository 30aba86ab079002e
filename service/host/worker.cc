/*
 * Drives the synchronisation from one thread: it starts the HSM library, reads the settings, then
 * waits and runs a cycle in turn. The wait comes first, so the pendingWait already in the context
 * delays the first cycle. Each cycle's outcome decides the next wait through NextWaitSeconds. The
 * stop flag is tested after every slice and around each cycle, and a stop leads to the common end,
 * where the library is finalised.
 */
#include "service/host/worker.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/deployment.h"
#include "common/settings.h"
#include "common/text.h"
#include "orvclient/orvclient.h"
#include "service/engine/sync_cycle.h"
#include "service/host/stop_event.h"
#include "service/log/service_log.h"

namespace trova {
namespace {

constexpr auto kSlice = std::chrono::milliseconds(400);

int32_t ClampedPeriodSeconds(long long minutes) {
  // Clamped before multiplying, so the product fits: 35,791,394 * 60 = 2,147,483,640, just under
  // INT32_MAX.
  if (minutes > kMaxUpdateMinutes) minutes = kMaxUpdateMinutes;
  if (minutes < -kMaxUpdateMinutes) minutes = -kMaxUpdateMinutes;
  return static_cast<int32_t>(minutes * 60);
}

}  // namespace

int32_t WaitSlices(int32_t pendingWait) {
  // Mirrors the wait loop: before slice n+1 the test is floor(n / 2.5) >= W.
  int32_t slices = 0;
  // (2 * n) / 5 is floor(n / 2.5) in whole numbers. For a wait of 10 the test first fails at n =
  // 25, giving 24 slices, or 9.6 seconds.
  for (int64_t n = 1; (2 * n) / 5 < pendingWait; ++n) ++slices;
  return slices;
}

int32_t NextWaitSeconds(int32_t updatePeriod, int failedInRow) {
  constexpr int32_t kLongestBackOff = 60;
  if (failedInRow <= 0) return updatePeriod;
  // Failures 1, 2, 3 and 6 give 1, 2, 4 and 32 seconds; from the seventh on it is 60. The separate
  // case also keeps the shift small however long the failures last.
  const int32_t backOff = failedInRow > 6
                              ? kLongestBackOff
                              : std::min(kLongestBackOff, int32_t{1} << (failedInRow - 1));
  return std::max(updatePeriod, backOff);
}

bool LoadDirectorySettings(ServiceContext& context) {
  std::u16string group, frequency;
  SyncSettings& s = context.settings;
  ReadDirectorySettings(&s, &group, &frequency);
  if (s.directoryPath.empty() || s.directoryUser.empty() || s.directoryPassword.empty() ||
      group.empty()) {
    return false;
  }
  s.groupDn = NarrowText(group);
  // Without a frequency the update period keeps its earlier value, as it does when the settings
  // are incomplete.
  if (!frequency.empty()) {
    context.updatePeriod = ClampedPeriodSeconds(ParseLeadingInteger(NarrowText(frequency)));
  }
  return true;
}

bool LoadHsmTrustAnchor(const Deployment& deployment, TrustRefusal* refusal) {
  const std::string& caFile = deployment.hsmCaFile;
  TrustRefusal found;
  if (!CheckTrustedFile(caFile, &found).ok()) {
    ServiceLog::Write(LogLevel::Error, "O arquivo da CA do HSM/Brivet %s foi recusado: %s",
                      WidenText(caFile), WidenText(found.ForLog()));
    OrvSetTrustFile(nullptr);
    if (refusal != nullptr) *refusal = found;
    return false;
  }
  return OrvSetTrustFile(caFile.c_str()) == ORV_OK;
}

void WorkerThread(ServiceContext& context) {
  if (!context.hsmLibraryStarted) {
    OrvInitialize(0);
    // The HSM's certificate is checked against the deployment's CA file.
    LoadHsmTrustAnchor(context.deployment);
    context.hsmLibraryStarted = true;
  }
  LoadDirectorySettings(context);
  ServiceLog::Write(LogLevel::Info, "Atualizacao do HSM/Brivet a cada %d minuto(s)",
                    context.updatePeriod / 60);
  if (!StopEvent::IsSet()) {
    int failedInRow = 0;
    for (;;) {
      if (StopEvent::IsSet()) {
        // The flag is already set; this call is for its log line, since SetQuietly may have set
        // the flag without one.
        StopEvent::Notify(true);
        break;
      }
      bool stopped = false;
      for (int64_t n = 1;; ++n) {
        // Tested before the sleep, so a wait of 0 or less goes straight to the cycle.
        if ((2 * n) / 5 >= context.pendingWait) break;  // floor(n / 2.5) >= PendingWait
        std::this_thread::sleep_for(kSlice);
        if (StopEvent::IsSet()) {
          StopEvent::Notify(true);
          stopped = true;
          break;
        }
      }
      if (stopped) break;
      // Stands only if the stop arrives before the cycle; otherwise the cycle's outcome replaces
      // it below.
      context.pendingWait = context.updatePeriod;
      if (StopEvent::IsSet()) break;
      CycleOutcome outcome;
      RunSyncCycle(context, HostStopRequest(), &outcome);
      // A cycle that could not read the directory or reach the HSM delays the
      // next one; one that got through both resets the back-off.
      failedInRow = outcome.directoryRead && outcome.hsmReached ? 0 : failedInRow + 1;
      context.pendingWait = NextWaitSeconds(context.updatePeriod, failedInRow);
      if (StopEvent::IsSet()) break;
    }
  }
  ServiceLog::Write(LogLevel::Info, "As pesquisas no AD foram canceladas");
  OrvFinalize();
}

}  // namespace trova
