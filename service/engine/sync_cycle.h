// One synchronisation cycle: the group member query, then (only when it
// worked) the HSM side: list the HSM's users, pick the managed identifiers,
// report the counts, read addb for its record count and reconcile.
//
// Runs on the worker thread only, with the service's context (its counts,
// caches and observer live there).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/removal_allowance.h"
#include "common/stop_request.h"
#include "ldap/directory_member.h"
#include "service/engine/cycle_outcome.h"
#include "service/engine/reconcile.h"
#include "service/engine/service_context.h"

namespace trova {

// `stop` is the host's stop request, handed to the query and the
// reconciliation and asked at the cycle's own stop points.
// `outcome`, when given, receives what the cycle did (as the observer does).
// The context's observer hears of every cycle's end.
bool RunSyncCycle(ServiceContext& context, const StopRequest& stop,
                  CycleOutcome* outcome = nullptr);
bool RunHsmSide(ServiceContext& context, const MemberList& members, const StopRequest& stop,
                CycleOutcome* outcome = nullptr);

// The read phases of the HSM side: the HSM listing with its managed
// identifiers and the record count of addb, with the cycle's count lines.
struct HsmSideRead {
  bool hsmReached = false;
  int32_t hsmUsers = 0;
  std::vector<std::string> managed;
  int32_t addbRecords = 0;
  MemberList lastReconciled;  // addb's records (empty when unreadable or empty)
};
// False when the login settings are incomplete, the listing fails or a stop
// is requested.
bool ReadHsmSide(ServiceContext& context, const StopRequest& stop, HsmSideRead* read);

// A dry run of one cycle: the group query and the HSM side's reads with the
// stored settings, then what the reconciliation would decide for each user
// (PlanReconcile). Nothing is created, unblocked, blocked, removed or saved,
// the administrator's removal allowance is looked at and left in place, and
// the group query count does not move.
struct CyclePlan {
  bool directoryRead = false;
  MemberList members;
  std::vector<SkippedMember> skipped;  // the members that are not users
  HsmSideRead hsm;
  RemovalAllowance allowance;  // as found; the next real cycle takes it
  ReconcilePlan reconcile;
};
// False when a read failed (its lines are in the log) or a stop came.
bool ReadCyclePlan(ServiceContext& context, const StopRequest& stop, CyclePlan* plan);

}  // namespace trova
