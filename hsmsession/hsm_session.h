// Sessions and the plain user operations of the HSM over orvclient, shared
// by the service and the manager: each call opens its own session (or uses
// the one it is given), does one thing and closes what it opened. No log
// line, no settings file: the callers decide what a failure means.
//
// Thread-safe as far as orvclient is (no state of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "orvclient/orvclient.h"

namespace trova {

inline constexpr uint32_t kHsmPort = 4433;
inline constexpr int32_t kIncompleteLoginCode = 39321;  // 0x9999, the HSM is not contacted
inline constexpr uint32_t kCreatedUserPermissions = 79;
inline constexpr char kIntegrationAccount[] = "IntegracaoAD";

// A host over 127 characters, or a user or password over 16, is refused with
// ORV_E_TOO_LONG before anything is sent. The record's user and password
// fields are fixed-width: a 16-character value fills its field without a
// terminator and the library takes it whole, so the manager's 16-character
// passwords work.
int32_t OpenHsmSession(const HsmSettings& login, OrvSession* session);

// Closes a session opened by OpenHsmSession (flags 0).
void CloseHsmSession(OrvSession* session);

// Empties `names`, then fills it with every user but "master", in the order
// the library delivers them. kIncompleteLoginCode for an incomplete login.
int32_t ListHsmUsers(const HsmSettings& login, std::vector<std::string>* names);

// The caller owns the open session. A name or password over 16 characters is
// refused with ORV_E_TOO_LONG.
int32_t CreateHsmUser(OrvSession session, uint32_t permissions, const std::string& id,
                      const std::string& password);

int32_t RemoveHsmUser(const HsmSettings& login, const std::string& id);

// 32-bit words of UserRecord travel in little-endian order.
uint32_t LittleEndian(uint32_t v);

// A user record for orvclient: the name and password copied into their
// fields, the permission word in the wire's byte order. A text of 17 or more
// characters fills its field without the closing zero, which orvclient
// refuses with ORV_E_TOO_LONG: nothing is cut silently.
UserRecord MakeUserRecord(std::string_view name, std::string_view password, uint32_t permissions);

}  // namespace trova
