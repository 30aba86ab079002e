// The worker thread: the only thread that talks to the directory and the HSM.
// It initialises the HSM client library once, loads the directory settings,
// waits about 10 seconds and then alternates one synchronisation cycle with a
// wait of UpdatePeriod seconds, in 400 ms slices, until the stop request is set.
//
// The period and the wait live in the service's context, which only the
// worker thread touches while it runs.
#pragma once

#include <cstdint>

#include "common/deployment.h"
#include "common/trusted_file.h"
#include "service/engine/service_context.h"

namespace trova {

// Longest period that is accepted: minutes whose seconds still fit a signed
// 32-bit integer. Larger (or smaller) values of updatefrequencyinminutes are
// clamped to this bound (35,791,394 minutes, about 68 years).
inline constexpr int64_t kMaxUpdateMinutes = INT32_MAX / 60;

// Reads the directory settings into the context's settings; when complete,
// sets groupDn and (from updatefrequencyinminutes) the update period.
// Returns whether the settings were complete.
bool LoadDirectorySettings(ServiceContext& context);

// Makes the deployment's HSM CA file the HSM client library's trust anchor,
// when nobody but root can change or replace it. Otherwise writes why and
// leaves the anchor unset, so that every HSM session fails before anything
// is sent (no operator password reaches a server that a swapped CA would
// vouch for). Returns whether the anchor was set; a refusal's parts go to
// *refusal when given. Call after OrvInitialize.
bool LoadHsmTrustAnchor(const Deployment& deployment, TrustRefusal* refusal = nullptr);

// The thread procedure; returns when the stop request has been seen.
void WorkerThread(ServiceContext& context);

// Seconds a wait of `pendingWait` seconds sleeps in 400 ms slices:
// ceil(2.5 * W) - 1 slices for W >= 1, none for W <= 0.
int32_t WaitSlices(int32_t pendingWait);

// The wait before the next cycle: the period, but after `failedInRow` failed
// cycles (the directory or the HSM could not be read) at least a back-off of
// 1 s doubled for each failure in a row, up to 60 s. A period of 0 and a
// directory that is down would otherwise write thousands of flushed lines a
// second; a period longer than the back-off is not changed.
int32_t NextWaitSeconds(int32_t updatePeriod, int failedInRow);

}  // namespace trova
