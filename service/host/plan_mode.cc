#include "service/host/plan_mode.h"

#include <cstdio>
#include <string>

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

struct Totals {
  int create = 0, unblock = 0, block = 0, remove = 0, keep = 0, withheld = 0;
};

// Counts the user in its total; returns the plan's word for the decision
// and sets *why to the reason shown after the user, if any.
const char* CountUser(const PlannedUser& u, Totals& totals, std::string* why) {
  const char* word = "manter";
  switch (u.decision) {
    case UserDecision::kCreate:
      word = "criar";
      ++totals.create;
      break;
    case UserDecision::kUnblock:
      word = "desbloquear";
      ++totals.unblock;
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
      *why =
          u.logonName.empty() ? "  membro que não é usuário" : "  logon sem identificador no HSM";
      ++totals.keep;
      break;
    case UserDecision::kPresent:
      ++totals.keep;
      break;
  }
  return word;
}

void PrintUser(const PlannedUser& u, Totals& totals) {
  const std::string id = u.hsmUserId.empty() ? std::string("(sem identificador)") : u.hsmUserId;
  const std::string who = u.logonName.empty() && u.commonName.empty()
                              ? std::string()
                              : "  " + Shown(u.logonName) + " (" + Shown(u.commonName) + ")";
  std::string why;
  const char* word = CountUser(u, totals, &why);
  std::printf("%-12s %s%s%s\n", word, id.c_str(), who.c_str(), why.c_str());
}

}  // namespace

int RunPlan(ServiceContext& context, bool listUsers) {
  ServiceLog::Write(LogLevel::Info,
                    "Simulacao de um ciclo (--plan): nada serah alterado no HSM/Brivet");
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
      "Membros do Grupo: %zu; usuários no HSM: %d; criados por este serviço: %zu; "
      "registros em addb: %d\n",
      plan.members.size(), plan.hsm.hsmUsers, plan.hsm.managed.size(), plan.hsm.addbRecords);
  Totals totals;
  for (const PlannedUser& u : plan.reconcile.users) {
    if (listUsers) {
      PrintUser(u, totals);
      continue;
    }
    std::string unused;
    CountUser(u, totals, &unused);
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
      "Total: criar %d, desbloquear %d, bloquear %d, remover %d, manter %d "
      "(retidos pela proteção %d)\n",
      totals.create, totals.unblock, totals.block, totals.remove, totals.keep, totals.withheld);
  std::fflush(stdout);
  ServiceLog::Write(LogLevel::Info,
                    "Simulacao de um ciclo (--plan): criar %d, desbloquear %d, bloquear %d, "
                    "remover %d, manter %d",
                    totals.create, totals.unblock, totals.block, totals.remove, totals.keep);
  return totals.block + totals.remove + totals.withheld > 0 ? kPlanSomeoneLeaves
                                                            : kPlanNothingLeaves;
}

}  // namespace trova
