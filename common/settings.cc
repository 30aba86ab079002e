#include "common/settings.h"

#include <climits>

#include "common/credential.h"
#include "common/deployment.h"
#include "common/folder.h"
#include "common/ini_file.h"
#include "common/text.h"

namespace trova {

std::string GetSettingsFilePath() {
  return NarrowText(ResolveProgramFilesFolder() + kSettingsRelativePath);
}

std::string GetRemovalAllowancePath() {
  return NarrowText(ResolveProgramFilesFolder() + kRemovalAllowanceRelativePath);
}

std::string ReadSetting(const std::string& path, const std::string& section,
                        const std::string& key) {
  return ReadIniValue(path, section, key);
}

Status WriteSetting(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
  return WriteIniValue(path, section, key, value);
}

std::string UnprotectStoredPassword(const std::string& stored) {
  if (stored.empty() || stored.size() > kMaxStoredPasswordLength) return {};
  return UnprotectPassword(stored, CurrentDeployment().passwordKey);
}

std::string ReadProtectedPassword(const std::string& path, const std::string& section) {
  return UnprotectStoredPassword(ReadSetting(path, section, "pwd"));
}

bool LoadHsmSettings(std::string* host, std::string* user, std::string* password) {
  const std::string path = GetSettingsFilePath();
  bool complete = true;
  if (host != nullptr) {
    if (host->empty()) *host = ReadSetting(path, "hsm", "host");
    if (host->empty()) complete = false;
  }
  if (user != nullptr) {
    if (user->empty()) *user = ReadSetting(path, "hsm", "usr");
    if (user->empty()) complete = false;
  }
  if (password != nullptr) {
    if (password->empty()) *password = ReadProtectedPassword(path, "hsm");
    if (password->empty()) complete = false;
  }
  return complete;
}

void LoadDirectoryCredentials(std::u16string* user, std::u16string* password) {
  const std::string path = GetSettingsFilePath();
  if (user != nullptr) *user = WidenText(ReadSetting(path, "activedirectory", "usr"));
  if (password != nullptr) {
    *password = WidenText(ReadProtectedPassword(path, "activedirectory"));
  }
}

SyncSettings& ServiceSyncSettings() {
  static SyncSettings settings;
  return settings;
}

void ReadDirectorySettings(std::u16string* group, std::u16string* frequency) {
  const std::string path = GetSettingsFilePath();
  SyncSettings& s = ServiceSyncSettings();
  s.directoryPath = WidenText(ReadSetting(path, "activedirectory", "host"));
  if (!s.directoryPath.empty()) s.directoryPath = u"LDAP://" + s.directoryPath;
  s.directoryUser = WidenText(ReadSetting(path, "activedirectory", "usr"));
  s.directoryPassword = WidenText(ReadProtectedPassword(path, "activedirectory"));
  if (group != nullptr) *group = WidenText(ReadSetting(path, "activedirectory", "group"));
  if (frequency != nullptr) {
    *frequency = WidenText(ReadSetting(path, "activedirectory", "updatefrequencyinminutes"));
  }
}

RemovalPolicy ParseRemovalPolicy(const std::string& stored) {
  const std::string lower = AsciiLower(stored);
  if (lower == "yes") return RemovalPolicy::Remove;
  if (lower == "block") return RemovalPolicy::Block;
  return RemovalPolicy::Keep;
}

long long ParseLeadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value > (LLONG_MAX - digit) / 10) {
      // Out of range: saturate as strtoll does (LLONG_MIN, not -LLONG_MAX).
      return negative ? LLONG_MIN : LLONG_MAX;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace trova
