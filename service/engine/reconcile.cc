#include "service/engine/reconcile.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/atomic_file.h"
#include "common/deployment.h"
#include "common/folder.h"
#include "common/text.h"
#include "service/engine/state_database.h"
#include "service/hsm/hsm_operations.h"
#include "service/log/service_log.h"

namespace trova {
namespace {

std::optional<std::string>& KeptPolicyText() {
  static std::optional<std::string> text;
  return text;
}

RemovalPolicy PolicyFor(const ReconcileActions& actions) {
  auto& kept = KeptPolicyText();
  if (!kept) kept = actions.readRemovalPolicy();
  // Lower-case in place at each use, as the stored word may be in capitals.
  *kept = AsciiLower(*kept);
  return ParseRemovalPolicy(*kept);
}

// Whether this cycle's blocks and removals are held back: the policy would
// block or remove more managed users than the threshold allows and no
// allowance was given. A wrong group, a bind account that lost its rights or
// a directory mishap look exactly like everybody leaving the group, and a
// removal cannot be undone. The policy is read here, before the first user
// outside the group is handled, as that handling would read it anyway.
bool RemovalGuardHolds(const std::vector<std::string>& managed,
                       const std::unordered_set<std::string_view>& memberIds,
                       const ReconcileActions& actions) {
  int departed = 0;
  for (const std::string& id : managed) {
    if (memberIds.count(id) == 0) ++departed;
  }
  if (departed == 0 || actions.removalThreshold <= 0 || departed <= actions.removalThreshold) {
    return false;
  }
  if (PolicyFor(actions) == RemovalPolicy::Keep) return false;
  if (actions.takeRemovalAllowance && actions.takeRemovalAllowance()) {
    ServiceLog::Write(LogLevel::Warning,
                      "Liberacao unica do administrador: %d usuario(s) serao bloqueados ou "
                      "removidos acima do limite de %d",
                      departed, actions.removalThreshold);
    return false;
  }
  ServiceLog::Write(LogLevel::Error,
                    "Protecao contra remocao em massa: %d usuario(s) seriam bloqueados ou removidos, "
                    "acima do limite de %d. Nenhum bloqueio ou remocao foi feito neste ciclo. "
                    "Verifique o Grupo no AD ou libere com 'trovactl allow-removals'",
                    departed, actions.removalThreshold);
  return true;
}

}  // namespace

void ResetRemovalPolicyForTesting() { KeptPolicyText().reset(); }

ReconcileActions DefaultReconcileActions() {
  ReconcileActions a;
  a.setUserBlocked = SetUserBlocked;
  a.removeManagedUser = RemoveManagedUser;
  a.createMissingUser = CreateMissingUser;
  a.saveStateDatabase = SaveStateDatabase;
  a.readRemovalPolicy = [] { return ReadSetting(GetSettingsFilePath(), "hsm", "removeusers"); };
  a.removalThreshold = CurrentDeployment().removalThreshold;
  a.takeRemovalAllowance = [] {
    const std::string path = NarrowText(ResolveProgramFilesFolder() + kRemovalAllowanceRelativePath);
    bool existed = false;
    const Status taken = RemoveOwnFlagFile(path, &existed);
    if (!taken.ok()) {
      ServiceLog::Write(LogLevel::Warning, "Liberacao de remocoes ignorada: %s",
                        WidenText(taken.ToString()));
    }
    return taken.ok() && existed;
  };
  return a;
}

bool Reconcile(const MemberList& members, const std::vector<std::string>& managed,
               const StopRequest& stop,
               const ReconcileActions& actions, ReconcileTally* tallyOut) {
  ReconcileTally tally;
  auto count = [&tally](bool ok, int32_t& counter) { ++(ok ? counter : tally.failures); };
  ServiceLog::Write(LogLevel::Info, "Inicio cruzamento");
  bool creation = false;

  const std::unordered_set<std::string_view> managedSet(managed.begin(), managed.end());
  for (const DirectoryMember& member : members) {
    if (managedSet.count(member.hsmUserId) != 0) {
      ServiceLog::Write(LogLevel::Console, "Esse usuario do AD jah se existe dentro do HSM/Brivet: [%s]",
                        WidenText(member.hsmUserId));
      count(actions.setUserBlocked(member.hsmUserId, false), tally.unblocked);
      continue;
    }
    ServiceLog::Write(LogLevel::Info, "Buscando usuarios AD no brivet");
    if (!member.hsmUserId.empty()) {
      ServiceLog::Write(LogLevel::Info, "Encontrado usuario do AD que NAO estah no HSM/Brivet: [%s]",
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
    std::unordered_set<std::string_view> memberIds;
    memberIds.reserve(members.size());
    for (const DirectoryMember& m : members) memberIds.insert(m.hsmUserId);
    const bool withhold = RemovalGuardHolds(managed, memberIds, actions);
    for (const std::string& id : managed) {
      if (stop.IsSet()) break;
      if (memberIds.count(id) != 0) {
        ServiceLog::Write(LogLevel::Console, "Usuario do HSM/Brivet que tambem estah no AD: [%s]",
                          WidenText(id));
        continue;
      }
      ServiceLog::Write(LogLevel::Warning, "Encontrado usuario do HSM/Brivet que NAO estah no AD: [%s]",
                        WidenText(id));
      if (withhold) {
        ++tally.withheld;
        continue;
      }
      switch (PolicyFor(actions)) {
        case RemovalPolicy::Remove:
          count(actions.removeManagedUser(id), tally.removed);
          break;
        case RemovalPolicy::Block:
          count(actions.setUserBlocked(id, true), tally.blocked);
          break;
        case RemovalPolicy::Keep:
          ServiceLog::Write(
              LogLevel::Warning,
              "O Administrador desabilitou a remocao e o bloqueio de usuarios do HSM/Brivet [%s]",
              WidenText(id));
          break;
      }
    }
  }

  ServiceLog::Write(LogLevel::Console,
                    "-----------------------------------------------------------------------");
  const bool saved = actions.saveStateDatabase(members);
  if (!saved && !members.empty()) ++tally.failures;
  if (tallyOut != nullptr) *tallyOut = tally;
  return saved;
}

}  // namespace trova
