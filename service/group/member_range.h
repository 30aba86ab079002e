// Reading a group's `member` attribute in explicit windows
// ("member;range=<first>-<last>"), the way Active Directory hands out long
// value lists, and telling users from other members.
//
// A directory may answer a window with fewer values than asked (its own
// limit), with the whole list as plain "member", or with a range ending in
// "*" for the last window. Anything that does not fit the window asked for
// means the list changed or the answer is damaged; the caller then fails
// rather than act on a shorter list.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/ldap_connection.h"

namespace trova {

// The most a group's `member` list may hold, and the most windows it may
// take, before the query gives up on it: far above any real group, low
// enough that a server that never ends the list cannot exhaust memory.
inline constexpr int64_t kMaxGroupMembers = 1000000;
inline constexpr int64_t kMaxMemberWindows = 100000;

// The caps a query applies (GroupQuery::caps): the constants above. Tests
// lower them to reach a cap in a few round trips; nothing else changes them.
struct MemberListCaps {
  int64_t members = kMaxGroupMembers;
  int64_t windows = kMaxMemberWindows;
};

// "member;range=<first>-<first + step - 1>".
std::string MemberWindowAttribute(int64_t first, int step);

struct MemberWindow {
  bool valid = false;  // false: the answer does not fit the window asked for
  bool last = false;   // the list is complete with these values
  int64_t next = 0;    // first value of the next window (when !last)
  const std::vector<std::string>* values = nullptr;  // into the entry; null when none
};

// Interprets the member values of `entry` read with a window starting at
// `first`. No member attribute at all means an empty group when `first` is 0,
// and a list that shrank under the reader otherwise (invalid). With `step`
// (the window asked for, 0: not known) a ranged window holding more values
// than were asked for does not fit either; this holds for the closing
// "<first>-*" window too, which has no upper bound of its own to check.
MemberWindow ReadMemberWindow(const LdapEntry& entry, int64_t first, int step = 0);

// A member counts as a user when its objectClass values hold "user" and not
// "computer" (machine accounts derive from user but are no people); groups,
// contacts and foreign principals are not users.
bool IsDirectoryUser(const std::vector<std::string>& objectClasses);

}  // namespace trova
