/*
 * Ties the keys of the settings file to the fields of StoredSettings through one table, which
 * loading, lookup by key and the check for missing values all walk. A row added there is therefore
 * loaded and found by Get with no further code, and its flag decides whether MissingForCycle
 * reports it when empty.
 */
#include "common/settings_schema.h"

#include <utility>

#include "common/atomic_file.h"
#include "common/ini_file.h"

namespace trova {
namespace {

struct Field {
  SettingKey key;
  // A pointer to member names the field without an object, so one constant table serves every
  // StoredSettings, for reading and for writing.
  std::string StoredSettings::*member;
  bool neededForCycle;
};

// File order: the order in which problems are reported.
constexpr Field kFields[] = {
    {kDirectoryHostKey, &StoredSettings::directoryHost, true},
    {kDirectoryUserKey, &StoredSettings::directoryUser, true},
    {kDirectoryPasswordKey, &StoredSettings::directoryPassword, true},
    {kGroupKey, &StoredSettings::group, true},
    {kUpdateFrequencyKey, &StoredSettings::updateFrequency, false},
    {kHsmHostKey, &StoredSettings::hsmHost, true},
    {kHsmUserKey, &StoredSettings::hsmUser, true},
    {kHsmPasswordKey, &StoredSettings::hsmPassword, true},
    {kRemoveUsersKey, &StoredSettings::removeUsers, false},
};

// The section has to match too, since "host", "usr" and "pwd" occur in both.
bool SameKey(const SettingKey& a, const SettingKey& b) {
  return a.section == b.section && a.key == b.key;
}

}  // namespace

const std::string& StoredSettings::Get(const SettingKey& key) const {
  for (const Field& f : kFields) {
    if (SameKey(f.key, key)) return this->*f.member;
  }
  // Get returns a reference, so the empty text for an unknown key must outlive the call.
  static const std::string kNone;
  return kNone;
}

std::vector<SettingKey> StoredSettings::MissingForCycle() const {
  std::vector<SettingKey> missing;
  for (const Field& f : kFields) {
    if (f.neededForCycle && (this->*f.member).empty()) missing.push_back(f.key);
  }
  return missing;
}

Status LoadStoredSettings(const std::string& path, StoredSettings* out) {
  *out = StoredSettings{};
  std::string content;
  if (Status read = ReadFileBytes(path, &content); !read.ok()) return read;
  const IniText ini(std::move(content));
  for (const Field& f : kFields) {
    out->*f.member = ini.Find(f.key.section, f.key.key).value_or(std::string());
  }
  return Status::Ok();
}

}  // namespace trova
