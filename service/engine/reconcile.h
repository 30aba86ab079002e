// The reconciliation: crosses the members of the watched group with the
// managed identifiers found among the HSM's users. Present members are
// unblocked, missing ones created, and managed users who left the group get
// the administrator's removal policy; the member list is then saved as addb.
//
// Matching is by identifier, byte for byte, through hash sets: the cost grows
// linearly with members plus HSM users. Runs on the worker thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/settings.h"
#include "common/stop_request.h"
#include "ldap/directory_member.h"

namespace trova {

// What the reconciliation does to the HSM. The default set calls the HSM user
// operations and the state database; tests pass their own to check decisions.
struct ReconcileActions {
  std::function<bool(const std::string& id, bool block)> setUserBlocked;
  std::function<bool(const std::string& id)> removeManagedUser;
  std::function<bool(const DirectoryMember& member)> createMissingUser;
  std::function<bool(const MemberList& members)> saveStateDatabase;
  std::function<std::string()> readRemovalPolicy;  // the stored `removeusers` text
  // Where the policy is kept once read: it is read at the first managed user
  // met outside the group and then kept for as long as this place lives (the
  // service's context: the process). Null: read at each use.
  std::optional<std::string>* keptPolicy = nullptr;
  // The removal guard: a cycle that would block or remove more managed users
  // than this applies no policy action at all (0: no limit), unless the
  // administrator's one-time allowance was there.
  int removalThreshold = 0;
  // The guard's relative limit, for small sites where the threshold is never
  // reached: it also holds when the cycle would block or remove more than
  // this per cent of the managed users, and two of them at least (100: no
  // relative limit).
  int removalPercent = 100;
  // The member list the last reconciliation saved (addb), when it could be
  // read and holds records; null when unknown. The guard counts a block
  // only for a user who was a member then (one blocked by an earlier cycle
  // stays blocked: blocking again changes nothing); without that list every
  // block counts. A removal always counts: it cannot be undone.
  const MemberList* lastReconciled = nullptr;
  // Asked once by every reconciliation that reaches the removal policy,
  // whether or not the guard would hold: true when an allowance was there.
  // The cycle's own takes it (it is used up either way, so none can wait
  // armed for a later cycle); the dry run's only looks.
  std::function<bool()> takeRemovalAllowance;
};

struct ServiceContext;
// The service's own actions, over the context's HSM operations, state
// database, deployment and allowance.
ReconcileActions DefaultReconcileActions(ServiceContext& context);

// What one reconciliation did, for the service's status line.
struct ReconcileTally {
  int32_t created = 0;
  int32_t unblocked = 0;
  int32_t blocked = 0;
  int32_t removed = 0;
  int32_t failures = 0;  // operations the HSM refused, a failed save included
  int32_t withheld = 0;  // blocks or removals the removal guard held back
};

// What the reconciliation decides for one user. The real cycle acts on it;
// the dry run (PlanReconcile) only reports it: both ask the functions below,
// so a plan can never say other than what a cycle would do.
enum class UserDecision {
  kUnblock,       // a member found among the managed users
  kCreate,        // a member not found, with an identifier
  kNoIdentifier,  // a member not found, without an identifier: nothing done
  kPresent,       // a managed user who is a member (unblocked with the members)
  kRemove,        // a managed user outside the group, policy "yes"
  kBlock,         // a managed user outside the group, policy "block"
  kKeep,          // a managed user outside the group, any other policy
  kWithheld,      // a block or removal the removal guard held back
};

// The first pass: one member against the managed identifiers.
UserDecision DecideMember(const DirectoryMember& member,
                          const std::unordered_set<std::string_view>& managedIds);

// The guard's two limits, for a cycle that would block or remove `departed`
// of the `managed` managed users. Past the threshold: more than `threshold`
// of them (0: no such limit). Past the per cent: more than `percent` per
// cent of them and two at least, so that the one managed user of a
// one-person group may always leave (100: no such limit; 0: any two).
bool PassesRemovalThreshold(int32_t departed, int threshold);
bool PassesRemovalPercent(int32_t departed, int32_t managed, int percent);

// The removal guard's verdict for one cycle, before the second pass.
struct RemovalGuardVerdict {
  int32_t departed = 0;        // managed users outside the group the policy would act on anew
  int32_t managed = 0;         // managed users in the HSM
  bool overThreshold = false;  // more than the threshold, with a policy that acts
  bool overPercent = false;    // more than the per cent (two at least), with a policy that acts
  bool allowance = false;      // the administrator's allowance was there (and is spent)
  bool allowed = false;        // over a limit, and the allowance lets them through
  bool over() const { return overThreshold || overPercent; }
  bool holds() const { return over() && !allowed; }
};
// Reads the policy only when a limit is passed. `allowance` is what
// takeRemovalAllowance answered for this cycle.
RemovalGuardVerdict EvaluateRemovalGuard(const std::vector<std::string>& managed,
                                         const std::unordered_set<std::string_view>& memberIds,
                                         const ReconcileActions& actions, bool allowance);

// The second pass: one managed identifier against the members; the policy is
// read (once per process) at the first managed user outside the group.
UserDecision DecideManaged(const std::string& id,
                           const std::unordered_set<std::string_view>& memberIds, bool withhold,
                           const ReconcileActions& actions);

// One user of a plan, in the order of the cycle: the members first, then the
// managed users outside the group.
struct PlannedUser {
  UserDecision decision;
  std::string hsmUserId;
  std::string logonName;   // members only
  std::string commonName;  // members only
};

struct ReconcilePlan {
  std::vector<PlannedUser> users;
  RemovalGuardVerdict guard;
};

// What Reconcile would decide for these lists, touching nothing and writing
// no log line.
ReconcilePlan PlanReconcile(const MemberList& members, const std::vector<std::string>& managed,
                            const ReconcileActions& actions);

// `stop` is asked after each member and each managed user; a stop ends the
// passes early, and the member list is saved as addb all the same (the
// users a stopped cycle made are members of that list, so the next cycle
// still knows them as managed). A stop before the second pass leaves the
// allowance untaken: that cycle never reached the removal policy.
bool Reconcile(const MemberList& members, const std::vector<std::string>& managed,
               const StopRequest& stop, const ReconcileActions& actions,
               ReconcileTally* tally = nullptr);

}  // namespace trova
