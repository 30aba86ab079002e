// The manager's view of the service manager: the state of the service
// trovasync (on Linux the unit "trovasync.service"), and requests to start
// or stop it. Requests do not wait for the new state; the next query shows
// it.
//
// The platform's implementation talks to systemd over D-Bus on Linux
// (service_manager_systemd.cc) and to the service control manager on
// Windows (service_manager_windows.cc); tests of the dialog's tables may
// give a fake. An object is used from one thread at a time; each call opens
// and closes its own connection, so nothing is held between calls.
#pragma once

#include <memory>
#include <string>

namespace trova {

enum class ServiceState { kStopped, kRunning, kUndefined };

// What a query of the service's state found.
enum class ServiceQuery {
  kKnown,         // the state was read
  kNotInstalled,  // the service manager answers, but has no usable unit
  kNoManager,     // no service manager answers: no system bus to reach, or
                  // no systemd on it (systemd is not PID 1 here), or a call
                  // that went unanswered; on Windows, the service control
                  // manager could not be reached
  kAccessDenied,  // the service manager refuses this account (Windows: the
                  // manager and the service are opened with full access,
                  // which needs an administrator; reading a unit's state
                  // over D-Bus needs no rights, so Linux never answers this)
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // *state is set only when the answer is kKnown.
  virtual ServiceQuery Query(ServiceState* state) = 0;
  // False when the state cannot be known, whatever the reason.
  bool QueryState(ServiceState* state) { return Query(state) == ServiceQuery::kKnown; }
  // Why the last Query did not give kKnown, in the administrator's words
  // (UTF-8, with accents), naming this platform's service manager and, where
  // the platform gives one, the system's error code; "" after kKnown.
  virtual std::string QueryProblem() const = 0;
  // 0 when the request was accepted, else the system's error number: the
  // errno on Linux (0 is replaced by EIO when the system gives none), the
  // GetLastError code on Windows. Never negative.
  virtual int Start() = 0;
  virtual int Stop() = 0;
};

// The platform's service manager: on Linux systemd's system instance, or
// the calling user's instance when the environment variable
// TROVA_SYSTEMD_SCOPE is "user"; on Windows the local service control
// manager. Never null.
std::unique_ptr<ServiceManager> NewPlatformServiceManager();

}  // namespace trova
