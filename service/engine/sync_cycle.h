// One synchronisation cycle: the group member query, then (only when it
// worked) the HSM side: list the HSM's users, pick the managed identifiers,
// report the counts, read addb for its record count and reconcile.
//
// Runs on the worker thread only. GroupQueryCount is process-wide.
#pragma once

#include <cstdint>

#include "common/stop_request.h"
#include "service/engine/cycle_outcome.h"
#include "directory/directory_member.h"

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

// Successful group member queries so far in this process.
uint32_t GroupQueryCount();
void SetGroupQueryCountForTesting(uint32_t count);

}  // namespace trova
