// The service's HSM user operations over the shared sessions of
// hsmsession/hsm_session.h. Every operation opens its own session, does one thing
// and closes it; no session outlives a call. Each takes its login from the
// settings file through its own login cache (filled on first use, then kept
// for the life of the object; an empty value is looked up again at every
// call), writes the service's log lines and is what the reconciliation
// calls.
//
// Not thread-safe by design: the service's context owns one object, and
// only the worker thread uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/deployment.h"
#include "common/settings.h"
#include "common/stop_request.h"
#include "hsmsession/hsm_session.h"
#include "ldap/directory_member.h"
#include "orvclient/orvclient.h"

namespace trova {

class HsmUserOperations {
 public:
  // `rule` makes the initial password of a created user.
  explicit HsmUserOperations(const InitialPasswordRule& rule) : rule_(rule) {}

  bool SetUserBlocked(const std::string& id, bool block);
  bool RemoveManagedUser(const std::string& id);
  // True when the user now exists: created, or found existing (5013) and
  // then unblocked. The reconciliation only counts it for the cycle's
  // outcome.
  bool CreateMissingUser(const DirectoryMember& member);

 private:
  InitialPasswordRule rule_;
  // One login cache per operation.
  HsmSettings blockLogin_;
  HsmSettings removeLogin_;
  HsmSettings createLogin_;
};

// "A" followed by exactly 14 characters from 0-9 and a-f.
bool IsManagedIdentifier(std::string_view name);

// The HSM side of one cycle. While it lives, a stop request ends the
// library's wait under way on this thread within about a second (later
// steps, such as the save after a stop, run as usual), and an HSM that misses
// its time limit once is given up for the rest of the cycle: every later
// operation fails at once with the code of that time limit (ORV_E_TIMEOUT)
// and writes the line it writes for that code. The next scope (the next
// cycle) tries the HSM again.
class HsmCycleScope {
 public:
  explicit HsmCycleScope(const StopRequest& stop);
  ~HsmCycleScope();
  HsmCycleScope(const HsmCycleScope&) = delete;
  HsmCycleScope& operator=(const HsmCycleScope&) = delete;

 private:
  const StopRequest& stop_;
};

}  // namespace trova
