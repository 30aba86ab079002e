#include "service/host/service_control.h"

#include <memory>

#include "service/engine/sync_cycle.h"
#include "service/host/entry.h"
#include "service/host/service_control_link.h"
#include "service/host/service_status.h"

namespace trova {

void ServiceMain(int /*argc*/, char** /*argv*/) {
  // The status handle lives as long as the process: a report may still be
  // under way on another thread while this procedure returns.
  static std::unique_ptr<ServiceManagerLink> link = MakePlatformServiceLink();
  SetCycleObserver(&RecordCycleOutcome);
  RunServiceMain(*link, RunUntilStopped);
  SetCycleObserver(nullptr);
}

void ReportStatusTick() {
  ReportStatus(kKeepState, kNextCheckpoint);
}

void HandleStopSignal() {
  DeliverStopControl();
}

}  // namespace trova
