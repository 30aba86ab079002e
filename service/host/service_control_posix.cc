/*
 * Reports the service's state to systemd and runs the service body on a thread of its own.
 * NOTIFY_SOCKET decides everything here: when it is unset or empty, registration and the
 * dispatcher return false and an early failure goes unreported. The link keeps no state, so each
 * Publish builds its whole datagram from the record through NotificationText.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "service/host/service_control.h"

namespace trova {
namespace {

const char* NotifySocket() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0' ? socket : nullptr;
}

class NotifySocketLink final : public ServiceManagerLink {
 public:
  bool Register() override {
    const char* socket = NotifySocket();
    if (socket == nullptr) return false;
    if (socket[0] != '/' && socket[0] != '@') return false;
    // The strict comparison leaves room for a terminator: with the 108-byte sun_path of Linux, 107
    // characters is the longest name accepted.
    return std::strlen(socket) < sizeof(sockaddr_un{}.sun_path);
  }

  bool Publish(const ServiceStatusRecord& record, const std::string& statusText) override {
    // sd_notify returns 0 when the variable is unset and a negative code on failure, so only a
    // positive result counts as sent. The first argument, 0, keeps NOTIFY_SOCKET in the
    // environment for later reports.
    return sd_notify(0, NotificationText(record, statusText).c_str()) > 0;
  }
};

}  // namespace

bool StartedByServiceManager() {
  return NotifySocket() != nullptr;
}

std::unique_ptr<ServiceManagerLink> MakePlatformServiceLink(ServiceStatus& /*status*/) {
  return std::make_unique<NotifySocketLink>();
}

void ReportEarlyFailure(const std::string& statusText) {
  if (StartedByServiceManager()) sd_notify(0, ("STATUS=" + statusText).c_str());
}

bool StartServiceDispatcher(const std::function<void()>& serviceMain) {
  // Not started by systemd: refused at once, and the run ends normally.
  if (!StartedByServiceManager()) return false;
  std::thread service;
  try {
    service = std::thread(serviceMain);
  } catch (const std::system_error&) {
    // No thread was created, so serviceMain has not run, just as in the refusal above.
    return false;
  }
  service.join();
  return true;
}

ServiceManagerNames PlatformServiceManagerNames() {
  return {"serviço do systemd", "a unidade do systemd"};
}

std::string NotificationText(const ServiceStatusRecord& record, const std::string& statusText) {
  // A newline ends a field, so statusText has to be a single line.
  std::string text = "STATUS=" + statusText + "\n";
  const bool pending =
      record.currentState == kServiceStartPending || record.currentState == kServiceStopPending;
  if (record.currentState == kServiceRunning) text += "READY=1\n";
  if (record.currentState == kServiceStopPending) text += "STOPPING=1\n";
  if (pending) {
    // Widened to 64 bits before multiplying: a hint above 4,294,967 ms would overflow 32 bits.
    // 30000 ms becomes 30000000.
    text += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{record.waitHint} * 1000) + "\n";
  }
  if (record.win32ExitCode != 0) {
    text += "ERRNO=" + std::to_string(record.win32ExitCode) + "\n";
    text += "EXIT_STATUS=" + std::to_string(record.serviceSpecificExitCode) + "\n";
  }
  text += "X_TROVA_STATE=" + std::to_string(record.currentState) + "\n";
  text += "X_TROVA_CHECKPOINT=" + std::to_string(record.checkPoint);
  return text;
}

}  // namespace trova
