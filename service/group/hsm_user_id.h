// The HSM user identifier of a directory user: "A" followed by the 2nd to
// 15th lower-case hexadecimal digits of the MD5 digest of the logon name.
//
// The rule is fixed for ever: the engine and the state database know HSM users
// by this identifier alone, so any change would make every user created
// earlier look foreign. The caller lower-cases the logon name first (ASCII
// A-Z only, in every run mode); the bytes given are hashed exactly as they are.
//
// Thread-safe and stateless.
#pragma once

#include <string>
#include <string_view>

namespace trova {

inline constexpr size_t kHsmUserIdLength = 15;

// 15 characters, or empty when the digest cannot be computed; in that case
// writes the error line "Erro na conversao do logon. Procure o atendimento de
// Suporte. Codigo 102." to the service log.
std::string DeriveHsmUserId(std::string_view logonName);

// A member's logon name as the service keeps it, and its identifier.
struct LogonIdentity {
  std::string logonName;  // narrowed, ASCII A-Z lower-cased
  std::string hsmUserId;  // DeriveHsmUserId(logonName), or empty
};

// From the sAMAccountName the directory gives (UTF-8): narrowed, lower-cased
// (ASCII A-Z only, whatever the run mode, so one user never gets two
// identifiers) and derived. A name with a character that one byte cannot
// hold (beyond U+00FF) gets no identifier: narrowing keeps only the low byte,
// so "Łukasz" would become "aukasz" and two people would share one HSM
// account and one initial password. For such a name a Warning line names
// the member (characters the log cannot hold shown as '?').
LogonIdentity IdentifyLogon(std::string_view samAccountNameUtf8);

}  // namespace trova
