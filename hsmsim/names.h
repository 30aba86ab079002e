// Names the simulated HSM accepts.
//
// User names: 1 to 16 characters, each a letter (A-Z, a-z), a digit, '_',
// '.' or '-'. Names are case-sensitive: "master" and "Master" are two users.
//
// Object names: "name" (in the session's own account) or "account/name",
// where account is a user name and name is 1 to 64 characters of the same
// set. Anything else is invalid (code 5014).
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvsim {

inline constexpr size_t kMaxUserName = 16;
inline constexpr size_t kMaxObjectName = 64;
inline constexpr char kMasterUser[] = "master";

bool IsValidUserName(std::string_view name);

struct ObjectRef {
  std::string account;
  std::string name;
};

// Resolves `text` against the session's account; false when invalid.
bool ParseObjectName(std::string_view text, const std::string& sessionAccount, ObjectRef* out);

}  // namespace orvsim
