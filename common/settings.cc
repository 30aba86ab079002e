/*
 * Hands out the settings in the form the programs work with: file paths, unprotected passwords,
 * wide strings and parsed values. Each loader reads the file again through StoredNow and caches
 * nothing, and stored passwords go through UnprotectStoredPassword on their way out. The two
 * parsers work on text alone and have a result for every input.
 */
#include "common/settings.h"

#include <climits>

#include "common/credential.h"
#include "common/deployment.h"
#include "common/folder.h"
#include "common/settings_schema.h"
#include "common/text.h"

namespace trova {

std::string GetSettingsFilePath() {
  return PathBelowBaseFolder(kSettingsRelativePath);
}

std::string GetRemovalAllowancePath() {
  return PathBelowBaseFolder(kRemovalAllowanceRelativePath);
}

std::string UnprotectStoredPassword(const std::string& stored) {
  if (stored.empty() || stored.size() > kMaxStoredPasswordLength) return {};
  return UnprotectPassword(stored, CurrentDeployment().passwordKey);
}

namespace {

// The stored settings; a file that cannot be read gives empty values, as a
// missing one does (the callers here report "incomplete").
StoredSettings StoredNow() {
  StoredSettings stored;
  (void)LoadStoredSettings(GetSettingsFilePath(), &stored);
  return stored;
}

}  // namespace

bool LoadHsmSettings(std::string* host, std::string* user, std::string* password) {
  const StoredSettings stored = StoredNow();
  bool complete = true;
  // A value the caller already holds wins over the stored one. A field that stays empty does not
  // stop the later ones from being filled.
  auto fill = [&complete](std::string* field, const std::string& value) {
    if (field == nullptr) return;
    if (field->empty()) *field = value;
    if (field->empty()) complete = false;
  };
  fill(host, stored.hsmHost);
  fill(user, stored.hsmUser);
  // The argument is evaluated before `fill` looks at the field, so the stored password is
  // unprotected even when the caller passed null or already has one.
  fill(password, UnprotectStoredPassword(stored.hsmPassword));
  return complete;
}

void LoadDirectoryCredentials(std::u16string* user, std::u16string* password) {
  const StoredSettings stored = StoredNow();
  if (user != nullptr) *user = WidenText(stored.directoryUser);
  if (password != nullptr) *password = WidenText(UnprotectStoredPassword(stored.directoryPassword));
}

// groupDn is left as the caller had it; the stored group goes out only through `group`.
void ReadDirectorySettings(SyncSettings* settings, std::u16string* group,
                           std::u16string* frequency) {
  const StoredSettings stored = StoredNow();
  SyncSettings& s = *settings;
  s.directoryPath = WidenText(stored.directoryHost);
  // The prefix is added only to a host that is set, so an empty directoryPath still means that
  // there is none.
  if (!s.directoryPath.empty()) s.directoryPath = u"LDAP://" + s.directoryPath;
  s.directoryUser = WidenText(stored.directoryUser);
  s.directoryPassword = WidenText(UnprotectStoredPassword(stored.directoryPassword));
  if (group != nullptr) *group = WidenText(stored.group);
  if (frequency != nullptr) *frequency = WidenText(stored.updateFrequency);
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
  // Only one sign is taken: "+-5" stops at the second one and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Tested before the multiplication, because signed overflow is undefined. LLONG_MAX ends in 7,
    // so after its leading digits a 7 still fits and an 8 saturates; for a negative number that 8
    // gives LLONG_MIN, which is the exact value.
    if (value > (LLONG_MAX - digit) / 10) {
      // Out of range: saturate as strtoll does (LLONG_MIN, not -LLONG_MAX).
      return negative ? LLONG_MIN : LLONG_MAX;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace trova
