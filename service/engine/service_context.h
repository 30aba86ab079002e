// Everything the service keeps for the life of its process, in one object
// the host owns and hands to the worker and the cycle: the deployment, the
// directory settings of the cycle, the group query's state, the HSM login
// caches of the user operations, of the listing and of addb, the removal
// policy as first read, the count of group queries, the administrator's
// removal allowance, the schedule and the cycle's observer.
//
// Lock rules: none is needed. The host builds the context on the main
// thread before the worker starts and does not touch it while the worker
// runs; from then on only the worker thread reads or changes it (the
// observer is called on the worker thread). The deployment never changes.
//
// The login caches keep what they first read for the life of the process
// (an empty value is looked up again): a changed login takes effect when the
// service is restarted, as the manager says after an Apply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/deployment.h"
#include "common/settings.h"
#include "service/engine/cycle_outcome.h"
#include "service/engine/state_database.h"
#include "service/group/group_query.h"
#include "service/hsmusers/hsm_operations.h"

namespace trova {

// Called on the worker thread at the end of each cycle (the service status).
using CycleObserver = std::function<void(const CycleOutcome& outcome)>;

struct ServiceContext {
  // `allowancePath`: the administrator's one-time removal allowance.
  ServiceContext(const Deployment& deploymentValues, std::string allowancePath)
      : deployment(deploymentValues),
        groupQuery{deployment, settings},
        userOperations(deployment.initialPassword),
        stateDatabase(deployment.integrationPassword),
        removalAllowancePath(std::move(allowancePath)) {}
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  const Deployment deployment;
  SyncSettings settings;  // filled by the worker from the settings file
  GroupQuery groupQuery;  // borrows `deployment` and `settings`
  HsmUserOperations userOperations;
  StateDatabase stateDatabase;
  HsmSettings listingLogin;  // the cycle's listing of the HSM's users
  // `removeusers` as first read: a later change takes effect at a restart.
  std::optional<std::string> removalPolicyText;
  std::string removalAllowancePath;
  uint32_t groupQueryCount = 0;  // successful group member queries so far
  CycleObserver cycleObserver;   // empty: none
  // The schedule, in seconds: the period between cycles and the wait
  // before the next one.
  int32_t updatePeriod = 180;
  int32_t pendingWait = 10;
  bool hsmLibraryStarted = false;
};

}  // namespace trova
