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

}  // namespace trova
