// The settings file trovasync.ini shared by the service and the manager:
// its location and the loaders of both programs. Its names and the typed
// load of the whole file are in settings_schema.h; the INI format itself in
// ini_file.h. Passwords are stored protected (credential.h) under the
// PasswordKey of CurrentDeployment().
//
// All functions are free, take and return strings by value and never throw
// for a missing file or key.
#pragma once

#include <string>

#include "common/status.h"

namespace trova {

struct HsmSettings {
  std::string host;
  std::string user;
  std::string password;  // plain text, in memory only
};

struct SyncSettings {
  std::u16string directoryPath;  // "LDAP://" + host, or empty
  std::u16string directoryUser;
  std::u16string directoryPassword;  // plain text, in memory only
  std::string groupDn;               // set only when the settings are complete
};

enum class RemovalPolicy { Remove, Block, Keep };

// NarrowText(ResolveProgramFilesFolder() + "/Orvane Networks/HSM Orvane/trovasync.ini").
std::string GetSettingsFilePath();

// The one-time allowance past the removal guard (data/allow-removals; see
// removal_allowance.h).
std::string GetRemovalAllowancePath();

// Unprotects a stored `pwd` value with CurrentDeployment()'s key; values of
// 64 or more characters cannot be protected passwords of this system and
// give the empty text.
std::string UnprotectStoredPassword(const std::string& stored);

// Fills each given string that is still empty from section `hsm`; true when
// every given string is non-empty afterwards.
bool LoadHsmSettings(std::string* host, std::string* user, std::string* password);
inline bool LoadHsmSettings(HsmSettings& s) {
  return LoadHsmSettings(&s.host, &s.user, &s.password);
}

// Manager: sets each given string from `activedirectory` usr and pwd.
void LoadDirectoryCredentials(std::u16string* user, std::u16string* password);

// Service: always sets directoryPath, directoryUser and directoryPassword of
// `settings`; fills `group` and `frequency` when given.
void ReadDirectorySettings(SyncSettings* settings, std::u16string* group,
                           std::u16string* frequency);

// The service's reading of `removeusers`: ASCII lower-cased, then "yes" is
// Remove, "block" is Block, anything else (blanks around a word included) Keep.
RemovalPolicy ParseRemovalPolicy(const std::string& stored);

// Leading decimal integer the C way (blanks, one sign, digits up to the first
// other character; no digit gives 0), saturated to the range of long long.
long long ParseLeadingInteger(const std::string& text);

}  // namespace trova
