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

// What a query of the service's state found.
enum class ServiceQuery {
  kKnown,         // the state was read
  kNotInstalled,  // the service manager answers, but has no usable unit
  kNoManager,     // no service manager answers: no system bus to reach, or
                  // no systemd on it (systemd is not PID 1 here), or a call
                  // that went unanswered
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // *state is set only when the answer is kKnown.
  virtual ServiceQuery Query(ServiceState* state) = 0;
  // False when the state cannot be known, whatever the reason.
  bool QueryState(ServiceState* state) { return Query(state) == ServiceQuery::kKnown; }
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
