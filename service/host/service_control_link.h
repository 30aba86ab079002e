// The platform's service manager behind ServiceManagerLink.
//
// On Linux it is systemd's notification socket (NOTIFY_SOCKET, sd_notify).
// Each report is one datagram:
//   STATUS=<the state in words and the last cycle's outcome>
//   READY=1                      when running
//   STOPPING=1                   when stop pending
//   EXTEND_TIMEOUT_USEC=<n>      the wait hint, while start or stop pending
//   ERRNO=<exit code>            and EXIT_STATUS=<service-specific exit code>,
//                                when the record carries a failure
//   X_TROVA_STATE=<n>            the record's state and checkpoint as numbers
//   X_TROVA_CHECKPOINT=<n>       (systemd ignores X_ fields; tests and
//                                diagnostics read them)
// Registration checks that NOTIFY_SOCKET names a socket address systemd could
// have given (an absolute path or an abstract name that fits a socket
// address); a report is refused when the datagram cannot be sent.
#pragma once

#include <memory>
#include <string>

#include "service/host/service_status.h"

namespace trova {

// True when the process was started by the service manager.
bool StartedByServiceManager();

std::unique_ptr<ServiceManagerLink> MakePlatformServiceLink();

// The datagram of one report (exposed for tests).
std::string NotificationText(const ServiceStatusRecord& record, const std::string& statusText);

}  // namespace trova
