// What the trust walk (trusted_file.cc, one copy for every platform) asks
// of the platform: how its paths are written, what one part of a path is
// and whether it passes, where a link leads, and the refusal texts that
// name the platform's own terms (owners, permissions, the root). Internal
// to the trust check: only trusted_file.cc and trusted_file_<platform>.cc
// include it.
//
// Every function is thread-safe and reads only the file system.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/text_table.h"
#include "common/trusted_file.h"

namespace trova::trust_platform {

// The separators of a path; the first is the one the walk writes.
std::string_view Separators();

// How many characters of `path` its root takes ("/"; "C:\"), 0 when the
// path does not start at a root.
size_t RootLength(std::string_view path);

// The root `path` starts at, as the walk names it (only for a path whose
// RootLength is not 0).
std::string RootOf(std::string_view path);

enum class PartKind { kFolder, kFile, kLink, kOther };

// Looks at `part` itself, never through a link: its kind, and whether its
// owner and whoever else may change it let it be trusted. On a refusal, or
// when it cannot be examined, fills *out (its problem, the part named and
// the facts of that problem) and returns false. A part that does not exist
// is kMissing; one below something that is not a folder is kNotFolder,
// naming that parent.
bool Examine(const std::string& part, PartKind* kind, TrustRefusal* out);

// The path a link names, as written in the link (relative or absolute);
// false with *out filled when it cannot be read.
bool ReadLink(const std::string& link, std::string* target, TrustRefusal* out);

// The rows of the refusal texts in the platform's terms; a problem without
// a row here takes the shared row of trusted_file.cc.
std::span<const PairedText<TrustProblem>> PlatformTexts();

// What a kUnreadable text adds in parentheses about the failed call's
// error: a number for the log, the system's words for a person.
std::string ErrorDetail(int error, bool forLog);

}  // namespace trova::trust_platform
