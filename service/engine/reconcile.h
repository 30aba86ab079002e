// The reconciliation: crosses the members of the watched group with the
// managed identifiers found among the HSM's users. Present members are
// unblocked, missing ones created, and managed users who left the group get
// the administrator's removal policy; the member list is then saved as addb.
//
// Matching is by identifier, byte for byte, through hash sets: the cost grows
// linearly with members plus HSM users. Runs on the worker thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/stop_request.h"
#include "directory/directory_member.h"

namespace trova {

// What the reconciliation does to the HSM. The default set calls the HSM user
// operations and the state database; tests pass their own to check decisions.
struct ReconcileActions {
  std::function<bool(const std::string& id, bool block)> setUserBlocked;
  std::function<bool(const std::string& id)> removeManagedUser;
  std::function<bool(const DirectoryMember& member)> createMissingUser;
  std::function<bool(const MemberList& members)> saveStateDatabase;
  std::function<std::string()> readRemovalPolicy;  // the stored `removeusers` text
  // The removal guard: a cycle that would block or remove more managed users
  // than this applies no policy action at all (0: no limit), unless
  // takeRemovalAllowance returns true (a one-time allowance the
  // administrator gave; taking it uses it up).
  int removalThreshold = 0;
  std::function<bool()> takeRemovalAllowance;
};

ReconcileActions DefaultReconcileActions();

// What one reconciliation did, for the service's status line.
struct ReconcileTally {
  int32_t created = 0;
  int32_t unblocked = 0;
  int32_t blocked = 0;
  int32_t removed = 0;
  int32_t failures = 0;  // operations the HSM refused, a failed save included
  int32_t withheld = 0;  // blocks or removals the removal guard held back
};

// `stop` is asked after each member and each managed user; a stop ends the
// passes early and skips the save.
bool Reconcile(const MemberList& members, const std::vector<std::string>& managed,
               const StopRequest& stop, const ReconcileActions& actions = DefaultReconcileActions(),
               ReconcileTally* tally = nullptr);

// The removal policy is read once per process, at the first managed user met
// outside the group, and kept; this forgets it (tests).
void ResetRemovalPolicyForTesting();

}  // namespace trova
