#include "service/engine/sync_cycle.h"

#include <ctime>
#include <string>
#include <vector>

#include "common/removal_allowance.h"
#include "common/settings.h"
#include "common/text.h"
#include "service/directory/group_query.h"
#include "service/engine/reconcile.h"
#include "service/engine/state_database.h"
#include "service/hsm/hsm_operations.h"
#include "service/log/service_log.h"

namespace trova {
namespace {
uint32_t g_groupQueryCount = 0;
CycleObserver g_observer = nullptr;

void Publish(CycleOutcome& outcome) {
  outcome.finishedAt = static_cast<int64_t>(std::time(nullptr));
  if (g_observer != nullptr) g_observer(outcome);
}
}  // namespace

void SetCycleObserver(CycleObserver observer) {
  g_observer = observer;
}

uint32_t GroupQueryCount() {
  return g_groupQueryCount;
}
void SetGroupQueryCountForTesting(uint32_t count) {
  g_groupQueryCount = count;
}

bool RunSyncCycle(const StopRequest& stop, CycleOutcome* outcomeOut) {
  CycleOutcome local;
  CycleOutcome& outcome = outcomeOut != nullptr ? *outcomeOut : local;
  MemberList members;
  if (!QueryGroupMembers(members, stop)) {
    Publish(outcome);
    return false;
  }
  ++g_groupQueryCount;
  outcome.directoryRead = true;
  outcome.members = static_cast<int32_t>(members.size());
  if (stop.IsSet()) return false;
  if (g_groupQueryCount % 100 == 0) {
    ServiceLog::Write(LogLevel::Info, "Jah foram realizadas %d pesquisas no grupo",
                      static_cast<int32_t>(g_groupQueryCount));
  }
  ServiceLog::Write(LogLevel::Console,
                    "Lembre-se: Pressione e segure a tecla ESC para cancelar a execucao");
  bool result = false;
  {
    // An HSM found dead in this cycle costs its time limit once, and a stop
    // ends a wait for it; the next cycle tries again.
    HsmCycleScope hsmCycle(stop);
    result = RunHsmSide(members, stop, &outcome);
  }
  Publish(outcome);
  return result;
}

bool ReadHsmSide(const StopRequest& stop, HsmSideRead* read) {
  static HsmSettings cache;
  if (!LoadHsmSettings(cache)) return false;
  std::vector<std::string> names;
  if (ListHsmUsers(cache, &names) != 0) return false;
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
  MemberList records;
  if (!stop.IsSet()) ReadStateDatabase(records);
  read->addbRecords = static_cast<int32_t>(records.size());
  ServiceLog::Write(LogLevel::Console, "Quantidade de usuarios em 'addb': %d", read->addbRecords);
  return !stop.IsSet();
}

bool RunHsmSide(const MemberList& members, const StopRequest& stop, CycleOutcome* outcome) {
  HsmSideRead read;
  const bool readDone = ReadHsmSide(stop, &read);
  if (outcome != nullptr && read.hsmReached) outcome->hsmReached = true;
  if (!readDone) return false;
  const std::vector<std::string>& managed = read.managed;
  ReconcileTally tally;
  const bool result = Reconcile(members, managed, stop, DefaultReconcileActions(), &tally);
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

bool ReadCyclePlan(const StopRequest& stop, CyclePlan* plan) {
  if (!QueryGroupMembers(plan->members, stop) || stop.IsSet()) return false;
  plan->directoryRead = true;
  HsmCycleScope hsmCycle(stop);
  if (!ReadHsmSide(stop, &plan->hsm)) return false;
  ReconcileActions actions = DefaultReconcileActions();
  // The plan only looks at the administrator's allowance, by the rule the
  // real cycle applies: it is the next real cycle's to take.
  plan->allowance =
      InspectRemovalAllowance(GetRemovalAllowancePath(), static_cast<int64_t>(std::time(nullptr)));
  actions.takeRemovalAllowance = [plan] { return plan->allowance.state == AllowanceState::kArmed; };
  plan->reconcile = PlanReconcile(plan->members, plan->hsm.managed, actions);
  return true;
}

}  // namespace trova
