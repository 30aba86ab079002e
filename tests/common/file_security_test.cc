// The Windows rules for trusted and private files, over owners and access
// lists given as plain data: the layouts of a standard Windows' own
// folders, what wine makes of Unix permission bits, and the entries each
// rule must refuse or let pass. Runs on every platform.
#include "common/file_security.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace trova {
namespace {

using namespace access_right;

// The account passed as the program's own. The next one differs from it only in the last number,
// so a comparison that ignored the end would take them for the same user.
constexpr char kSelf[] = "S-1-5-21-1-2-3-1001";
constexpr char kOtherUser[] = "S-1-5-21-1-2-3-1002";
constexpr char kAppPackages[] = "S-1-15-2-1";
constexpr uint32_t kFullControl = 0x1F01FF;  // FILE_ALL_ACCESS
// Full control without the rights to delete children (0x40), change permissions (0x40000) and take
// ownership (0x80000). It still holds DELETE, so it counts as a write right when given to others.
constexpr uint32_t kModify = 0x1301BF;
// Holds none of the rights that count as writing, so any account may have it under the trust rule,
// though not under the privacy rule.
constexpr uint32_t kReadExecute = 0x1200A9;
constexpr uint32_t kRead = 0x120089;
// Attribute rights are not counted as writing; the ProgramData case gives them to Users and stays
// trusted.
constexpr uint32_t kWriteAttributes = 0x110;  // FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA
// What wine reads from the "others" bits rw- of a Unix file.
constexpr uint32_t kWineOthersWrite = 0x1301FF;

// The fields are the account, whether the entry allows, its rights, and whether it is
// inherit-only, in that order.
AclEntry Allow(std::string sid, uint32_t mask) {
  return {std::move(sid), true, mask, false};
}
// Applies to objects created inside the folder later and not to the folder itself, so the rules
// must pass over it.
AclEntry AllowInheritOnly(std::string sid, uint32_t mask) {
  return {std::move(sid), true, mask, true};
}
AclEntry Deny(std::string sid, uint32_t mask) {
  return {std::move(sid), false, mask, false};
}

// The true says that an access list is present. An empty list here therefore grants nothing, the
// opposite of a missing list, which grants everything and is written out as SecurityFacts{system,
// false, {}}.
SecurityFacts Owned(std::string owner, std::vector<AclEntry> dacl) {
  return {std::move(owner), true, std::move(dacl)};
}

TEST(FileSecurityTest, TrustOfAPart) {
  const std::string ti(kTrustedInstallerSid);
  const std::string system(kSystemSid);
  const std::string admins(kAdministratorsSid);
  const std::string users(kUsersSid);
  const std::string authenticated(kAuthenticatedUsersSid);
  const std::string everyone(kEveryoneSid);
  const std::string creatorOwner(kCreatorOwnerSid);
  const std::string ownerRights(kOwnerRightsSid);
  struct Case {
    const char* name;
    SecurityFacts facts;
    // The same bits mean different things by kind: kWriteData and kAppendData change a file's
    // content but only create entries in a folder, while kDeleteChild counts on a folder alone.
    bool folder;
    TrustVerdict verdict;
    std::string sid = "";  // the account named by a refusal
    uint32_t rights = 0;   // the rights named by kOthersMayWrite
  };
  // The expected rights are the offending ones and not the entry's whole mask. Wine's 0x1301FF
  // gives write, append and delete on a file, but delete child and delete on a folder. The drive
  // root passes because its kModify entry is inherit-only and the append right merely creates
  // folders. OWNER RIGHTS is accepted in an entry, since the owner has been judged already, but
  // not as the owner. A denying entry is not subtracted from an allowing one, so a right that is
  // both denied and allowed still counts.
  const Case cases[] = {
      // A standard Windows' own folders, as icacls lists them.
      {"the drive root",
       Owned(ti,
             {Allow(admins, kFullControl), Allow(system, kFullControl), Allow(users, kReadExecute),
              AllowInheritOnly(authenticated, kModify), Allow(authenticated, kAppendData)}),
       true, TrustVerdict::kTrusted},
      {"Program Files",
       Owned(ti, {Allow(ti, kFullControl), Allow(system, kModify), Allow(admins, kModify),
                  Allow(users, kReadExecute), AllowInheritOnly(creatorOwner, kGenericAll),
                  Allow(kAppPackages, kReadExecute)}),
       true, TrustVerdict::kTrusted},
      {"ProgramData, where Users may create files and folders",
       Owned(system, {Allow(system, kFullControl), Allow(admins, kFullControl),
                      AllowInheritOnly(creatorOwner, kGenericAll), Allow(users, kReadExecute),
                      Allow(users, kWriteData | kAppendData | kWriteAttributes)}),
       true, TrustVerdict::kTrusted},
      {"a CA copy written private and readable by all",
       Owned(admins, {Allow(ownerRights, kFullControl), Allow(system, kFullControl),
                      Allow(admins, kFullControl), Allow(users, kRead)}),
       false, TrustVerdict::kTrusted},
      {"the program's own file", Owned(kSelf, {Allow(kSelf, kFullControl)}), false,
       TrustVerdict::kTrusted},
      {"wine's file of mode 0644",
       Owned(kSelf, {Allow(system, kFullControl), Allow(kSelf, kFullControl),
                     Allow(everyone, kReadExecute)}),
       false, TrustVerdict::kTrusted},
      // Owners.
      {"another user's file", Owned(kOtherUser, {Allow(system, kFullControl)}), false,
       TrustVerdict::kForeignOwner, kOtherUser},
      {"a folder owned by Users", Owned(users, {Allow(system, kFullControl)}), true,
       TrustVerdict::kForeignOwner, users},
      {"no owner at all", Owned("", {}), false, TrustVerdict::kForeignOwner, ""},
      {"OWNER RIGHTS as the owner", Owned(ownerRights, {}), false, TrustVerdict::kForeignOwner,
       ownerRights},
      {"the owner is judged before the entries", Owned(kOtherUser, {Allow(everyone, kFullControl)}),
       false, TrustVerdict::kForeignOwner, kOtherUser},
      // Entries on a file.
      {"wine's file of mode 0666", Owned(kSelf, {Allow(everyone, kWineOthersWrite)}), false,
       TrustVerdict::kOthersMayWrite, everyone, kWriteData | kAppendData | kDelete},
      {"Users may write the data", Owned(system, {Allow(users, kRead | kWriteData)}), false,
       TrustVerdict::kOthersMayWrite, users, kWriteData},
      {"Users may append", Owned(system, {Allow(users, kAppendData)}), false,
       TrustVerdict::kOthersMayWrite, users, kAppendData},
      {"another user may delete it", Owned(system, {Allow(kOtherUser, kDelete)}), false,
       TrustVerdict::kOthersMayWrite, kOtherUser, kDelete},
      {"another user may change its permissions", Owned(system, {Allow(kOtherUser, kWriteDac)}),
       false, TrustVerdict::kOthersMayWrite, kOtherUser, kWriteDac},
      {"another user may take it", Owned(system, {Allow(kOtherUser, kWriteOwner)}), false,
       TrustVerdict::kOthersMayWrite, kOtherUser, kWriteOwner},
      {"generic write on a file", Owned(system, {Allow(users, kGenericWrite)}), false,
       TrustVerdict::kOthersMayWrite, users, kGenericWrite},
      {"deleting children means nothing on a file", Owned(system, {Allow(users, kDeleteChild)}),
       false, TrustVerdict::kTrusted},
      // Entries on a folder.
      {"Everyone may delete what the folder holds",
       Owned(system, {Allow(everyone, kReadExecute | kDeleteChild)}), true,
       TrustVerdict::kOthersMayWrite, everyone, kDeleteChild},
      {"wine's folder of mode 1777", Owned(kSelf, {Allow(everyone, kWineOthersWrite)}), true,
       TrustVerdict::kOthersMayWrite, everyone, kDeleteChild | kDelete},
      {"generic all on a folder", Owned(system, {Allow(authenticated, kGenericAll)}), true,
       TrustVerdict::kOthersMayWrite, authenticated, kGenericAll},
      {"a folder's permissions open to change", Owned(system, {Allow(users, kWriteDac)}), true,
       TrustVerdict::kOthersMayWrite, users, kWriteDac},
      {"creating files and folders only",
       Owned(system, {Allow(users, kWriteData), Allow(authenticated, kAppendData)}), true,
       TrustVerdict::kTrusted},
      {"generic write on a folder creates entries only",
       Owned(system, {Allow(users, kGenericWrite)}), true, TrustVerdict::kTrusted},
      // Entries that grant nothing on the object itself, and the ones that
      // grant it to trusted accounts.
      {"inherit-only full control for Everyone",
       Owned(system, {AllowInheritOnly(everyone, kFullControl)}), true, TrustVerdict::kTrusted},
      {"CREATOR OWNER, which nobody holds", Owned(system, {Allow(creatorOwner, kFullControl)}),
       false, TrustVerdict::kTrusted},
      {"an entry with no rights", Owned(system, {Allow(everyone, 0)}), false,
       TrustVerdict::kTrusted},
      {"TrustedInstaller, SYSTEM, Administrators and the program",
       Owned(admins, {Allow(ti, kFullControl), Allow(system, kFullControl),
                      Allow(admins, kFullControl), Allow(kSelf, kFullControl)}),
       false, TrustVerdict::kTrusted},
      {"the trusted owner's own entry", Owned(kSelf, {Allow(kSelf, kGenericAll)}), true,
       TrustVerdict::kTrusted},
      {"a denying entry is not weighed",
       Owned(system, {Deny(everyone, kWriteData), Allow(everyone, kWriteData)}), false,
       TrustVerdict::kOthersMayWrite, everyone, kWriteData},
      {"a denying entry alone", Owned(system, {Deny(everyone, kFullControl)}), false,
       TrustVerdict::kTrusted},
      {"an entry whose account could not be read", Owned(system, {Allow("", kWriteData)}), false,
       TrustVerdict::kOthersMayWrite, "", kWriteData},
      {"no access list: everyone may do everything", SecurityFacts{system, false, {}}, true,
       TrustVerdict::kOthersMayWrite, everyone, kGenericAll},
      {"an empty access list: nobody but the owner", Owned(system, {}), false,
       TrustVerdict::kTrusted},
  };
  for (const Case& c : cases) {
    // A trusted verdict must also leave the account empty and the rights 0, which the defaults in
    // Case stand for.
    const TrustJudgement judged = JudgeTrust(c.facts, kSelf, c.folder);
    EXPECT_EQ(judged.verdict, c.verdict) << c.name;
    EXPECT_EQ(judged.sid, c.sid) << c.name;
    EXPECT_EQ(judged.rights, c.rights) << c.name;
  }
}

TEST(FileSecurityTest, AProcessWithoutAnAccountTrustsOnlyTheSystemsAccounts) {
  // The program's account and the owner are both empty here. Comparing them as plain text would
  // make them equal and accept a file whose owner is unknown.
  EXPECT_EQ(JudgeTrust(Owned("", {}), "", false).verdict, TrustVerdict::kForeignOwner);
  // An owner that is trusted when the program runs under that account is foreign once the account
  // is unknown.
  EXPECT_EQ(JudgeTrust(Owned(kSelf, {}), "", false).verdict, TrustVerdict::kForeignOwner);
  // The owner passes as SYSTEM, so the entry decides: its unreadable account must not match the
  // program's empty one either.
  EXPECT_EQ(JudgeTrust(Owned(std::string(kSystemSid), {Allow("", kWriteData)}), "", false).verdict,
            TrustVerdict::kOthersMayWrite);
}

TEST(FileSecurityTest, PrivacyOfAFile) {
  const std::string system(kSystemSid);
  const std::string admins(kAdministratorsSid);
  struct Case {
    const char* name;
    SecurityFacts facts;
    // Judged from the owner alone: the program's account, SYSTEM and Administrators count as its
    // own. TrustedInstaller does not, although the trust rule above accepts it as an owner.
    bool ownedBySelf;
    // Judged from the entries alone: any right held by Users, Everyone or Authenticated Users
    // opens the file, even SYNCHRONIZE, and so does a missing list. Denying and inherit-only
    // entries do not.
    bool openToOthers;
  };
  // The two answers are independent, so the table mixes them: a file of the program's own can be
  // open, and another user's file can be closed to the groups and still not be its own. An entry
  // for a single other account does not count as open here, whereas the trust rule refuses such an
  // account's write rights.
  const Case cases[] = {
      {"written private by the service",
       Owned(system, {Allow(std::string(kOwnerRightsSid), kFullControl),
                      Allow(system, kFullControl), Allow(admins, kFullControl)}),
       true, false},
      {"written private by an elevated administrator",
       Owned(admins, {Allow(system, kFullControl), Allow(admins, kFullControl)}), true, false},
      {"written by the program's account as wine reads it back",
       Owned(kSelf, {Allow(system, kFullControl), Allow(kSelf, kFullControl)}), true, false},
      {"written readable by all",
       Owned(admins, {Allow(system, kFullControl), Allow(std::string(kUsersSid), kRead)}), true,
       true},
      {"Everyone may read it", Owned(kSelf, {Allow(std::string(kEveryoneSid), kReadExecute)}), true,
       true},
      {"Authenticated Users may read it",
       Owned(system, {Allow(std::string(kAuthenticatedUsersSid), kRead)}), true, true},
      {"Users hold any right at all",
       Owned(system, {Allow(std::string(kUsersSid), 0x100000 /* SYNCHRONIZE */)}), true, true},
      {"another account's own entry is outside the rule", Owned(system, {Allow(kOtherUser, kRead)}),
       true, false},
      {"Everyone only inherit-only",
       Owned(system, {AllowInheritOnly(std::string(kEveryoneSid), kFullControl)}), true, false},
      {"Everyone denied", Owned(system, {Deny(std::string(kEveryoneSid), kFullControl)}), true,
       false},
      {"no access list", SecurityFacts{system, false, {}}, true, true},
      {"another user's file", Owned(kOtherUser, {Allow(kOtherUser, kFullControl)}), false, false},
      {"TrustedInstaller's file", Owned(std::string(kTrustedInstallerSid), {}), false, false},
      {"Users' file", Owned(std::string(kUsersSid), {}), false, false},
      {"no owner", Owned("", {}), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOwnAccount(c.facts.ownerSid, kSelf), c.ownedBySelf) << c.name;
    EXPECT_EQ(OpenToOthers(c.facts), c.openToOthers) << c.name;
  }
  // Two empty names are not the same account, the case of an unknown owner met by a process
  // without an account.
  EXPECT_FALSE(IsOwnAccount("", ""));
}

TEST(FileSecurityTest, RightsInWords) {
  // Only one right is named however many are held, and the rows with several fix which comes
  // first: GENERIC_ALL before DELETE, WRITE_DAC before DELETE, and DELETE before writing or
  // appending data. Rights that only read or execute give an empty text.
  const struct {
    uint32_t rights;
    const char* log;
    const char* console;
  } rows[] = {
      {kGenericAll | kDelete, "Controle total (GENERIC_ALL)", "Controle total (GENERIC_ALL)"},
      {kDelete | kWriteDac, "Alterar permissoes (WRITE_DAC)", "Alterar permissões (WRITE_DAC)"},
      {kWriteData | kAppendData | kDelete, "Excluir (DELETE)", "Excluir (DELETE)"},
      {kDeleteChild, "Excluir subpastas e arquivos (FILE_DELETE_CHILD)",
       "Excluir subpastas e arquivos (FILE_DELETE_CHILD)"},
      {kWriteData, "Gravar dados (FILE_WRITE_DATA)", "Gravar dados (FILE_WRITE_DATA)"},
      {kAppendData, "Acrescentar dados (FILE_APPEND_DATA)", "Acrescentar dados (FILE_APPEND_DATA)"},
      {kReadExecute, "", ""},
  };
  for (const auto& row : rows) {
    // The flag picks the form: true for the log without accents, false for the console with them.
    // Only the WRITE_DAC row differs between the two, so it alone would reveal a swapped flag.
    EXPECT_EQ(WriteRightName(row.rights, true), row.log);
    EXPECT_EQ(WriteRightName(row.rights, false), row.console);
  }
}

}  // namespace
}  // namespace trova
