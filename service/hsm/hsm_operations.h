// The service's HSM user operations over orvclient. Every operation opens its
// own session, does one thing and closes it; no session outlives a call.
//
// Plain operations take the login explicitly, write no log line and return
// the library's code. User operations take their login from the settings file
// through their own login cache (filled on first use, an empty value looked
// up again at every call), write the service's log lines and are what the
// reconciliation calls.
//
// Not thread-safe by design: only the worker thread calls these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "orvclient/orvclient.h"
#include "service/directory/directory_member.h"

namespace trova {

inline constexpr uint32_t kHsmPort = 4433;
inline constexpr int32_t kIncompleteLoginCode = 39321;  // 0x9999, the HSM is not contacted
inline constexpr uint32_t kCreatedUserPermissions = 79;
inline constexpr char kIntegrationAccount[] = "IntegracaoAD";

// Plain operations --------------------------------------------------------

// A host over 127 characters, or a user or password over 16, is refused with
// ORV_E_TOO_LONG before anything is sent. The record's user and password
// fields are fixed-width: a 16-character value fills its field without a
// terminator and the library takes it whole, so the manager's 16-character
// passwords work.
int32_t OpenHsmSession(const HsmSettings& login, OrvSession* session);

// Empties `names`, then fills it with every user but "master", in the order
// the library delivers them. kIncompleteLoginCode for an incomplete login.
int32_t ListHsmUsers(const HsmSettings& login, std::vector<std::string>* names);

// The caller owns the open session. A name or password over 16 characters is
// refused with ORV_E_TOO_LONG.
int32_t CreateHsmUser(OrvSession session, uint32_t permissions, const std::string& id,
                      const std::string& password);

int32_t RemoveHsmUser(const HsmSettings& login, const std::string& id);

// User operations ---------------------------------------------------------

bool SetUserBlocked(const std::string& id, bool block);
bool RemoveManagedUser(const std::string& id);
// True when the user now exists: created, or found existing (5013) and then
// unblocked. The reconciliation only counts it for the cycle's outcome.
bool CreateMissingUser(const DirectoryMember& member);

// "A" followed by exactly 14 characters from 0-9 and a-f.
bool IsManagedIdentifier(std::string_view name);

// Empties the login caches of the user operations, as at process start.
// For tests, which run several scenarios in one process.
void ResetHsmLoginCaches();

}  // namespace trova
