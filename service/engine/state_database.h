// The state database "addb": the member list of the last reconciliation
// (after a cycle whose removal guard held, also the users it held back, so
// that the next cycle still counts them), kept as a text object of the
// integration account IntegracaoAD inside the HSM, with the previous
// version kept as "addb_backup".
//
// Format: 8-bit text, no header; per member three lines, each ended by CR LF:
// hsmUserId, logonName, commonName. An empty field is an empty line.
// CR, LF and NUL inside a field are written as blanks so that no value can
// break the record structure. The whole list is stored (no size cap); a size
// the HSM refuses is reported like any refused write.
//
// Only the worker thread saves and reads; nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "ldap/directory_member.h"

namespace trova {

inline constexpr char kStateObject[] = "addb";
inline constexpr char kStateBackupObject[] = "addb_backup";
inline constexpr char kQualifiedStateObject[] = "IntegracaoAD/addb";

// Longest line the reader takes for each of the three lines of a record.
inline constexpr size_t kMaxIdLine = 127;
inline constexpr size_t kMaxLogonLine = 255;
inline constexpr size_t kMaxCommonNameLine = 1023;
// Largest object the reader accepts; anything beyond is not ours.
inline constexpr size_t kMaxStateObjectSize = 64u * 1024 * 1024;

struct StateBuffer {
  uint32_t length = 0;    // text bytes to store
  uint32_t position = 0;  // next byte to hand to the library
  std::string text;
};

// The text of a member list.
std::string SerializeStateText(const MemberList& members);

// Parses whole records from the start of `text`. Returns false when the text
// is damaged or foreign (a line over its limit, a NUL, a text ending inside a
// record); `records` then holds the whole records before the damage.
bool ParseStateText(std::string_view text, MemberList* records);

// The reads and writes of addb in the HSM. The save logs in as the stored
// operator (the object is the integration account's, shared with the
// operator) and backs up with the integration account; the read uses the
// integration account. Each keeps its own login cache (filled on first
// use, then kept for the life of the object). The service's context owns
// one; worker thread only.
class StateDatabase {
 public:
  explicit StateDatabase(std::string integrationPassword)
      : integrationPassword_(std::move(integrationPassword)) {}

  bool Save(const MemberList& members);
  bool Write(StateBuffer& buffer);
  bool Read(MemberList& records);

 private:
  HsmSettings IntegrationLogin(const std::string& host) const;

  std::string integrationPassword_;
  HsmSettings writeLogin_;
  HsmSettings readLogin_;
};

// Moves `name` to `backupName` in the session of `login`. When there is no
// `name` to move, the existing backup is left untouched and 5004 returned.
int32_t BackupHsmObject(const HsmSettings& login, const std::string& name,
                        const std::string& backupName);

}  // namespace trova
