#include "common/file_security.h"

#include "common/text_table.h"

namespace trova {
namespace {

using namespace access_right;

// The rights that let their holder change a file or replace it.
constexpr uint32_t kFileWriteRights =
    kWriteData | kAppendData | kDelete | kWriteDac | kWriteOwner | kGenericAll | kGenericWrite;
// The rights that let their holder remove or replace what a folder holds, or
// the folder itself.
constexpr uint32_t kFolderWriteRights =
    kDeleteChild | kDelete | kWriteDac | kWriteOwner | kGenericAll;

// Accounts that no process runs as: an entry for them grants nothing on the
// object itself.
constexpr std::string_view kPlaceholders[] = {kCreatorOwnerSid, kCreatorGroupSid};
// Whoever may change a trusted part besides the program's account.
constexpr std::string_view kTrustedAccounts[] = {kSystemSid, kAdministratorsSid,
                                                 kTrustedInstallerSid, kOwnerRightsSid};
constexpr std::string_view kOwnAccounts[] = {kSystemSid, kAdministratorsSid};
// Those whose entry makes a private file readable by others.
constexpr std::string_view kOthers[] = {kEveryoneSid, kUsersSid, kAuthenticatedUsersSid};

// Most telling first: the first row whose right is among those found names them.
constexpr PairedText<uint32_t> kRightNames[] = {
    {kGenericAll, "Controle total (GENERIC_ALL)", "Controle total (GENERIC_ALL)"},
    {kGenericWrite, "Gravar (GENERIC_WRITE)", "Gravar (GENERIC_WRITE)"},
    {kWriteDac, "Alterar permissoes (WRITE_DAC)", "Alterar permissões (WRITE_DAC)"},
    {kWriteOwner, "Apropriar-se (WRITE_OWNER)", "Apropriar-se (WRITE_OWNER)"},
    {kDelete, "Excluir (DELETE)", "Excluir (DELETE)"},
    {kDeleteChild, "Excluir subpastas e arquivos (FILE_DELETE_CHILD)",
     "Excluir subpastas e arquivos (FILE_DELETE_CHILD)"},
    {kWriteData, "Gravar dados (FILE_WRITE_DATA)", "Gravar dados (FILE_WRITE_DATA)"},
    {kAppendData, "Acrescentar dados (FILE_APPEND_DATA)", "Acrescentar dados (FILE_APPEND_DATA)"},
};

template <size_t N>
bool IsAmong(std::string_view sid, const std::string_view (&accounts)[N]) {
  for (std::string_view account : accounts) {
    if (sid == account) return true;
  }
  return false;
}

bool IsTrustedAccount(std::string_view sid, std::string_view selfSid) {
  return (!sid.empty() && sid == selfSid) || IsAmong(sid, kTrustedAccounts);
}

// Whether the entry allows its account something on the object itself.
bool Applies(const AclEntry& entry) {
  return entry.allow && !entry.inheritOnly && entry.mask != 0 && !IsAmong(entry.sid, kPlaceholders);
}

}  // namespace

TrustJudgement JudgeTrust(const SecurityFacts& facts, std::string_view selfSid, bool folder) {
  TrustJudgement judgement;
  // OWNER RIGHTS may own nothing: it only stands for the owner in entries.
  if (facts.ownerSid == kOwnerRightsSid || !IsTrustedAccount(facts.ownerSid, selfSid)) {
    judgement.verdict = TrustVerdict::kForeignOwner;
    judgement.sid = facts.ownerSid;
    return judgement;
  }
  if (!facts.hasDacl) {
    judgement.verdict = TrustVerdict::kOthersMayWrite;
    judgement.sid = kEveryoneSid;
    judgement.rights = kGenericAll;
    return judgement;
  }
  const uint32_t counted = folder ? kFolderWriteRights : kFileWriteRights;
  for (const AclEntry& entry : facts.dacl) {
    // The owner passed the rule above, so its own entries are trusted too.
    if (!Applies(entry) || entry.sid == facts.ownerSid || IsTrustedAccount(entry.sid, selfSid)) {
      continue;
    }
    if ((entry.mask & counted) != 0) {
      judgement.verdict = TrustVerdict::kOthersMayWrite;
      judgement.sid = entry.sid;
      judgement.rights = entry.mask & counted;
      return judgement;
    }
  }
  return judgement;
}

bool IsOwnAccount(std::string_view sid, std::string_view selfSid) {
  return (!sid.empty() && sid == selfSid) || IsAmong(sid, kOwnAccounts);
}

bool OpenToOthers(const SecurityFacts& facts) {
  if (!facts.hasDacl) return true;
  for (const AclEntry& entry : facts.dacl) {
    if (Applies(entry) && IsAmong(entry.sid, kOthers)) return true;
  }
  return false;
}

std::string WriteRightName(uint32_t rights, bool forLog) {
  for (const PairedText<uint32_t>& row : kRightNames) {
    if ((rights & row.key) != 0) return forLog ? row.log : row.console;
  }
  return {};
}

}  // namespace trova
