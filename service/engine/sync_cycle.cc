/*
 * Runs one cycle from the group query to the reconciliation, and the dry run of the same steps.
 * Both share ReadHsmSide, which lists the HSM's users, keeps the managed ones and loads the last
 * reconciled list; RunSyncCycle then acts through Reconcile, while ReadCyclePlan only asks
 * PlanReconcile. The login cache, the query state and the state database belong to the context, so
 * two runs on one context must not overlap.
 */
#include "service/engine/sync_cycle.h"

#include <ctime>
#include <string>
#include <vector>

#include "common/removal_allowance.h"
#include "common/settings.h"
#include "common/text.h"
#include "service/engine/reconcile.h"
#include "service/engine/state_database.h"
#include "service/group/group_query.h"
#include "service/hsmusers/hsm_operations.h"
#include "service/log/service_log.h"

namespace trova {
namespace {

// The end time is set before the observer sees the outcome. An empty std::function throws when
// called, hence the test.
void Publish(const ServiceContext& context, CycleOutcome& outcome) {
  outcome.finishedAt = static_cast<int64_t>(std::time(nullptr));
  if (context.cycleObserver) context.cycleObserver(outcome);
}

}  // namespace

bool RunSyncCycle(ServiceContext& context, const StopRequest& stop, CycleOutcome* outcomeOut) {
  CycleOutcome local;
  CycleOutcome& outcome = outcomeOut != nullptr ? *outcomeOut : local;
  MemberList members;
  if (!QueryGroupMembers(context.groupQuery, members, stop)) {
    Publish(context, outcome);
    return false;
  }
  ++context.groupQueryCount;
  outcome.directoryRead = true;
  outcome.members = static_cast<int32_t>(members.size());
  // A stop during the member walk makes the query return true with a partial list; going on would
  // treat members not yet read as gone from the group.
  if (stop.IsSet()) return false;
  if (context.groupQueryCount % 100 == 0) {
    ServiceLog::Write(LogLevel::Info, "Jah foram realizadas %d pesquisas no grupo",
                      static_cast<int32_t>(context.groupQueryCount));
  }
  ServiceLog::Write(LogLevel::Console,
                    "Lembre-se: Pressione e segure a tecla ESC para cancelar a execucao");
  bool result = false;
  {
    // An HSM found dead in this cycle costs its time limit once, and a stop
    // ends a wait for it; the next cycle tries again.
    HsmCycleScope hsmCycle(stop);
    result = RunHsmSide(context, members, stop, &outcome);
  }
  Publish(context, outcome);
  return result;
}

bool ReadHsmSide(ServiceContext& context, const StopRequest& stop, HsmSideRead* read) {
  HsmSettings& cache = context.listingLogin;
  if (!LoadHsmSettings(cache)) return false;
  std::vector<std::string> names;
  if (ListHsmUsers(cache, &names) != 0) return false;
  // Set as soon as the listing has worked, so it stays true when a later stop makes the result
  // false; RunHsmSide copies it before it looks at that result.
  read->hsmReached = true;
  read->hsmUsers = static_cast<int32_t>(names.size());
  ServiceLog::Write(LogLevel::Console,
                    "Quantidade total de usuarios que existem dentro do HSM/Brivet: %d",
                    read->hsmUsers);
  if (!stop.IsSet()) {
    for (auto& name : names) {
      if (IsManagedIdentifier(name)) read->managed.push_back(std::move(name));
    }
  }
  ServiceLog::Write(LogLevel::Console,
                    "Quantidade de usuarios supostamente criados via esse aplicativo: %d",
                    static_cast<int32_t>(read->managed.size()));
  MemberList& records = read->lastReconciled;
  // A failed read of addb does not fail the cycle: whatever was parsed is dropped and the cycle
  // goes on as with an empty list.
  if (!stop.IsSet() && !context.stateDatabase.Read(records)) records.clear();
  read->addbRecords = static_cast<int32_t>(records.size());
  ServiceLog::Write(LogLevel::Console, "Quantidade de usuarios em 'addb': %d", read->addbRecords);
  return !stop.IsSet();
}

bool RunHsmSide(ServiceContext& context, const MemberList& members, const StopRequest& stop,
                CycleOutcome* outcome) {
  HsmSideRead read;
  const bool readDone = ReadHsmSide(context, stop, &read);
  if (outcome != nullptr && read.hsmReached) outcome->hsmReached = true;
  if (!readDone) return false;
  const std::vector<std::string>& managed = read.managed;
  ReconcileTally tally;
  ReconcileActions actions = DefaultReconcileActions(context);
  // The pointer refers to the local `read`, which outlives the Reconcile call. An empty list
  // leaves the field as DefaultReconcileActions set it.
  if (!read.lastReconciled.empty()) actions.lastReconciled = &read.lastReconciled;
  const bool result = Reconcile(members, managed, stop, actions, &tally);
  // Filled in whatever Reconcile returned: `reconciled` says that it ran, not that it succeeded.
  if (outcome != nullptr) {
    outcome->reconciled = true;
    outcome->created = tally.created;
    outcome->unblocked = tally.unblocked;
    outcome->blocked = tally.blocked;
    outcome->removed = tally.removed;
    outcome->failures = tally.failures;
    outcome->withheld = tally.withheld;
  }
  return result;
}

}  // namespace trova

namespace trova {

bool ReadCyclePlan(ServiceContext& context, const StopRequest& stop, CyclePlan* plan) {
  context.groupQuery.skipped = &plan->skipped;
  const bool membersRead = QueryGroupMembers(context.groupQuery, plan->members, stop);
  // Taken back before any return: the query lives on in the context, and a later cycle would
  // otherwise write into a plan that may be gone.
  context.groupQuery.skipped = nullptr;
  if (!membersRead || stop.IsSet()) return false;
  plan->directoryRead = true;
  HsmCycleScope hsmCycle(stop);
  if (!ReadHsmSide(context, stop, &plan->hsm)) return false;
  ReconcileActions actions = DefaultReconcileActions(context);
  if (!plan->hsm.lastReconciled.empty()) actions.lastReconciled = &plan->hsm.lastReconciled;
  // The plan only looks at the administrator's allowance, by the rule the
  // real cycle applies: it is the next real cycle's to take.
  plan->allowance = InspectRemovalAllowance(context.removalAllowancePath,
                                            static_cast<int64_t>(std::time(nullptr)));
  // Replaces the default action, so PlanReconcile gets its answer from the allowance inspected
  // above. `plan` is captured as a pointer and must stay valid through that call.
  actions.takeRemovalAllowance = [plan] { return plan->allowance.state == AllowanceState::kArmed; };
  plan->reconcile = PlanReconcile(plan->members, plan->hsm.managed, actions);
  return true;
}

}  // namespace trova
