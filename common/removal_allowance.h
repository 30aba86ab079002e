// The administrator's one-time allowance past the service's removal guard:
// an empty flag file, data/allow-removals (GetRemovalAllowancePath), that
// `trovactl allow-removals` creates and the service's next cycle that reaches
// the removal policy takes, whether or not the guard would have held that
// cycle. An allowance is granted at its file's modification time and
// expires 24 hours later, taken or not, so that it can never wait armed for
// a mass removal that comes weeks later.
//
// Only a regular file owned by the program's own user counts (the service
// and trovactl both run as root); a symlink, anything else in its place or
// another user's file is refused by trovactl and ignored, and left alone, by
// the service.
//
// Plain functions over the file helpers (atomic_file.h); `now` is seconds
// since the epoch, so that callers and tests decide the time. Thread-safe as
// the file system is; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"

namespace trova {

inline constexpr int64_t kRemovalAllowanceLifetimeSeconds = 24 * 60 * 60;
// A granting time this far ahead of the clock is still taken as now (a clock
// set back a little); beyond it the allowance counts as expired, since a
// date in the future would otherwise keep it armed for longer than a day.
inline constexpr int64_t kRemovalAllowanceClockSlackSeconds = 60;

enum class AllowanceState {
  kAbsent,      // no file
  kArmed,       // this user's regular file, granted less than 24 hours ago
  kExpired,     // this user's regular file, granted 24 hours ago or more
  kSymlink,     // refused: a symbolic link
  kNotRegular,  // refused: a folder, a FIFO, a device...
  kForeign,     // refused: a regular file of another user
  kUnreadable,  // refused: the file could not be looked at (`failure` says why)
};

struct RemovalAllowance {
  AllowanceState state = AllowanceState::kAbsent;
  int64_t grantedAt = 0;  // the file's modification time (armed or expired)
  Status failure;         // kUnreadable only
  int64_t expiresAt() const { return grantedAt + kRemovalAllowanceLifetimeSeconds; }
};

// What is at `path` at `now`; changes nothing.
RemovalAllowance InspectRemovalAllowance(const std::string& path, int64_t now);

// Grants the allowance (trovactl): creates the file (mode 0600) without
// following a symlink, or renews the granting time of this user's file
// already there. Refuses, leaving it as it is, anything that would not count
// for the service; the failure says why.
Status GrantRemovalAllowance(const std::string& path);

// One cycle's taking: an armed or an expired allowance is removed; only an
// armed one that could be removed is `used`. Refused files are left alone.
struct AllowanceTaking {
  RemovalAllowance found;  // what was there before
  bool used = false;
  Status removal;  // why an armed or expired file could not be removed
};
AllowanceTaking TakeRemovalAllowance(const std::string& path, int64_t now);

// Why the service does not count what is in the allowance's place, in words
// for a log line ("eh um link simbolico"); null for a state that counts or
// is no file at all.
const char* IgnoredAllowanceLogWords(AllowanceState state);

// The allowance in words for the console (Portuguese, with accents), local
// times: "nenhuma", "armada até 16/12/2026 10:31:02 (...)", "expirada
// (...)", "ignorada pelo serviço: ...".
std::string DescribeRemovalAllowance(const RemovalAllowance& allowance);

}  // namespace trova
