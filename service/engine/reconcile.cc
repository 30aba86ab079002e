#include "service/engine/reconcile.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/deployment.h"
#include "common/removal_allowance.h"
#include "common/settings.h"
#include "common/settings_schema.h"
#include "common/text.h"
#include "service/engine/service_context.h"
#include "service/engine/state_database.h"
#include "service/hsmusers/hsm_operations.h"
#include "service/log/service_log.h"

namespace trova {
namespace {

RemovalPolicy PolicyFor(const ReconcileActions& actions) {
  std::optional<std::string> once;
  auto& kept = actions.keptPolicy != nullptr ? *actions.keptPolicy : once;
  if (!kept) kept = actions.readRemovalPolicy();
  // Lower-case in place at each use, as the stored word may be in capitals.
  *kept = AsciiLower(*kept);
  return ParseRemovalPolicy(*kept);
}

// The cycle's taking of the administrator's allowance: an armed one is used
// up here, an expired one discarded, and anything that does not count is
// named in the log and left where it is.
bool TakeAdministratorsAllowance(const std::string& path) {
  const AllowanceTaking taking =
      TakeRemovalAllowance(path, static_cast<int64_t>(std::time(nullptr)));
  if (const char* why = IgnoredAllowanceLogWords(taking.found.state)) {
    ServiceLog::Write(LogLevel::Warning,
                      "Liberacao unica do administrador ignorada: o arquivo [%s] %s",
                      WidenText(path), WidenText(why));
  }
  if (taking.found.state == AllowanceState::kExpired) {
    ServiceLog::Write(LogLevel::Warning,
                      "Liberacao unica do administrador expirada (concedida ha mais de 24 horas) "
                      "e descartada sem uso");
  }
  if (!taking.removal.ok()) {
    // Not removed, not used: otherwise it would count again next cycle.
    ServiceLog::Write(LogLevel::Warning,
                      "Liberacao unica do administrador ignorada: o arquivo [%s] nao pode ser "
                      "removido",
                      WidenText(path));
  }
  return taking.used;
}

}  // namespace

ReconcileActions DefaultReconcileActions(ServiceContext& context) {
  ReconcileActions a;
  HsmUserOperations& users = context.userOperations;
  a.setUserBlocked = [&users](const std::string& id, bool block) {
    return users.SetUserBlocked(id, block);
  };
  a.removeManagedUser = [&users](const std::string& id) { return users.RemoveManagedUser(id); };
  a.createMissingUser = [&users](const DirectoryMember& member) {
    return users.CreateMissingUser(member);
  };
  a.saveStateDatabase = [&context](const MemberList& members) {
    return context.stateDatabase.Save(members);
  };
  a.readRemovalPolicy = [] {
    // Unreadable reads as unset: the policy then keeps everyone.
    StoredSettings stored;
    (void)LoadStoredSettings(GetSettingsFilePath(), &stored);
    return stored.removeUsers;
  };
  a.keptPolicy = &context.removalPolicyText;
  a.removalThreshold = context.deployment.removalThreshold;
  a.removalPercent = context.deployment.removalPercent;
  a.takeRemovalAllowance = [&context] {
    return TakeAdministratorsAllowance(context.removalAllowancePath);
  };
  return a;
}

bool PassesRemovalThreshold(int32_t departed, int threshold) {
  return threshold > 0 && departed > threshold;
}

namespace {

std::unordered_set<std::string_view> IdsOf(const MemberList& members) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(members.size());
  for (const DirectoryMember& m : members) ids.insert(m.hsmUserId);
  return ids;
}

}  // namespace

bool PassesRemovalPercent(int32_t departed, int32_t managed, int percent) {
  // In 64 bits: a million managed users times 100 does not fit in 32.
  return departed >= 2 &&
         int64_t{departed} * 100 > int64_t{percent} * static_cast<int64_t>(managed);
}

// Whether this cycle's blocks and removals are held back: the policy would
// block or remove more managed users than the threshold allows, or a larger
// share of them than the per cent allows, and no allowance was given. A
// wrong group, a bind account that lost its rights or a directory mishap look
// exactly like everybody leaving the group, and a removal cannot be undone;
// on a site of a few dozen users the threshold alone would never see it. The
// policy is read here, before the first user outside the group is handled,
// as that handling would read it anyway.
RemovalGuardVerdict EvaluateRemovalGuard(const std::vector<std::string>& managed,
                                         const std::unordered_set<std::string_view>& memberIds,
                                         const ReconcileActions& actions, bool allowance) {
  RemovalGuardVerdict verdict;
  verdict.allowance = allowance;
  verdict.managed = static_cast<int32_t>(managed.size());
  int32_t outside = 0;
  for (const std::string& id : managed) {
    if (memberIds.count(id) == 0) ++outside;
  }
  verdict.departed = outside;
  if (outside == 0) return verdict;
  const RemovalPolicy policy = PolicyFor(actions);
  if (policy == RemovalPolicy::Keep) return verdict;
  if (policy == RemovalPolicy::Block && actions.lastReconciled != nullptr) {
    // Only those who were members at the last reconciliation: the others
    // were blocked by an earlier cycle (or held back then, and kept in the
    // saved list for that reason), and blocking them again changes nothing.
    const std::unordered_set<std::string_view> before = IdsOf(*actions.lastReconciled);
    verdict.departed = 0;
    for (const std::string& id : managed) {
      if (memberIds.count(id) == 0 && before.count(id) != 0) ++verdict.departed;
    }
  }
  const bool overThreshold = PassesRemovalThreshold(verdict.departed, actions.removalThreshold);
  const bool overPercent =
      PassesRemovalPercent(verdict.departed, verdict.managed, actions.removalPercent);
  if (!overThreshold && !overPercent) return verdict;
  verdict.overThreshold = overThreshold;
  verdict.overPercent = overPercent;
  verdict.allowed = allowance;
  return verdict;
}

UserDecision DecideMember(const DirectoryMember& member,
                          const std::unordered_set<std::string_view>& managedIds) {
  if (managedIds.count(member.hsmUserId) != 0) return UserDecision::kUnblock;
  return member.hsmUserId.empty() ? UserDecision::kNoIdentifier : UserDecision::kCreate;
}

UserDecision DecideManaged(const std::string& id,
                           const std::unordered_set<std::string_view>& memberIds, bool withhold,
                           const ReconcileActions& actions) {
  if (memberIds.count(id) != 0) return UserDecision::kPresent;
  if (withhold) return UserDecision::kWithheld;
  switch (PolicyFor(actions)) {
    case RemovalPolicy::Remove:
      return UserDecision::kRemove;
    case RemovalPolicy::Block:
      return UserDecision::kBlock;
    case RemovalPolicy::Keep:
      break;
  }
  return UserDecision::kKeep;
}

namespace {

// The list to save after a cycle whose guard held: the members, and a record
// for each user held back (as the last saved list had it, else the id
// alone), so that the next cycle still counts them as leaving the group
// and the guard cannot be passed by waiting one cycle.
MemberList WithWithheld(const MemberList& members, const std::vector<std::string>& withheldIds,
                        const MemberList* lastReconciled) {
  std::unordered_map<std::string_view, const DirectoryMember*> before;
  if (lastReconciled != nullptr) {
    for (const DirectoryMember& m : *lastReconciled) before.emplace(m.hsmUserId, &m);
  }
  MemberList out = members;
  for (const std::string& id : withheldIds) {
    const auto found = before.find(id);
    if (found != before.end()) {
      out.push_back(*found->second);
    } else {
      DirectoryMember record;
      record.hsmUserId = id;
      out.push_back(std::move(record));
    }
  }
  return out;
}

// The guard of a cycle that has reached the removal policy: the allowance is
// asked for first, every time, so that it never outlives that cycle.
RemovalGuardVerdict GuardOfThisCycle(const std::vector<std::string>& managed,
                                     const std::unordered_set<std::string_view>& memberIds,
                                     const ReconcileActions& actions) {
  const bool allowance = actions.takeRemovalAllowance && actions.takeRemovalAllowance();
  return EvaluateRemovalGuard(managed, memberIds, actions, allowance);
}

}  // namespace

ReconcilePlan PlanReconcile(const MemberList& members, const std::vector<std::string>& managed,
                            const ReconcileActions& actions) {
  ReconcilePlan plan;
  const std::unordered_set<std::string_view> managedSet(managed.begin(), managed.end());
  for (const DirectoryMember& member : members) {
    plan.users.push_back(PlannedUser{DecideMember(member, managedSet), member.hsmUserId,
                                     member.logonName, member.commonName});
  }
  const std::unordered_set<std::string_view> memberIds = IdsOf(members);
  plan.guard = GuardOfThisCycle(managed, memberIds, actions);
  for (const std::string& id : managed) {
    const UserDecision decision = DecideManaged(id, memberIds, plan.guard.holds(), actions);
    // A present managed user is the member of the first pass.
    if (decision != UserDecision::kPresent) plan.users.push_back(PlannedUser{decision, id, {}, {}});
  }
  return plan;
}

bool Reconcile(const MemberList& members, const std::vector<std::string>& managed,
               const StopRequest& stop, const ReconcileActions& actions, ReconcileTally* tallyOut) {
  ReconcileTally tally;
  auto count = [&tally](bool ok, int32_t& counter) { ++(ok ? counter : tally.failures); };
  ServiceLog::Write(LogLevel::Info, "Inicio cruzamento");
  bool creation = false;
  std::vector<std::string> withheldIds;

  const std::unordered_set<std::string_view> managedSet(managed.begin(), managed.end());
  for (const DirectoryMember& member : members) {
    const UserDecision decision = DecideMember(member, managedSet);
    if (decision == UserDecision::kUnblock) {
      ServiceLog::Write(LogLevel::Console,
                        "Esse usuario do AD jah se existe dentro do HSM/Brivet: [%s]",
                        WidenText(member.hsmUserId));
      count(actions.setUserBlocked(member.hsmUserId, false), tally.unblocked);
      continue;
    }
    ServiceLog::Write(LogLevel::Info, "Buscando usuarios AD no brivet");
    if (decision == UserDecision::kCreate) {
      ServiceLog::Write(LogLevel::Info,
                        "Encontrado usuario do AD que NAO estah no HSM/Brivet: [%s]",
                        WidenText(member.hsmUserId));
      creation = true;
      count(actions.createMissingUser(member), tally.created);
    }
    if (stop.IsSet()) break;
  }

  ServiceLog::Write(LogLevel::Info, "Existe usuarios para criar %d", creation ? 1 : 0);
  if (!creation && !stop.IsSet()) {
    ServiceLog::Write(LogLevel::Console, "Nao existem usuarios a serem criados no HSM/Brivet");
    ServiceLog::Write(LogLevel::Console, "O HSM/Brivet estah sincronizado com o AD");
  }

  if (!stop.IsSet()) {
    const std::unordered_set<std::string_view> memberIds = IdsOf(members);
    const RemovalGuardVerdict guard = GuardOfThisCycle(managed, memberIds, actions);
    // Past both limits, the lines name the threshold, as they always did.
    if (guard.allowed && guard.overThreshold) {
      ServiceLog::Write(LogLevel::Warning,
                        "Liberacao unica do administrador usada: %d usuario(s) serao bloqueados "
                        "ou removidos acima do limite de %d",
                        guard.departed, actions.removalThreshold);
    } else if (guard.allowed) {
      ServiceLog::Write(LogLevel::Warning,
                        "Liberacao unica do administrador usada: %d de %d usuario(s) serao "
                        "bloqueados ou removidos acima do limite de %d%%",
                        guard.departed, guard.managed, actions.removalPercent);
    } else if (guard.allowance) {
      ServiceLog::Write(LogLevel::Info,
                        "Liberacao unica do administrador nao foi necessaria neste ciclo e foi "
                        "descartada");
    } else if (guard.holds() && guard.overThreshold) {
      ServiceLog::Write(
          LogLevel::Error,
          "Protecao contra remocao em massa: %d usuario(s) seriam bloqueados ou removidos, "
          "acima do limite de %d. Nenhum bloqueio ou remocao foi feito neste ciclo. "
          "Verifique o Grupo no AD ou libere com 'trovactl allow-removals'",
          guard.departed, actions.removalThreshold);
    } else if (guard.holds()) {
      ServiceLog::Write(
          LogLevel::Error,
          "Protecao contra remocao em massa: %d de %d usuario(s) criados por este servico seriam "
          "bloqueados ou removidos, acima do limite de %d%%. Nenhum bloqueio ou remocao foi "
          "feito neste ciclo. Verifique o Grupo no AD ou libere com 'trovactl allow-removals'",
          guard.departed, guard.managed, actions.removalPercent);
    }
    for (const std::string& id : managed) {
      if (stop.IsSet()) break;
      const UserDecision decision = DecideManaged(id, memberIds, guard.holds(), actions);
      if (decision == UserDecision::kPresent) {
        ServiceLog::Write(LogLevel::Console, "Usuario do HSM/Brivet que tambem estah no AD: [%s]",
                          WidenText(id));
        continue;
      }
      ServiceLog::Write(LogLevel::Warning,
                        "Encontrado usuario do HSM/Brivet que NAO estah no AD: [%s]",
                        WidenText(id));
      switch (decision) {
        case UserDecision::kWithheld:
          ++tally.withheld;
          withheldIds.push_back(id);
          break;
        case UserDecision::kRemove:
          count(actions.removeManagedUser(id), tally.removed);
          break;
        case UserDecision::kBlock:
          count(actions.setUserBlocked(id, true), tally.blocked);
          break;
        case UserDecision::kKeep:
          ServiceLog::Write(
              LogLevel::Warning,
              "O Administrador desabilitou a remocao e o bloqueio de usuarios do HSM/Brivet [%s]",
              WidenText(id));
          break;
        case UserDecision::kUnblock:
        case UserDecision::kCreate:
        case UserDecision::kNoIdentifier:
        case UserDecision::kPresent:
          break;  // member decisions; not reached here
      }
    }
  }

  ServiceLog::Write(LogLevel::Console,
                    "-----------------------------------------------------------------------");
  const bool saved = actions.saveStateDatabase(
      withheldIds.empty() ? members : WithWithheld(members, withheldIds, actions.lastReconciled));
  if (!saved && !members.empty()) ++tally.failures;
  if (tallyOut != nullptr) *tallyOut = tally;
  return saved;
}

}  // namespace trova
