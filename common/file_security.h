// Who may change or read a file, judged from its owner and its access list
// in the Windows model (accounts named by SIDs, entries that allow or deny
// an access mask), given as plain data. The Windows platform files read the
// facts from the system (windows_security.h) and ask these functions; the
// rules themselves need no Windows header, so they are tested on every
// platform.
//
// Two rules:
// - Trust (CA files and the folders above them, trusted_file.h): the owner
//   must be SYSTEM, the Administrators group, TrustedInstaller (the owner of
//   Windows' own folders, C:\ among them) or the account the program runs
//   as, and no entry may allow anyone else a right that changes the part or
//   removes what it holds: on a file, writing or appending data; on a
//   folder, deleting its entries; on either, deleting, changing the
//   permissions, taking ownership, or the generic rights that include
//   these. Creating new entries in a folder (FILE_ADD_FILE,
//   FILE_ADD_SUBDIRECTORY, or GENERIC_WRITE, which on a folder means just
//   those) does not count: it cannot replace an existing entry, and a
//   created one belongs to its creator, whom the owner rule refuses. The
//   drive root of a standard Windows grants Authenticated Users the right to
//   create folders, so counting it would refuse every path.
// - Privacy (the deployment file, the settings file): the owner must be
//   SYSTEM, the Administrators group or the program's account, and no entry
//   may allow Everyone, Users or Authenticated Users anything.
//
// Entries that only pass on to new children (inherit-only) grant nothing on
// the object itself and are left out, as are CREATOR OWNER and CREATOR
// GROUP, which no account holds. Denying entries are not weighed: an entry
// that allows another account a right refuses the part even when a denying
// one might take it back, which errs on the safe side. A missing access list
// grants everyone everything.
//
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trova {

// Well-known accounts, as the system writes their SIDs.
inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";
inline constexpr std::string_view kUsersSid = "S-1-5-32-545";
inline constexpr std::string_view kAuthenticatedUsersSid = "S-1-5-11";
inline constexpr std::string_view kCreatorOwnerSid = "S-1-3-0";
inline constexpr std::string_view kCreatorGroupSid = "S-1-3-1";
inline constexpr std::string_view kOwnerRightsSid = "S-1-3-4";  // stands for the owner

// Bits of an access mask, with the values of the Windows headers.
namespace access_right {
inline constexpr uint32_t kWriteData = 0x2;     // FILE_WRITE_DATA (FILE_ADD_FILE on a folder)
inline constexpr uint32_t kAppendData = 0x4;    // FILE_APPEND_DATA (FILE_ADD_SUBDIRECTORY)
inline constexpr uint32_t kDeleteChild = 0x40;  // FILE_DELETE_CHILD
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kWriteDac = 0x40000;
inline constexpr uint32_t kWriteOwner = 0x80000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
}  // namespace access_right

// One entry of an access list.
struct AclEntry {
  std::string sid;
  bool allow = true;         // false: the entry denies
  uint32_t mask = 0;         // the rights it allows or denies
  bool inheritOnly = false;  // passed on to new children only
};

// The owner and the access list of one file or folder.
struct SecurityFacts {
  std::string ownerSid;  // empty when the object names no owner
  bool hasDacl = true;   // false: no access list, everyone may do everything
  std::vector<AclEntry> dacl;
};

enum class TrustVerdict {
  kTrusted,
  kForeignOwner,    // the owner is not one of the trusted accounts
  kOthersMayWrite,  // an entry allows another account to change or replace it
};

struct TrustJudgement {
  TrustVerdict verdict = TrustVerdict::kTrusted;
  std::string sid;      // kForeignOwner: the owner; kOthersMayWrite: who may write
  uint32_t rights = 0;  // kOthersMayWrite: the rights of the entry that count
};

// The trust rule for one part of a path; `selfSid` is the program's account.
TrustJudgement JudgeTrust(const SecurityFacts& facts, std::string_view selfSid, bool folder);

// The privacy rule's owners: SYSTEM, the Administrators group or `selfSid`.
bool IsOwnAccount(std::string_view sid, std::string_view selfSid);

// The privacy rule's entries: whether Everyone, Users or Authenticated Users
// are allowed anything (or there is no access list at all).
bool OpenToOthers(const SecurityFacts& facts);

// The most telling of `rights` as the system's security dialog names it,
// with its constant ("Excluir (DELETE)"); the log form has no accents.
// Empty when none of them is a right the trust rule counts.
std::string WriteRightName(uint32_t rights, bool forLog);

}  // namespace trova
