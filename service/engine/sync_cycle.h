// One synchronisation cycle: the group member query, then (only when it
// worked) the HSM side: list the HSM's users, pick the managed identifiers,
// report the counts, read addb for its record count and reconcile.
//
// Runs on the worker thread only. GroupQueryCount is process-wide.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/removal_allowance.h"
#include "common/stop_request.h"
#include "directory/directory_member.h"
#include "service/engine/cycle_outcome.h"
#include "service/engine/reconcile.h"

namespace trova {

// Called on the worker thread at the end of each cycle (service status).
using CycleObserver = void (*)(const CycleOutcome& outcome);
void SetCycleObserver(CycleObserver observer);

// `stop` is the host's stop request, handed to the query and the
// reconciliation and asked at the cycle's own stop points.
// `outcome`, when given, receives what the cycle did (as the observer does).
bool RunSyncCycle(const StopRequest& stop, CycleOutcome* outcome = nullptr);
bool RunHsmSide(const MemberList& members, const StopRequest& stop,
                CycleOutcome* outcome = nullptr);

// The read phases of the HSM side: the HSM listing with its managed
// identifiers and the record count of addb, with the cycle's count lines.
struct HsmSideRead {
  bool hsmReached = false;
  int32_t hsmUsers = 0;
  std::vector<std::string> managed;
  int32_t addbRecords = 0;
};
// False when the login settings are incomplete, the listing fails or a stop
// is requested.
bool ReadHsmSide(const StopRequest& stop, HsmSideRead* read);

// A dry run of one cycle: the group query and the HSM side's reads with the
// stored settings, then what the reconciliation would decide for each user
// (PlanReconcile). Nothing is created, unblocked, blocked, removed or saved,
// the administrator's removal allowance is looked at and left in place, and
// the group query count does not move.
struct CyclePlan {
  bool directoryRead = false;
  MemberList members;
  HsmSideRead hsm;
  RemovalAllowance allowance;  // as found; the next real cycle takes it
  ReconcilePlan reconcile;
};
// False when a read failed (its lines are in the log) or a stop came.
bool ReadCyclePlan(const StopRequest& stop, CyclePlan* plan);

// Successful group member queries so far in this process.
uint32_t GroupQueryCount();
void SetGroupQueryCountForTesting(uint32_t count);

}  // namespace trova
