// Where the system's files lie.
//
// The base folder plays the part of the Program Files folder: the build-time
// default (TROVA_DEFAULT_BASE_DIR, normally "/opt"), overridden by the
// environment variable TROVA_BASE_DIR. Every file lies below it at a fixed
// relative path. Paths are byte strings on POSIX: the base folder is widened
// byte by byte, so NarrowText of a path gives back exactly the bytes of the
// file system name.
//
// The CA copies folder holds the copies of the CA certificates that
// `trovactl set-ca` makes (directory-ca.pem, hsm-ca.pem): a folder of the
// programs' own that only root can write, so nobody else can swap the CA the
// programs trust. The build-time default (TROVA_DEFAULT_CA_DIR, normally
// "/etc/trovasync") is overridden by the environment variable TROVA_CA_DIR.
//
// Thread-safe; reads the environment at each call.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"

namespace trova {

inline constexpr char16_t kSettingsRelativePath[] = u"/Orvane Networks/HSM Orvane/trovasync.ini";
inline constexpr char16_t kLogRelativePath[] = u"/Orvane Networks/HSM Orvane/data/trovasync.log";
inline constexpr char16_t kDeploymentRelativePath[] = u"/Orvane Networks/HSM Orvane/deployment.ini";
// A one-time allowance past the removal guard (removal_allowance.h): trovactl
// creates it, the service's next cycle that reaches the removal policy takes
// it and removes it; it expires 24 hours after it was granted.
inline constexpr char16_t kRemovalAllowanceRelativePath[] =
    u"/Orvane Networks/HSM Orvane/data/allow-removals";

// The base folder, without a trailing separator (at most 259 units).
std::u16string ResolveProgramFilesFolder();

// `relative` (one of the paths above, written with '/') below `base`, with
// the platform's separator: the same units on POSIX, every '/' of
// `relative` a '\\' on Windows, so a path shown there has one kind of
// separator. `base` is taken as it is.
std::u16string PathBelow(const std::u16string& base, std::u16string_view relative);

// PathBelow(ResolveProgramFilesFolder(), relative), as the program's 8-bit
// text (the file helpers' paths).
inline std::string PathBelowBaseFolder(std::u16string_view relative) {
  return NarrowText(PathBelow(ResolveProgramFilesFolder(), relative));
}

// The copies' file names inside the CA copies folder.
inline constexpr char kDirectoryCaCopyName[] = "directory-ca.pem";
inline constexpr char kHsmCaCopyName[] = "hsm-ca.pem";

// The CA copies folder (bytes of the file system name), without a trailing
// separator.
std::string ResolveCaCopyFolder();

}  // namespace trova
