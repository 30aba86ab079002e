/*
 * Runs the administrator's directory, HSM, policy and service actions and reduces every ending to
 * an OperationOutcome. The two peer operations follow one path: input checks, contact with the
 * peer, WriteAll, then Written, and the first failure ends it, so the settings file changes only
 * after the peer accepted the login. Result texts, policies and service states live in constant
 * tables that small lookup functions search. The state shared between calls is the HSM library's
 * start and its trust anchor, held in EnsureHsmLibrary, which has to run before a session is
 * opened.
 */
#include "manager/core/manager_operations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "common/credential.h"
#include "common/ini_file.h"
#include "common/settings.h"
#include "common/settings_schema.h"
#include "common/text.h"
#include "common/trusted_file.h"
#include "hsmsession/hsm_session.h"
#include "manager/core/address.h"
#include "manager/core/failure_causes.h"
#include "orvclient/orvclient.h"

namespace trova {
namespace {

// The HSM's Operator permission, and the integration account's own word.
constexpr uint32_t kOperatorBit = 0x80;
// 0x4F & 0x80 is 0, so the integration account is created without the Operator bit and would not
// itself pass the operator test in CheckHsmAccess.
constexpr uint32_t kIntegrationPermissions = 0x4F;
// The grant: bit 0x400 and the four lowest bits cleared, then the four set.
constexpr uint32_t kGrantClearMask = 0x40F;
// These bits lie inside kGrantClearMask, so the grant ends with the four lowest bits set and 0x400
// clear, while the other bits of the word read from the HSM are kept.
constexpr uint32_t kGrantBits = 0xF;
constexpr uint32_t kGrantParameter = 2;

// The label writes "Servico" without the cedilla, as installed systems
// have always shown it.
constexpr std::pair<ServiceState, ServiceStateTexts> kServiceStateRows[] = {
    {ServiceState::kStopped,
     {u"  -  Serviço Parado", u"Servico Parado.", u"Iniciar o Serviço", true}},
    {ServiceState::kRunning,
     {u"  -  Serviço em Execução", u"Servico em Execução.", u"Parar o Serviço", true}},
    {ServiceState::kUndefined,
     {u"  -  Serviço em estado indefinido", u"Servico em estado indefinido. Aguarde...",
      u"Serviço Indefinido...", false}},
};

// One removal policy: `text` is shown to the administrator, `stored` goes into the settings file.
// The row's position is the index that PolicyTexts, PolicyValue and PolicyIndexFor share, so
// reordering rows changes what a selected index means.
struct PolicyRow {
  std::u16string_view text;
  std::string_view stored;
};
// Added in this order; the list's alphabetical order is the same, so an
// entry's index is fixed.
constexpr PolicyRow kPolicies[] = {
    {u"Apenas bloquear o acesso ao HSM/Brivet sem apagar os dados", "block"},
    {u"Não fazer nada e manter o acesso do usuário ao HSM/Brivet", "no"},
    {u"Remover o usuário do HSM/Brivet em definitivo", "yes"},
};
// A stored value that is none of these exactly shows "no".
constexpr int kDefaultPolicyIndex = 1;

// Letter case folded for the list's comparisons: ASCII and the Latin-1
// letters, which is what group names of a Portuguese domain use.
char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  // In Latin-1 the small letter lies 32 above its capital: 0xC7 (Ç) becomes 0xE7 (ç). 0xD7 is the
  // multiplication sign, and adding 32 would turn it into the division sign 0xF7.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}

// Compares folded code units by value, not by a locale's rules: "É" folds to 0xE9 and therefore
// sorts after "z" (0x7A). As a sort comparator it must stay a strict ordering, so equal strings
// give false.
bool LessIgnoringCase(const std::u16string& a, const std::u16string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = FoldCase(a[i]);
    const char16_t y = FoldCase(b[i]);
    if (x != y) return x < y;
  }
  // Reached when one folded name begins with the other; the shorter comes first, as "TI" before
  // "TI-Suporte".
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // equal but for case: a fixed order all the same
}

// An empty prefix matches any text, because the loop then has nothing to compare.
bool StartsWithIgnoringCase(const std::u16string& text, const std::u16string& prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldCase(text[i]) != FoldCase(prefix[i])) return false;
  }
  return true;
}

// Each result's message (none: the dialog stays silent) and its cause in
// words for a terminal.
struct ResultRow {
  OperationResult result;
  std::optional<MessageId> message;
  const char* explanation;
};
// Every OperationResult needs a row here, since RowOf falls back to the first one. A row without a
// message either stays silent or, as for kPasswordTooLong and kServiceRefused, gets its message
// from the caller, which knows the peer or the action.
const ResultRow kResultRows[] = {
    {OperationResult::kApplied, MessageId::kApplied, "alterações aplicadas"},
    {OperationResult::kPasswordTooLong, std::nullopt, "senha longa demais"},
    {OperationResult::kBadAddress, MessageId::kBadAddress,
     "o endereço não está em nenhuma das formas aceitas"},
    {OperationResult::kCaFileMissing, MessageId::kMissingCaFile,
     "o arquivo de certificado da CA não existe ou não pode ser lido"},
    {OperationResult::kCaFileUnsafe, MessageId::kUnsafeCaFile,
     "o arquivo de certificado da CA pode ser alterado ou trocado por outro usuário além do root"},
    {OperationResult::kNoDomainController, MessageId::kNoDomainController,
     "não foi possível entrar no Controlador de Domínio com essa conta"},
    {OperationResult::kNoHsm, MessageId::kNoHsm,
     "não foi possível entrar no HSM/Brivet com essa conta"},
    {OperationResult::kNoOperator, MessageId::kNoOperator,
     "a conta não tem a permissão de Operador no HSM/Brivet"},
    {OperationResult::kIntegrationLoginFailed, std::nullopt,
     "a conta IntegracaoAD não entrou no HSM/Brivet com a senha do arquivo de implantação (ela "
     "já existia com outra senha?); nada foi gravado"},
    {OperationResult::kNoPolicy, MessageId::kNotApplied, "nenhuma política selecionada"},
    {OperationResult::kNoGroup, MessageId::kNoGroup,
     "a política foi gravada, mas nenhum grupo foi informado"},
    {OperationResult::kNotApplied, MessageId::kNotApplied, "as alterações não foram aplicadas"},
    {OperationResult::kServiceUndefined, std::nullopt,
     "o Serviço de Integração está em estado indefinido; tente de novo em instantes"},
    {OperationResult::kServiceStartRequested, std::nullopt,
     "Início do Serviço de Integração solicitado."},
    {OperationResult::kServiceStopRequested, std::nullopt,
     "Parada do Serviço de Integração solicitada."},
    {OperationResult::kServiceRefused, std::nullopt, "o gerenciador de serviços recusou o pedido"},
};

// A result without a row would come back as the kApplied row and be explained as a success, so a
// new enumerator must be added to the table as well.
const ResultRow& RowOf(OperationResult result) {
  for (const ResultRow& row : kResultRows) {
    if (row.result == result) return row;
  }
  return kResultRows[0];
}

// Fills in the result and the table's default message; callers then replace the message or add
// file, reason, code or detail where the result alone does not say enough.
OperationOutcome Outcome(OperationResult result) {
  OperationOutcome o;
  o.result = result;
  o.message = RowOf(result).message;
  return o;
}

// Keeps the Status that stopped the write, which Explain appends after the result's own text.
OperationOutcome NotApplied(Status cause) {
  OperationOutcome o = Outcome(OperationResult::kNotApplied);
  o.cause = std::move(cause);
  return o;
}

// Nothing is contacted with a CA file that cannot be read, nor with one that
// someone other than root could change or replace. An empty name leaves the
// TLS library to its own defaults.
std::optional<OperationOutcome> RefuseUnusableCaFile(const std::string& caFile) {
  if (caFile.empty()) return std::nullopt;
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as missing instead of
  // throwing. Opening the file as well proves that this process can read it, which its type alone
  // does not show.
  if (!std::filesystem::is_regular_file(caFile, ec) || !std::ifstream(caFile).is_open()) {
    OperationOutcome o = Outcome(OperationResult::kCaFileMissing);
    o.file = caFile;
    return o;
  }
  // CheckTrustedFile describes the part of the path at fault in `refusal`, and that text becomes
  // the outcome's reason.
  TrustRefusal refusal;
  if (CheckTrustedFile(caFile, &refusal).ok()) return std::nullopt;
  OperationOutcome o = Outcome(OperationResult::kCaFileUnsafe);
  o.file = caFile;
  o.reason = refusal.ForConsole();
  return o;
}

// The checks made before any contact with a peer, in the dialog's order.
std::optional<OperationOutcome> CheckPeerInput(bool passwordTooLong, MessageId tooLongMessage,
                                               bool addressValid, MessageId badAddressMessage,
                                               const std::string& caFile) {
  // The first failing check decides the outcome, so a long password is reported even when the
  // address is bad too. The CA file comes last because it is the check that has to touch the disk.
  if (passwordTooLong) {
    OperationOutcome o = Outcome(OperationResult::kPasswordTooLong);
    o.message = tooLongMessage;
    return o;
  }
  if (!addressValid) {
    OperationOutcome o = Outcome(OperationResult::kBadAddress);
    o.message = badAddressMessage;
    return o;
  }
  return RefuseUnusableCaFile(caFile);
}

// What a write did: its status, and the file and keys it wrote.
struct Writes {
  // `keys` holds the keys already written, so after a failure it is the leading part of the
  // requested list and may be empty.
  Status status;
  std::string file;
  std::vector<SettingKey> keys;
};

// Every value is checked before any is written; then each key only after
// the previous one was written, so a failure of the file leaves the keys
// before it written and the ones after it untouched.
Writes WriteAll(const std::string& path,
                std::initializer_list<std::pair<SettingKey, std::string>> keys) {
  Writes writes{Status::Ok(), path, {}};
  for (const auto& [key, value] : keys) {
    // This first pass does not touch the file. With three keys and a bad third value, the function
    // returns here with no key written, where a single combined loop would already have stored
    // two.
    if (Status s = CheckIniValue(key.section, key.key, value); !s.ok()) {
      writes.status = std::move(s);
      return writes;
    }
  }
  for (const auto& [key, value] : keys) {
    if (Status s = WriteIniValue(path, key.section, key.key, value); !s.ok()) {
      writes.status = std::move(s);
      return writes;
    }
    // Recorded only after the write succeeded, so the key that failed is not reported as written.
    writes.keys.push_back(key);
  }
  return writes;
}

// The outcome of `writes`, adding its keys to those of `earlier` (a step
// that wrote before it).
OperationOutcome Written(Writes writes, const std::vector<SettingKey>& earlier = {}) {
  // Turns a write into an outcome. The status is moved out only on the failing branch, and the
  // keys are merged on both, so a partial write still tells which settings changed.
  OperationOutcome o = writes.status.ok() ? Outcome(OperationResult::kApplied)
                                          : NotApplied(std::move(writes.status));
  o.writtenKeys = earlier;
  o.writtenKeys.insert(o.writtenKeys.end(), writes.keys.begin(), writes.keys.end());
  // The file is named only when at least one key reached it; an outcome with an empty writtenFile
  // therefore changed no setting.
  if (!o.writtenKeys.empty()) o.writtenFile = std::move(writes.file);
  return o;
}

// What CheckHsmAccess found: the result and, on failure, its cause.
struct HsmAccess {
  // kApplied here means that the HSM steps passed and ProvisionHsm may go on to write; at this
  // point no setting has been stored.
  OperationResult result = OperationResult::kApplied;
  std::string detail;
};

std::string HexWord(uint32_t word) {
  // The longest result, "0xFFFFFFFF", takes 10 characters and a terminating zero, so 16 bytes are
  // enough for any 32-bit word.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(word));
  return hex;
}

// The operator's login, the Operator bit, the integration account and the
// grant. Silent failures of the HSM library (a grant that did not take) are
// not reported: the service's own login says more, later.
HsmAccess CheckHsmAccess(const std::string& host, const std::string& user,
                         const std::string& password, const Deployment& deployment) {
  // Must come before the first OpenHsmSession: it starts the library and sets the trust anchor
  // that the login depends on.
  EnsureHsmLibrary(deployment.hsmCaFile);
  const auto cause = [&](int32_t code) {
    return HsmResultCause(code, host, kHsmPort, deployment.hsmCaFile);
  };
  OrvSession session = nullptr;
  if (const int32_t opened = OpenHsmSession(HsmSettings{host, user, password}, &session);
      opened != 0) {
    return {OperationResult::kNoHsm, "login de " + user + ": " + cause(opened)};
  }
  // Starting from 0 makes a failed read count as no Operator permission. `read` is kept so that
  // the message can tell an unreadable word from one that lacks the bit.
  uint32_t word = 0;
  const int32_t read = OrvGetUserAcl(session, user.c_str(), &word);  // a failure leaves 0
  const bool isOperator = (word & kOperatorBit) != 0;
  int32_t created = 0;
  if (isOperator) {
    // It may exist already; the login below decides.
    created = CreateHsmUser(session, kIntegrationPermissions, kIntegrationAccount,
                            deployment.integrationPassword);
  }
  // Closed before the permission result is examined, so the early return does not leak the
  // session, and the variable is free for the integration account's login.
  CloseHsmSession(&session);
  if (!isOperator) {
    return {OperationResult::kNoOperator,
            read != 0 ? "as permissões de " + user + " não puderam ser lidas: " + cause(read)
                      : "as permissões de " + user + " (" + HexWord(word) +
                            ") não incluem a de Operador (" + HexWord(kOperatorBit) + ")"};
  }

  // Proves that the password in the deployment works for the integration account, whether the
  // account was created just now or existed before. A failed creation alone does not stop the
  // operation; a failed login does.
  if (const int32_t opened = OpenHsmSession(
          HsmSettings{host, kIntegrationAccount, deployment.integrationPassword}, &session);
      opened != 0) {
    std::string detail = std::string("login de ") + kIntegrationAccount + ": " + cause(opened);
    // Only this pair of codes shows an existing account with another password, so the text
    // replaces the plain login cause. With any other creation error both causes are given,
    // creation first; if the creation succeeded, the login cause stands alone.
    if (created == ORV_E_USER_EXISTS && opened == ORV_E_LOGIN) {
      detail = std::string("a conta ") + kIntegrationAccount +
               " já existia no HSM/Brivet com uma senha diferente da do arquivo de implantação";
    } else if (created != 0) {
      detail = std::string("criação da conta ") + kIntegrationAccount + ": " + cause(created) +
               "; " + detail;
    }
    return {OperationResult::kIntegrationLoginFailed, std::move(detail)};
  }
  // Grants the operator access to the integration account's objects, which
  // the service reads and writes as the operator.
  uint32_t grantWord = 0;
  OrvGetUserAcl(session, user.c_str(), &grantWord);
  // For example 0x4C3 becomes 0xC0 once the mask is cleared and 0xCF with the grant bits; 0x80 and
  // 0x40 pass through unchanged.
  grantWord = (grantWord & ~kGrantClearMask) | kGrantBits;
  UserRecord grant;
  // Zeroing the whole record and copying at most one byte less than the name field keeps the name
  // zero-terminated and sends no leftover stack bytes to the HSM.
  std::memset(&grant, 0, sizeof grant);
  std::memcpy(grant.name, user.data(), std::min(user.size(), sizeof grant.name - 1));
  grant.permissions = LittleEndian(grantWord);
  OrvSetUserParam(session, kGrantParameter, &grant, sizeof grant, 0);
  CloseHsmSession(&session);
  // The default HsmAccess carries kApplied, which lets ProvisionHsm store the settings.
  return {};
}

}  // namespace

// An outcome without a message gives nullopt, and the caller shows no box. `detail` is kept as
// UTF-8 for the terminal, so it is decoded here for the dialog.
std::optional<Message> OperationOutcome::BuildFor(std::string_view supportEmail) const {
  if (!message) return std::nullopt;
  Message built = BuildMessage(*message, supportEmail, code, file, reason);
  built.detail = DecodeUtf8(detail);
  return built;
}

// Joins the parts that are present in a fixed order: explanation, file, reason in parentheses,
// cause, code. `detail` is left out, so a caller that wants it must print it separately.
std::string OperationOutcome::Explain() const {
  std::string text = RowOf(result).explanation;
  if (!file.empty()) text += ": " + file;
  if (!reason.empty()) text += " (" + reason + ")";
  if (!cause.ok()) text += ": " + cause.ToString();
  // `code` is meaningful for this result alone; a refusal with code 5 ends in " (código 5)".
  if (result == OperationResult::kServiceRefused) text += " (código " + std::to_string(code) + ")";
  return text;
}

std::vector<std::u16string> PolicyTexts() {
  std::vector<std::u16string> texts;
  for (const PolicyRow& row : kPolicies) texts.emplace_back(row.text);
  return texts;
}

// An index such as -1 for no selection gives an empty value, which ApplyGroupAndPolicy reports as
// kNoPolicy instead of storing anything.
std::string_view PolicyValue(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kPolicies))) return {};
  return kPolicies[index].stored;
}

// "block" gives 0 and "yes" gives 2; "no", "Yes" and an empty value all give 1, the default.
int PolicyIndexFor(std::string_view stored) {
  for (int i = 0; i < static_cast<int>(std::size(kPolicies)); ++i) {
    if (i != kDefaultPolicyIndex && kPolicies[i].stored == stored) return i;
  }
  return kDefaultPolicyIndex;
}

// Unlike PolicyIndexFor, this tells a real "no" from an unknown value, which that function also
// maps to the entry for "no".
bool IsPolicyValue(std::string_view value) {
  for (const PolicyRow& row : kPolicies) {
    if (row.stored == value) return true;
  }
  return false;
}

void SortGroupNames(std::vector<std::u16string>* names) {
  std::stable_sort(names->begin(), names->end(), LessIgnoringCase);
}

// Uses the same folding as SortGroupNames, so in a sorted list the names that match a prefix stand
// next to each other.
bool GroupNameStartsWith(const std::u16string& name, const std::u16string& prefix) {
  return StartsWithIgnoringCase(name, prefix);
}

// The lock covers both the one-time start and the anchor, so two threads can neither start the
// library twice nor leave `trustFile` different from what the library was given.
void EnsureHsmLibrary(const std::string& hsmCaFile) {
  static std::mutex lock;
  static bool initialized = false;
  static std::string trustFile;
  std::lock_guard<std::mutex> hold(lock);
  if (!initialized) {
    OrvInitialize(0);
    initialized = true;
  }
  // An empty `trustFile` means that no file has been accepted yet, so the check is repeated at
  // each call until one passes. Once a file is accepted, the anchor is set again only when another
  // name is given.
  if (trustFile != hsmCaFile || trustFile.empty()) {
    trustFile = CheckTrustedFile(hsmCaFile).ok() ? hsmCaFile : std::string();
    OrvSetTrustFile(trustFile.c_str());
  }
}

std::optional<OperationOutcome> CheckDirectoryInput(const PeerLogin& login,
                                                    const Deployment& deployment) {
  return CheckPeerInput(NarrowText(login.password).size() > kMaxPlainPasswordLength,
                        MessageId::kAdPasswordTooLong, IsDirectoryAddress(login.address),
                        MessageId::kBadDirectoryAddress, deployment.directoryCaFile);
}

OperationOutcome ApplyDirectorySettings(const PeerLogin& login, const Deployment& deployment,
                                        const std::string& settingsPath) {
  if (auto refused = CheckDirectoryInput(login, deployment)) return *refused;
  const std::string password = NarrowText(login.password);
  // A failed bind returns before WriteAll, so the stored account, password and host stay as they
  // were.
  if (const DirectoryOutcome checked =
          CheckDomainController(login.address, login.user, login.password);
      !checked.ok) {
    OperationOutcome o = Outcome(OperationResult::kNoDomainController);
    o.detail = DirectoryFailureCause(checked, deployment.directoryCaFile);
    return o;
  }
  // The protected password is computed while the list is being built, before WriteAll starts. If
  // writing `pwd` fails, `usr` is already new and `host` still old, and writtenKeys shows just
  // that.
  return Written(WriteAll(
      settingsPath, {{kDirectoryUserKey, NarrowText(login.user)},
                     {kDirectoryPasswordKey, ProtectPassword(password, deployment.passwordKey)},
                     {kDirectoryHostKey, NarrowText(login.address)}}));
}

GroupListing ListGroups(const PeerLogin& login, const Deployment& deployment,
                        const std::string& settingsPath) {
  GroupListing listing;
  // On a refusal `outcome` and `groups` keep their initial values, so a caller must look at
  // `refused` before reading them.
  listing.refused = RefuseUnusableCaFile(deployment.directoryCaFile);
  if (!listing.refused) {
    listing.outcome =
        ListDirectoryGroups(login.address, login.user, login.password, listing.groups);
  }
  // Loaded even when the listing was refused or failed, so the stored selection can still be
  // shown.
  StoredSettings stored;
  // An unreadable file shows as nothing selected, as a missing one does.
  (void)LoadStoredSettings(settingsPath, &stored);
  listing.storedGroup = WidenText(stored.group);
  listing.storedPolicy = stored.removeUsers;
  return listing;
}

std::optional<OperationOutcome> CheckHsmInput(const PeerLogin& login,
                                              const Deployment& deployment) {
  // Counts UTF-16 units of the typed password, whereas CheckDirectoryInput counts bytes after
  // narrowing; the two limits are not interchangeable.
  return CheckPeerInput(login.password.size() > kMaxHsmPasswordLength,
                        MessageId::kHsmPasswordTooLong, IsHsmAddress(login.address),
                        MessageId::kBadAddress, deployment.hsmCaFile);
}

OperationOutcome ProvisionHsm(const PeerLogin& login, const Deployment& deployment,
                              const std::string& settingsPath) {
  if (auto refused = CheckHsmInput(login, deployment)) return *refused;
  const std::string host = NarrowText(login.address);
  const std::string user = NarrowText(login.user);
  const std::string password = NarrowText(login.password);
  // A failure here leaves the settings file untouched, but what was already done on the HSM stays:
  // a created integration account is not removed.
  if (HsmAccess access = CheckHsmAccess(host, user, password, deployment);
      access.result != OperationResult::kApplied) {
    OperationOutcome o = Outcome(access.result);
    o.detail = std::move(access.detail);
    return o;
  }
  return Written(
      WriteAll(settingsPath, {{kHsmUserKey, user},
                              {kHsmPasswordKey, ProtectPassword(password, deployment.passwordKey)},
                              {kHsmHostKey, host}}));
}

OperationOutcome ApplyGroupAndPolicy(const std::optional<std::u16string>& group,
                                     std::string_view policyValue,
                                     const std::string& settingsPath) {
  if (policyValue.empty()) {
    OperationOutcome o = Outcome(OperationResult::kNoPolicy);
    // The dialog shows the general kNotApplied message for this result; the cause names the key
    // for Explain.
    o.cause = Status::Invalid(std::string(kRemoveUsersKey.key), "nenhuma política selecionada");
    return o;
  }
  // A cut name would name another group: refused before the policy is
  // written.
  if (group) {
    if (Status whole = CheckIniValue(kGroupKey.section, kGroupKey.key, NarrowText(*group));
        !whole.ok()) {
      return NotApplied(std::move(whole));
    }
  }
  Writes policy = WriteAll(settingsPath, {{kRemoveUsersKey, std::string(policyValue)}});
  // Stops before the group, so a new group is not stored beside a policy that failed to be
  // written.
  if (!policy.status.ok()) return Written(std::move(policy));
  if (!group) {
    // The policy is already in the file, so its key is reported although the result is not ok(); a
    // group stored earlier is left as it is.
    OperationOutcome o = Outcome(OperationResult::kNoGroup);
    o.writtenFile = std::move(policy.file);
    o.writtenKeys = std::move(policy.keys);
    return o;
  }
  // Passing the policy's keys as the earlier step lists `removeusers` before `group`, and still
  // reports `removeusers` when the group's write fails.
  return Written(WriteAll(settingsPath, {{kGroupKey, NarrowText(*group)}}), policy.keys);
}

// `current` is the state the caller saw; it is not queried again here, so the request matches that
// state even if the service has changed since.
OperationOutcome ChangeServiceFrom(ServiceManager& services, ServiceState current) {
  const bool start = current == ServiceState::kStopped;
  if (!start && current != ServiceState::kRunning)
    return Outcome(OperationResult::kServiceUndefined);
  // Zero means that the request was accepted. The results say "requested" because nothing here
  // reads the service's new state.
  if (const int err = start ? services.Start() : services.Stop(); err != 0) {
    OperationOutcome o = Outcome(OperationResult::kServiceRefused);
    // The table has one row for both kinds of refusal, so the message that fits the action is
    // chosen here.
    o.message = start ? MessageId::kStartRefused : MessageId::kStopRefused;
    o.code = static_cast<uint32_t>(err);
    return o;
  }
  return Outcome(start ? OperationResult::kServiceStartRequested
                       : OperationResult::kServiceStopRequested);
}

// The reference points into a constant table and stays valid for the whole run of the program.
const ServiceStateTexts& TextsForServiceState(ServiceState state) {
  for (const auto& [s, texts] : kServiceStateRows) {
    if (s == state) return texts;
  }
  // Index 2 is the kUndefined row, with its button disabled; a state without a row is shown that
  // way. Moving the rows means changing this index.
  return kServiceStateRows[2].second;
}

}  // namespace trova
