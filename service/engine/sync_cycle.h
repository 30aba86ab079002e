// One synchronisation cycle: the group member query, then (only when it
// worked) the HSM side: list the HSM's users, pick the managed identifiers,
// report the counts, read addb for its record count and reconcile.
//
// Runs on the worker thread only. GroupQueryCount is process-wide.
#pragma once

#include <cstdint>

#include "service/directory/directory_member.h"

namespace trova {

bool RunSyncCycle();
bool RunHsmSide(const MemberList& members);

// Successful group member queries so far in this process.
uint32_t GroupQueryCount();
void SetGroupQueryCountForTesting(uint32_t count);

}  // namespace trova
