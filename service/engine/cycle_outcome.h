// What one synchronisation cycle did, as plain data: the engine fills it at
// the end of every cycle and hands it to an observer (the service status
// shows it). Nothing but this record, so that its readers need none of the
// engine's code.
#pragma once

#include <cstdint>

namespace trova {

// What the last cycle did; published to the observer after every cycle.
struct CycleOutcome {
  int64_t finishedAt = 0;      // seconds since the epoch
  bool directoryRead = false;  // the group member query worked
  bool hsmReached = false;     // the HSM listing worked
  bool reconciled = false;     // the reconciliation ran
  int32_t members = 0;
  int32_t created = 0;
  int32_t unblocked = 0;
  int32_t blocked = 0;
  int32_t removed = 0;
  int32_t failures = 0;
  int32_t withheld = 0;  // blocks or removals the removal guard held back
};

}  // namespace trova
