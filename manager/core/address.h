// Which addresses the manager stores. The dialog's address fields once took
// only dotted IPv4; the service checks the directory's certificate against
// the host it connects to, and real domain controllers' certificates name
// the host by its DNS name, so a host name is accepted as well. The
// directory address may also carry what the service's directory path takes
// beyond that: a port (host:port) and a bracketed IPv6 address
// ([::1]:636). The HSM is reached on its fixed port, so its address is a
// dotted IPv4 address or a host name alone.
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace trova {

// Four decimal parts of 1 to 3 digits, each at most 255.
bool IsDottedIpv4(std::u16string_view text);
// Labels of letters, digits and hyphens (1 to 63 characters, no hyphen at
// either end) joined by dots, at most 253 characters, and not made of digits
// and dots only (that is an IPv4 address or a mistake).
bool IsDnsHostName(std::u16string_view text);
// IPv4, host name or [IPv6], each with an optional ":port" (1..65535).
bool IsDirectoryAddress(std::u16string_view text);
// IPv4 or host name, at most 127 characters (the HSM login record's field).
bool IsHsmAddress(std::u16string_view text);

}  // namespace trova
