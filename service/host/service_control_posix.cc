#include <system_error>
#include <thread>

#include "service/host/service_control.h"
#include "service/host/service_control_link.h"

namespace trova {

bool StartServiceDispatcher() {
  // Not started by systemd: refused at once, and the run ends normally.
  if (!StartedByServiceManager()) return false;
  std::thread service;
  try {
    service = std::thread(ServiceMain, 0, nullptr);
  } catch (const std::system_error&) {
    return false;
  }
  service.join();
  return true;
}

}  // namespace trova
