// The manager's view of the service manager: the state of the unit
// "trovasync.service", and requests to start or stop it. Requests do not
// wait for the new state; the next query shows it.
//
// The platform's implementation (service_manager_systemd.cc on Linux) talks
// to systemd over D-Bus; tests of the dialog's tables may give a fake.
// An object is used from one thread at a time; each call opens and closes
// its own connection, so nothing is held between calls.
#pragma once

#include <memory>

namespace trova {

enum class ServiceState { kStopped, kRunning, kUndefined };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // False when the state cannot be known: the service manager cannot be
  // reached, or the service is not installed. *state is set only on success.
  virtual bool QueryState(ServiceState* state) = 0;
  // 0 when the request was accepted, else the system's error number (never
  // negative; 0 is replaced by EIO when the system gives none).
  virtual int Start() = 0;
  virtual int Stop() = 0;
};

// The platform's service manager: systemd's system instance, or the calling
// user's instance when the environment variable TROVA_SYSTEMD_SCOPE is
// "user". Never null.
std::unique_ptr<ServiceManager> NewPlatformServiceManager();

}  // namespace trova
