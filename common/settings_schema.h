// The settings file trovasync.ini as data: the name of every section and
// key that the programs read or write, defined here once, and one typed
// reading of the whole file.
//
//   [activedirectory]  host, usr, pwd, group, updatefrequencyinminutes
//   [hsm]              host, usr, pwd, removeusers
//
// `pwd` values are kept as stored (protected, credential.h); unprotecting
// them needs the deployment's key and is the caller's business.
//
// LoadStoredSettings reads the file once and keeps apart what went wrong
// with the file (missing, unreadable, too large, not a regular file: a
// failed Status with its errno or reason) from what is merely not set yet
// (an empty field of a successful load). Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace trova {

struct SettingKey {
  std::string_view section;
  std::string_view key;
};

inline constexpr std::string_view kDirectorySection = "activedirectory";
inline constexpr std::string_view kHsmSection = "hsm";

inline constexpr SettingKey kDirectoryHostKey{kDirectorySection, "host"};
inline constexpr SettingKey kDirectoryUserKey{kDirectorySection, "usr"};
inline constexpr SettingKey kDirectoryPasswordKey{kDirectorySection, "pwd"};
inline constexpr SettingKey kGroupKey{kDirectorySection, "group"};
inline constexpr SettingKey kUpdateFrequencyKey{kDirectorySection, "updatefrequencyinminutes"};
inline constexpr SettingKey kHsmHostKey{kHsmSection, "host"};
inline constexpr SettingKey kHsmUserKey{kHsmSection, "usr"};
inline constexpr SettingKey kHsmPasswordKey{kHsmSection, "pwd"};
inline constexpr SettingKey kRemoveUsersKey{kHsmSection, "removeusers"};

// Every value of the file, as the reader gives it back (blanks trimmed, one
// pair of enclosing quotes dropped, at most 255 bytes); empty when the key
// or its section is absent.
struct StoredSettings {
  std::string directoryHost;
  std::string directoryUser;
  std::string directoryPassword;  // protected, as stored
  std::string group;
  std::string updateFrequency;
  std::string hsmHost;
  std::string hsmUser;
  std::string hsmPassword;  // protected, as stored
  std::string removeUsers;

  // The value of `key` (one of the constants above).
  const std::string& Get(const SettingKey& key) const;

  // The keys a synchronisation cycle cannot go without that are empty, in
  // file order: the directory's host, usr, pwd and group, the HSM's host,
  // usr and pwd. The period and the policy have defaults.
  std::vector<SettingKey> MissingForCycle() const;
};

// Reads `path` once. A failure names the file and the cause; `out` is then
// left empty.
Status LoadStoredSettings(const std::string& path, StoredSettings* out);

}  // namespace trova
