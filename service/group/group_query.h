// The service's query of the watched group: once per cycle, the members of
// the group named by the query's settings (`groupDn`), read from the domain
// controller at their `directoryPath` with the stored account.
//
// Over LDAP, the query does what the Windows directory interfaces did, step by
// step and with the same log messages:
//   library start      the LDAP client library is usable
//   first bind         TLS connection to the path's host, bind with the account
//   path of the object the bound account reads the root DSE and the domain object
//   second bind        a new TLS connection and bind, then a read of the group
//                      object (its objectClass, its change counter uSNChanged
//                      and the first window of `member`)
//   group interface    the object's objectClass holds "group"
//   members collection the first `member` window is well formed
//   enumerator         the remaining `member` windows, up to the one ending in "*";
//                      a list over kMaxGroupMembers values or kMaxMemberWindows
//                      windows (member_range.h) fails the query here. Each
//                      window carries the group's uSNChanged; when it moved
//                      since the first window the group changed under the
//                      reader (the windows shifted, a member who never left
//                      may be missing), and the list is read again from the
//                      group object, kGroupReadAttempts times at most; a group
//                      that never holds still fails the query
//   enumerator itf.    the first member reads are sent
//   walk               objectClass, cn and sAMAccountName of each member, several
//                      reads outstanding at once, appended in `member` order
// Every network wait is bounded by the deployment's directory time limit and
// ends early when the caller's stop request is set.
//
// Runs on the worker thread only. Everything a query reads and keeps comes
// in its GroupQuery (the service's context owns one); it writes the service
// log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/deployment.h"
#include "common/settings.h"
#include "common/stop_request.h"
#include "ldap/directory_member.h"
#include "ldap/ldap_connection.h"
#include "service/group/member_range.h"

namespace trova {

class GroupWalkObserver;

// A member of the group that is not a user (a nested group, a computer, a
// contact): it has no HSM user, and the dry run names it and says why.
enum class SkippedKind { kGroup, kComputer, kContact, kOther };
struct SkippedMember {
  size_t index = 0;  // its place in the member list
  std::string name;  // its cn (UTF-8 as the directory gives it), else its DN
  SkippedKind kind = SkippedKind::kOther;
};
// What an objectClass list makes of a member that is not a user.
SkippedKind SkippedKindOf(const std::vector<std::string>& objectClasses);

// What a query reads, and what the service keeps from one query to the
// next. The deployment and the settings are borrowed and must outlive it.
struct GroupQuery {
  GroupQuery(const Deployment& deploymentValues, const SyncSettings& cycleSettings)
      : deployment(deploymentValues), settings(cycleSettings) {}

  const Deployment& deployment;  // TLS mode, time limit, range step, read window, CA file
  const SyncSettings& settings;  // the directory path, account and group of this cycle
  // The group's path is logged by the first query of the process only.
  bool groupPathLogged = false;
  // Watches the walk at fixed points (tests); null for none.
  GroupWalkObserver* observer = nullptr;
  // When given (the dry run), emptied by a query and filled with the
  // members that are not users.
  std::vector<SkippedMember>* skipped = nullptr;
  MemberListCaps caps;
};

// True when the members were read into `members` (which the cycle passes
// empty): the list may be empty, and a stop request during the walk ends it
// early with the members read so far. False when the query could not be made,
// when a read failed or was cut short (a shorter list is never returned as a
// success), or when the stop request was already set (nothing logged then).
// On true, logs "Quantidade de usuarios encontrados no Grupo: <n>", unless the
// walk was cut short by a stop (a partial count is no count of the group).
// `stop` is asked between steps and while waiting; an LDAP library that
// cannot start requests a stop through it (no cycle could ever work).
bool QueryGroupMembers(GroupQuery& query, MemberList& members, const StopRequest& stop);

// The binds, the group object and the walk; every failure logs its message.
bool FetchGroupMembers(GroupQuery& query, MemberList& members, const StopRequest& stop);

// The group's `member` list is read at most this many times in one query
// when it keeps changing during the read.
inline constexpr int kGroupReadAttempts = 3;

// The group's members as read so far: the bound connection, the group's DN
// (UTF-8) and the `member` values of the windows read.
struct GroupMembers {
  const GroupQuery& query;
  LdapConnection& connection;
  const StopRequest& stop;
  std::string groupDn;
  std::vector<std::string> memberDns;
  bool complete = false;   // the last window has been read
  int64_t nextWindow = 0;  // first value of the next window when not complete
  // The group's uSNChanged as the first window saw it; empty when the
  // directory gives none (then there is nothing to compare).
  std::string changeCounter;
  int64_t windows = 1;  // windows read so far (the first came with the group)
};

enum class MemberListRead {
  kComplete,  // every window read, the group unchanged throughout
  kChanged,   // the group's change counter moved: the list is not one picture
  kFailed,    // a window failed, did not fit, passed a cap, or a stop came
};

// Reads the remaining windows; logs nothing.
MemberListRead ReadRemainingWindows(GroupMembers& group);

// Walks the listed members in order, appending one record per member.
bool WalkMembers(const GroupMembers& group, MemberList& members);

// Watches the walk at fixed points; tests use it to change the directory or
// the connection while a query runs. Called on the querying thread.
class GroupWalkObserver {
 public:
  virtual ~GroupWalkObserver() = default;
  // A `member` window has been read (the first one with the group object);
  // `windows` windows of this read of the list so far.
  virtual void MemberWindowRead(int64_t /*windows*/) {}
  // Every `member` value has been read; no member read has been sent yet.
  virtual void MemberListRead(const std::vector<std::string>& /*memberDns*/) {}
  // A record was appended; `count` records are in the list now.
  virtual void MemberAppended(size_t /*count*/) {}
};

}  // namespace trova
