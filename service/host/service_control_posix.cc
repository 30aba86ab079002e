#include <cstdlib>

#include "service/host/service_control.h"

namespace trova {

bool StartServiceDispatcher() {
  // Not started by systemd: refused at once, and the run ends normally.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || socket[0] == '\0') return false;
  // Running under systemd arrives with the service-control work; until then
  // the dispatcher refuses in every case.
  return false;
}

void ReportStatusTick() {}

void HandleStopSignal() {}

}  // namespace trova
