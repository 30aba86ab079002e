// Why a contact with the domain controller or the HSM failed, in one line of
// words for the administrator (UTF-8, Brazilian Portuguese with accents):
// the text the dialog shows as a message box's details and trovactl prints
// under the message. The message itself stays the table's (messages.h),
// which says only that the contact failed.
//
// The causes come from what the lower layers report as values (the LDAP
// step, result code and TLS findings; the HSM library's result code), each
// worded by a table in failure_causes.cc; no diagnostic text is parsed. The
// peer's own diagnostic, when there is one, is quoted after the cause.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "manager/directory/directory_access.h"

namespace trova {

// The cause of a failed check or listing. `caFile` is the deployment's CA
// file for the directory, named when the certificate did not chain to it.
// Empty for an outcome that did not fail.
std::string DirectoryFailureCause(const DirectoryOutcome& outcome, std::string_view caFile);

// The HSM library's result `code` in words; `host` and `port` name the
// peer in the causes about reaching it, `caFile` the trust anchor in the one
// about TLS.
std::string HsmResultCause(int32_t code, std::string_view host, uint32_t port,
                           std::string_view caFile);

// How long the HSM library waits for a connection or a reply, in seconds:
// its default, which the manager keeps.
inline constexpr int kHsmTimeoutSeconds = 10;

}  // namespace trova
