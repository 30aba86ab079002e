/*
 * Opens HSM sessions and runs single user operations by copying strings into orvclient's
 * fixed-width records and handing the library's code back, 0 meaning success. ListHsmUsers and
 * RemoveHsmUser put their one call between OpenHsmSession and CloseHsmSession, while CreateHsmUser
 * works in a session its caller opened. Opening a session and creating a user both wipe the
 * password in their record once the library has returned.
 */
#include "hsmsession/hsm_session.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/os_basics.h"

namespace trova {
namespace {

constexpr uint32_t kHandleSize = 16;
constexpr uint32_t kOpenFlags = 9;
// The host and the UserRecord texts give up one byte to a closing zero; the login fields may be
// filled to the last byte.
constexpr size_t kMaxHostLength = sizeof(SessionOpenRecord::address) - 1;
constexpr size_t kMaxLoginField = sizeof(SessionOpenRecord::user);
constexpr size_t kMaxRecordText = sizeof(UserRecord::name) - 1;

// OrvListUsers hands each user to this callback, with the caller's vector passed through
// `context`. An entry with a nonzero flag is left out, as "master" is.
int32_t CollectName(const char* name, void* context, uint32_t flag) {
  auto* names = static_cast<std::vector<std::string>*>(context);
  if (names != nullptr && flag == 0 && std::strcmp(name, "master") != 0) {
    names->emplace_back(name);
  }
  return 0;
}

}  // namespace

uint32_t LittleEndian(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    return v;
  } else {
    // Swaps the four bytes end for end: 79 (0x0000004F) becomes 0x4F000000, which a big-endian
    // host stores as 4F 00 00 00.
    return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
  }
}

void CloseHsmSession(OrvSession* session) {
  OrvCloseSession(session, 0);
}

int32_t OpenHsmSession(const HsmSettings& login, OrvSession* session) {
  if (login.host.size() > kMaxHostLength || login.user.size() > kMaxLoginField ||
      login.password.size() > kMaxLoginField) {
    return ORV_E_TOO_LONG;
  }
  SessionOpenRecord record;
  // Must come before the copies: they add no terminator, so a short text ends in the zeros written
  // here.
  std::memset(&record, 0, sizeof record);
  std::memcpy(record.address, login.host.data(), login.host.size());
  record.port = kHsmPort;
  std::memcpy(record.user, login.user.data(), login.user.size());
  std::memcpy(record.password, login.password.data(), login.password.size());
  int32_t code = OrvOpenSession(session, kHandleSize, &record, sizeof record, kOpenFlags);
  SecureZero(record.password, sizeof record.password);
  return code;
}

int32_t ListHsmUsers(const HsmSettings& login, std::vector<std::string>* names) {
  names->clear();
  if (login.host.empty() || login.user.empty() || login.password.empty()) {
    return kIncompleteLoginCode;
  }
  OrvSession session = nullptr;
  int32_t code = OpenHsmSession(login, &session);
  if (code != 0) return code;
  code = OrvListUsers(session, CollectName, names);
  // Reached when the listing failed too, so the session is not leaked; `names` may then hold the
  // users delivered before the failure.
  CloseHsmSession(&session);
  return code;
}

int32_t CreateHsmUser(OrvSession session, uint32_t permissions, const std::string& id,
                      const std::string& password) {
  // Refused here because MakeUserRecord copies no more than the field holds and reports nothing.
  if (id.size() > kMaxRecordText || password.size() > kMaxRecordText) return ORV_E_TOO_LONG;
  UserRecord record = MakeUserRecord(id, password, permissions);
  int32_t code = OrvCreateUser(session, record);
  SecureZero(record.password, sizeof record.password);
  return code;
}

UserRecord MakeUserRecord(std::string_view name, std::string_view password, uint32_t permissions) {
  UserRecord record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name));
  std::memcpy(record.password, password.data(), std::min(password.size(), sizeof record.password));
  record.permissions = LittleEndian(permissions);
  return record;
}

int32_t RemoveHsmUser(const HsmSettings& login, const std::string& id) {
  OrvSession session = nullptr;
  int32_t code = OpenHsmSession(login, &session);
  if (code != 0) return code;
  code = OrvRemoveUser(session, id.c_str());
  CloseHsmSession(&session);
  return code;
}

}  // namespace trova
