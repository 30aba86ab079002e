/*
 * Works out what the next cycle would do to each user and prints it instead of doing it. RunPlan
 * loads the HSM trust anchor and the directory settings, then has ReadCyclePlan fill a CyclePlan;
 * a failure of any of them ends in kPlanReadFailed. The decisions arrive ready made in the plan:
 * CountUser only turns each into a word, a reason and a count, with PlanFacts supplying the
 * lookups. The counts gathered in one Totals then feed the summary, the log line and the exit
 * code, so the user loop must run before all three.
 */
#include "service/host/plan_mode.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/deployment.h"
#include "common/removal_allowance.h"
#include "common/text.h"
#include "orvclient/orvclient.h"
#include "service/engine/reconcile.h"
#include "service/engine/sync_cycle.h"
#include "service/host/stop_event.h"
#include "service/host/worker.h"
#include "service/log/service_log.h"

namespace trova {
namespace {

// Member names come from the directory as 8-bit text; the console takes UTF-8.
std::string Shown(const std::string& bytes) {
  return NarrowToUtf8(bytes);
}

// A decision adds one to exactly one of the first six counts, while withheld is a part of keep.
// Five withheld users give keep 5 and withheld 5, not ten users.
struct Totals {
  int create = 0, unblock = 0, active = 0, block = 0, remove = 0, keep = 0, withheld = 0;
};

// Why a member that is not a user gets nothing, by its kind.
struct SkippedReason {
  SkippedKind kind;
  const char* why;
};
constexpr SkippedReason kSkippedReasons[] = {
    {SkippedKind::kGroup,
     "grupo dentro do Grupo: os membros dele não são seguidos (só os membros diretos contam)"},
    {SkippedKind::kComputer, "computador, não é usuário"},
    {SkippedKind::kContact, "contato, não é usuário"},
    {SkippedKind::kOther, "não é usuário"},
};

// What the plan knows beside the decisions: the members that are not users
// (by their place in the member list) and who was a member at the last
// cycle (addb), so a member the last cycle unblocked is told apart from one
// coming back blocked.
struct PlanFacts {
  std::unordered_map<size_t, const SkippedMember*> skippedAt;
  std::unordered_set<std::string_view> lastMembers;

  // Both containers refer into the plan, through pointers to its skipped entries and views of its
  // identifiers, so the plan must outlive this object and those lists must not change meanwhile.
  explicit PlanFacts(const CyclePlan& plan) {
    for (const SkippedMember& m : plan.skipped) skippedAt.emplace(m.index, &m);
    for (const DirectoryMember& m : plan.hsm.lastReconciled) lastMembers.insert(m.hsmUserId);
  }
};

// Counts the user (the `index`-th of the plan) in its total; returns the
// plan's word for the decision and sets *who and *why to what is shown
// after the identifier.
const char* CountUser(const PlannedUser& u, size_t index, const PlanFacts& facts, Totals& totals,
                      std::string* who, std::string* why) {
  if (!u.logonName.empty() || !u.commonName.empty()) {
    *who = "  " + Shown(u.logonName) + " (" + Shown(u.commonName) + ")";
  }
  const char* word = "manter";
  switch (u.decision) {
    case UserDecision::kCreate:
      word = "criar";
      ++totals.create;
      break;
    case UserDecision::kUnblock:
      // One decision covers two situations, told apart by addb: an identifier found among the last
      // cycle's members is shown as "ativo", one that is not there as "desbloquear".
      if (facts.lastMembers.count(u.hsmUserId) != 0) {
        word = "ativo";
        *why = "  já estava no Grupo no último ciclo, que o desbloqueou; o ciclo só confirma";
        ++totals.active;
      } else {
        word = "desbloquear";
        // With no recorded members there is nothing to compare with, so no return to the group is
        // claimed.
        if (!facts.lastMembers.empty()) *why = "  voltou ao Grupo (ou estava bloqueado)";
        ++totals.unblock;
      }
      break;
    case UserDecision::kBlock:
      word = "bloquear";
      *why = "  saiu do Grupo";
      ++totals.block;
      break;
    case UserDecision::kRemove:
      word = "remover";
      *why = "  saiu do Grupo";
      ++totals.remove;
      break;
    case UserDecision::kKeep:
      *why = "  saiu do Grupo; a política do administrador mantém o usuário";
      ++totals.keep;
      break;
    case UserDecision::kWithheld:
      *why = "  saiu do Grupo; retido pela proteção contra remoção em massa";
      ++totals.keep;
      ++totals.withheld;
      break;
    case UserDecision::kNoIdentifier:
      // The index counts the plan's users, but skippedAt is keyed by place in the member list. The
      // lookup is right only while the users begin with the members in that same order; a change
      // of order would attach the wrong name and reason.
      if (const auto found = facts.skippedAt.find(index); found != facts.skippedAt.end()) {
        *who = "  " + found->second->name;
        // A kind that has no entry in the table leaves the reason empty; the name is still shown.
        for (const SkippedReason& r : kSkippedReasons) {
          if (r.kind == found->second->kind) *why = std::string("  ") + r.why;
        }
      } else {
        *why = u.logonName.empty() ? "  membro que não é usuário"
                                   : "  logon sem identificador no HSM (caracteres fora do "
                                     "Latin-1)";
      }
      ++totals.keep;
      break;
    case UserDecision::kPresent:
      ++totals.keep;
      break;
  }
  return word;
}

void PrintUser(const PlannedUser& u, size_t index, const PlanFacts& facts, Totals& totals) {
  const std::string id = u.hsmUserId.empty() ? std::string("(sem identificador)") : u.hsmUserId;
  std::string who, why;
  const char* word = CountUser(u, index, facts, totals, &who, &why);
  // The longest word, "desbloquear", has 11 letters and so fits the 12-wide column. The padding
  // counts bytes, so a word with accents would shift the columns.
  std::printf("%-12s %s%s%s\n", word, id.c_str(), who.c_str(), why.c_str());
}

}  // namespace

int RunPlan(ServiceContext& context, bool listUsers) {
  ServiceLog::Write(LogLevel::Info,
                    "Simulacao de um ciclo (--plan): nada serah alterado no HSM/Brivet");
  // Paired with OrvFinalize on the refusal path and again right after the reads, before their
  // result is looked at; what is printed later comes from data already held in the plan.
  OrvInitialize(0);
  // Without a trustworthy HSM CA the plan could not be finished: nothing is
  // read, from the HSM or the directory.
  TrustRefusal refusal;
  if (!LoadHsmTrustAnchor(context.deployment, &refusal)) {
    OrvFinalize();
    std::printf("Simulação sem resultado: o arquivo da CA do HSM %s foi recusado: %s.\n",
                context.deployment.hsmCaFile.c_str(), refusal.ForConsole().c_str());
    std::fflush(stdout);
    return kPlanReadFailed;
  }
  CyclePlan plan;
  // When LoadDirectorySettings fails, ReadCyclePlan is not called and the plan keeps its initial
  // state; the failure message below then rests on the initial value of directoryRead.
  const bool read =
      LoadDirectorySettings(context) && ReadCyclePlan(context, HostStopRequest(), &plan);
  OrvFinalize();
  if (!read) {
    ServiceLog::Write(LogLevel::Warning,
                      "Simulacao de um ciclo (--plan) sem resultado: a leitura do AD ou do "
                      "HSM/Brivet falhou");
    std::printf("Simulação sem resultado: a leitura do %s falhou (veja o log).\n",
                plan.directoryRead ? "HSM" : "Grupo no AD");
    std::fflush(stdout);
    return kPlanReadFailed;
  }
  std::printf("Simulação de um ciclo: nada foi alterado no HSM.\n");
  std::printf(
      "Lidos no Grupo: %zu membro(s) diretos, %zu deles sem usuário do HSM (grupos, computadores, "
      "contatos); usuários no HSM: %d, dos quais %zu com identificador deste serviço; registros "
      "em addb (os membros do último ciclo): %d\n",
      plan.members.size(), plan.skipped.size(), plan.hsm.hsmUsers, plan.hsm.managed.size(),
      plan.hsm.addbRecords);
  const PlanFacts facts(plan);
  Totals totals;
  for (size_t i = 0; i < plan.reconcile.users.size(); ++i) {
    const PlannedUser& u = plan.reconcile.users[i];
    // Both branches go through CountUser, so the totals and the exit code are the same with or
    // without the list; here who and why are simply dropped.
    if (listUsers) {
      PrintUser(u, i, facts, totals);
      continue;
    }
    std::string who, why;
    CountUser(u, i, facts, totals, &who, &why);
  }
  const RemovalGuardVerdict& guard = plan.reconcile.guard;
  const Deployment& limits = context.deployment;
  // The limit passed, as the guard's lines name it: the threshold when both
  // are passed.
  const std::string passed = guard.overThreshold
                                 ? "do limite de " + std::to_string(limits.removalThreshold)
                                 : "do limite de " + std::to_string(limits.removalPercent) +
                                       "% dos " + std::to_string(guard.managed) +
                                       " usuário(s) criados por este serviço";
  if (guard.holds()) {
    std::printf(
        "Proteção contra remoção em massa: %d usuário(s) sairiam, acima %s; o ciclo não "
        "bloqueia nem remove ninguém (libere com 'trovactl allow-removals').\n",
        guard.departed, passed.c_str());
  }
  if (plan.allowance.state != AllowanceState::kAbsent) {
    std::printf("Liberação única de remoções: %s.\n",
                DescribeRemovalAllowance(plan.allowance).c_str());
    // Tested first, so that an allowance that lets the cycle past a limit is not reported as
    // unneeded; the second branch is for one that is present while no limit is passed.
    if (guard.allowed) {
      std::printf("Com ela, o próximo ciclo passa %s.\n", passed.c_str());
    } else if (guard.allowance) {
      std::printf(
          "O próximo ciclo não precisa dela (não passa do limite de %d nem do de %d%%) e a "
          "consome mesmo assim.\n",
          limits.removalThreshold, limits.removalPercent);
    }
  }
  std::printf(
      "Total: criar %d, desbloquear %d, ativos %d, bloquear %d, remover %d, manter %d "
      "(retidos pela proteção %d)\n",
      totals.create, totals.unblock, totals.active, totals.block, totals.remove, totals.keep,
      totals.withheld);
  std::fflush(stdout);
  ServiceLog::Write(LogLevel::Info,
                    "Simulacao de um ciclo (--plan): criar %d, desbloquear %d, ativos %d, "
                    "bloquear %d, remover %d, manter %d",
                    totals.create, totals.unblock, totals.active, totals.block, totals.remove,
                    totals.keep);
  // Withheld users are added because they sit in keep, not in block or remove: with block 0,
  // remove 0 and withheld 5 the result is kPlanSomeoneLeaves. Users who left but are kept by
  // policy do not count, so a plan with only those returns kPlanNothingLeaves.
  return totals.block + totals.remove + totals.withheld > 0 ? kPlanSomeoneLeaves
                                                            : kPlanNothingLeaves;
}

}  // namespace trova
