#include "manager/core/panel_model.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "common/credential.h"
#include "common/deployment.h"
#include "common/ini_file.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/trusted_file.h"
#include "hsm/hsm_session.h"
#include "manager/core/address.h"
#include "manager/directory/directory_access.h"
#include "orvclient/orvclient.h"

namespace trova {
namespace {

constexpr char16_t kCaption[] = u"Gerenciador da Integração HSM/Brivet e Active Directory (AD)";
// An empty IPv4 address control reads as this; it means "no server entered".
constexpr char16_t kNoAddress[] = u"0.0.0.0";
constexpr char16_t kButtonPending[] = u"Serviço Indefinido ...";

constexpr int kGroupListFirstDelayMs = 500;
constexpr int kGroupListAfterApplyMs = 100;
constexpr int kStatusFirstDelayMs = 100;
constexpr int kStatusPeriodMs = 2000;

// The HSM's Operator permission, and the integration account's own word.
constexpr uint32_t kOperatorBit = 0x80;
constexpr uint32_t kIntegrationPermissions = 0x4F;
// The grant: bit 0x400 and the four lowest bits cleared, then the four set.
constexpr uint32_t kGrantClearMask = 0x40F;
constexpr uint32_t kGrantBits = 0xF;
constexpr uint32_t kGrantParameter = 2;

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

struct StatusRow {
  ServiceState state;
  std::u16string_view titleSuffix;
  std::u16string_view label;
  std::u16string_view button;
  bool buttonEnabled;
};
// The label writes "Servico" without the cedilla, as installed systems
// have always shown it.
constexpr StatusRow kStatusRows[] = {
    {ServiceState::kStopped, u"  -  Serviço Parado", u"Servico Parado.", u"Iniciar o Serviço",
     true},
    {ServiceState::kRunning, u"  -  Serviço em Execução", u"Servico em Execução.",
     u"Parar o Serviço", true},
    {ServiceState::kUndefined, u"  -  Serviço em estado indefinido",
     u"Servico em estado indefinido. Aguarde...", u"Serviço Indefinido...", false},
};

// Letter case folded for the list's comparisons: ASCII and the Latin-1
// letters, which is what group names of a Portuguese domain use.
char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}

bool LessIgnoringCase(const std::u16string& a, const std::u16string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = FoldCase(a[i]);
    const char16_t y = FoldCase(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // equal but for case: a fixed order all the same
}

bool StartsWithIgnoringCase(const std::u16string& text, const std::u16string& prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldCase(text[i]) != FoldCase(prefix[i])) return false;
  }
  return true;
}

// OrvInitialize runs once per process, whatever it returns: a library that
// failed to start shows up as a failed login in the HSM check. The trust
// anchor follows the deployment's HSM CA file whenever that changes, and is
// loaded only from a file nobody but root can change; otherwise it stays
// unset (every HSM contact then fails before anything is sent) and is tried
// again at the next call.
bool orvInitialized = false;
std::string& TrustFileInUse() {
  static std::string file;
  return file;
}

void EnsureOrvInitialized() {
  if (!orvInitialized) {
    OrvInitialize(0);
    orvInitialized = true;
  }
  const std::string& wanted = CurrentDeployment().hsmCaFile;
  if (TrustFileInUse() != wanted || TrustFileInUse().empty()) {
    TrustFileInUse() = CheckTrustedFile(wanted).ok() ? wanted : std::string();
    OrvSetTrustFile(TrustFileInUse().c_str());
  }
}

}  // namespace

PanelModel::PanelModel(PanelView& view, ServiceManager& services, PanelOptions options)
    : view_(view), services_(services), options_(options) {}

std::vector<std::u16string> PanelModel::PolicyTexts() {
  std::vector<std::u16string> texts;
  for (const PolicyRow& row : kPolicies) texts.emplace_back(row.text);
  return texts;
}

std::string_view PanelModel::PolicyValue(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kPolicies))) return {};
  return kPolicies[index].stored;
}

int PanelModel::PolicyIndexFor(std::string_view stored) {
  for (int i = 0; i < static_cast<int>(std::size(kPolicies)); ++i) {
    if (i != kDefaultPolicyIndex && kPolicies[i].stored == stored) return i;
  }
  return kDefaultPolicyIndex;
}

void PanelModel::Initialize() {
  EnsureOrvInitialized();
  baseTitle_ = kCaption;
  if (options_.hasVersion) {
    baseTitle_ += u" v" + WidenText(std::to_string(options_.versionMajor)) + u"." +
                  WidenText(std::to_string(options_.versionMinor));
  }
  view_.SetTitle(baseTitle_);
  LoadStoredSettings();
  view_.StartTimer(PanelTimer::kGroupList, kGroupListFirstDelayMs);
  RefreshServiceState();
  view_.StartTimer(PanelTimer::kStatus, kStatusFirstDelayMs);
}

void PanelModel::LoadStoredSettings() {
  EnsureOrvInitialized();
  filling_ = true;
  view_.FillList(PanelList::kPolicy, PolicyTexts());
  filling_ = false;
  ClearFlags();

  std::string host, user, password;
  LoadHsmSettings(&host, &user, &password);
  fields_.hsmUser = WidenText(user);
  fields_.hsmPassword = WidenText(password);
  fields_.hsmHost = WidenText(host);
  ShowState();

  LoadDirectoryCredentials(&fields_.adUser, &fields_.adPassword);
  fields_.adHost = WidenText(ReadSetting(GetSettingsFilePath(), "activedirectory", "host"));
  ShowState();

  savedAdMask_ = view_.MaskCharacter(PanelField::kAdPassword);
  savedHsmMask_ = view_.MaskCharacter(PanelField::kHsmPassword);
}

void PanelModel::ClearFlags() {
  adChanged_ = hsmChanged_ = groupChanged_ = false;
}

void PanelModel::TakeFields() {
  fields_.adHost = view_.FieldText(PanelField::kAdHost);
  fields_.adUser = view_.FieldText(PanelField::kAdUser);
  fields_.adPassword = view_.FieldText(PanelField::kAdPassword);
  fields_.hsmHost = view_.FieldText(PanelField::kHsmHost);
  fields_.hsmUser = view_.FieldText(PanelField::kHsmUser);
  fields_.hsmPassword = view_.FieldText(PanelField::kHsmPassword);
  fields_.storedGroup = view_.FieldText(PanelField::kStoredGroup);
  fields_.showAdPassword = view_.IsChecked(PanelCheck::kShowAdPassword);
  fields_.showHsmPassword = view_.IsChecked(PanelCheck::kShowHsmPassword);
}

void PanelModel::ShowState() {
  const std::pair<PanelField, const std::u16string*> shown[] = {
      {PanelField::kAdHost, &fields_.adHost},
      {PanelField::kAdUser, &fields_.adUser},
      {PanelField::kAdPassword, &fields_.adPassword},
      {PanelField::kHsmHost, &fields_.hsmHost},
      {PanelField::kHsmUser, &fields_.hsmUser},
      {PanelField::kHsmPassword, &fields_.hsmPassword},
      {PanelField::kStoredGroup, &fields_.storedGroup},
  };
  filling_ = true;
  for (const auto& [field, value] : shown) view_.SetFieldText(field, *value);
  filling_ = false;
}

void PanelModel::SelectQuietly(PanelList list, int index) {
  filling_ = true;
  view_.SelectIndex(list, index);
  filling_ = false;
}

std::u16string PanelModel::AddressText(PanelField field) const {
  std::u16string text = view_.FieldText(field);
  return text.empty() ? std::u16string(kNoAddress) : text;
}

void PanelModel::Show(MessageId id, uint32_t code) {
  view_.ShowMessage(BuildMessage(id, CurrentDeployment().supportEmail, code));
}

void PanelModel::ShowNotApplied(const Status& cause) {
  lastWriteFailure_ = cause;
  Show(MessageId::kNotApplied);
}

bool PanelModel::RefuseUnusableCaFile(const std::string& caFile) {
  // An empty name leaves the TLS library to its own defaults.
  if (caFile.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(caFile, ec) || !std::ifstream(caFile).is_open()) {
    view_.ShowMessage(
        BuildMessage(MessageId::kMissingCaFile, CurrentDeployment().supportEmail, 0, caFile));
    return true;
  }
  TrustRefusal refusal;
  if (CheckTrustedFile(caFile, &refusal).ok()) return false;
  view_.ShowMessage(BuildMessage(MessageId::kUnsafeCaFile, CurrentDeployment().supportEmail, 0,
                                 caFile, refusal.ForConsole()));
  return true;
}

void PanelModel::OnTimer(PanelTimer timer) {
  if (timer == PanelTimer::kGroupList) {
    GroupListTick();
  } else {
    StatusTick();
  }
}

void PanelModel::OnFieldEdited(PanelField field) {
  if (filling_) return;
  switch (field) {
    case PanelField::kAdUser:
    case PanelField::kAdPassword:
      adChanged_ = true;
      break;
    case PanelField::kHsmUser:
    case PanelField::kHsmPassword:
      hsmChanged_ = true;
      break;
    default:
      break;  // address fields and the hidden group name mark nothing
  }
}

void PanelModel::OnPolicySelectionChanged() {
  if (!filling_) hsmChanged_ = true;
}

void PanelModel::OnShowPasswordClicked(PanelCheck check) {
  TakeFields();
  const bool ad = check == PanelCheck::kShowAdPassword;
  const bool show = ad ? fields_.showAdPassword : fields_.showHsmPassword;
  const PanelField field = ad ? PanelField::kAdPassword : PanelField::kHsmPassword;
  view_.SetMaskCharacter(field, show ? char16_t{0} : (ad ? savedAdMask_ : savedHsmMask_));
}

void PanelModel::GroupListTick() {
  view_.StopTimer(PanelTimer::kGroupList);
  view_.SetWaitCursor(true);
  const std::u16string address = AddressText(PanelField::kAdHost);
  if (address == kNoAddress) {
    view_.SetWaitCursor(false);
    return;
  }
  // The listing binds with the stored password: not to a controller that a
  // swapped CA file would vouch for.
  std::vector<std::u16string> groups;
  if (!RefuseUnusableCaFile(CurrentDeployment().directoryCaFile)) {
    const DirectoryOutcome outcome =
        ListDirectoryGroups(address, fields_.adUser, fields_.adPassword, groups);
    if (!outcome.ok) {
      view_.ShowMessage(
          Message{MessageIcon::kError, MessageButtons::kOk, outcome.caption, outcome.text});
    }
  }
  FillGroupList(std::move(groups),
                WidenText(ReadSetting(GetSettingsFilePath(), "activedirectory", "group")));
  SelectQuietly(PanelList::kPolicy,
                PolicyIndexFor(ReadSetting(GetSettingsFilePath(), "hsm", "removeusers")));
  ShowState();
  view_.SetWaitCursor(false);
}

void PanelModel::FillGroupList(std::vector<std::u16string> groups,
                               const std::u16string& storedGroup) {
  fields_.storedGroup = storedGroup;
  std::stable_sort(groups.begin(), groups.end(), LessIgnoringCase);
  groups_ = std::move(groups);
  filling_ = true;
  view_.FillList(PanelList::kGroups, groups_);
  filling_ = false;
  if (fields_.storedGroup.empty()) return;
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (StartsWithIgnoringCase(groups_[i], fields_.storedGroup)) {
      SelectQuietly(PanelList::kGroups, static_cast<int>(i));
      return;
    }
  }
}

void PanelModel::StatusTick() {
  view_.StopTimer(PanelTimer::kStatus);
  RefreshServiceState();
  view_.StartTimer(PanelTimer::kStatus, kStatusPeriodMs);
}

bool PanelModel::RefreshServiceState(ServiceState* queried) {
  ServiceState state;
  if (!services_.QueryState(&state)) return false;
  for (const StatusRow& row : kStatusRows) {
    if (row.state != state) continue;
    view_.SetTitle(baseTitle_ + std::u16string(row.titleSuffix));
    view_.SetStatusLabel(std::u16string(row.label));
    view_.SetServiceButton(std::u16string(row.button), row.buttonEnabled);
  }
  if (queried != nullptr) *queried = state;
  return true;
}

ServiceAction PanelModel::OnServiceButton() {
  view_.SetWaitCursor(true);
  ServiceState state;
  if (!services_.QueryState(&state)) {
    view_.SetWaitCursor(false);
    return ServiceAction::kNothing;
  }
  view_.SetServiceButton(kButtonPending, false);
  ServiceAction action = ServiceAction::kNothing;
  if (state == ServiceState::kStopped) {
    if (const int err = services_.Start(); err == 0) {
      // The service now runs with what is stored: nothing is pending.
      ClearFlags();
      action = ServiceAction::kStartRequested;
    } else {
      view_.SetWaitCursor(false);
      Show(MessageId::kStartRefused, static_cast<uint32_t>(err));
      action = ServiceAction::kRefused;
    }
  } else if (state == ServiceState::kRunning) {
    if (const int err = services_.Stop(); err == 0) {
      action = ServiceAction::kStopRequested;
    } else {
      view_.SetWaitCursor(false);
      Show(MessageId::kStopRefused, static_cast<uint32_t>(err));
      action = ServiceAction::kRefused;
    }
  }
  view_.SetWaitCursor(false);
  return action;
}

ServiceAction PanelModel::RequestServiceChange(ServiceState from) {
  ServiceState state;
  if (!services_.QueryState(&state) || state != from) return ServiceAction::kNothing;
  return OnServiceButton();
}

bool PanelModel::OnCloseButton() {
  if (adChanged_ || hsmChanged_ || groupChanged_) {
    const Message question =
        BuildMessage(MessageId::kCloseWithChanges, CurrentDeployment().supportEmail);
    if (view_.ShowMessage(question) != MessageAnswer::kYes) return false;
  }
  view_.EndDialog(true);
  return true;
}

void PanelModel::OnSystemClose() {
  OrvFinalize();
  view_.EndDialog(false);
}

void PanelModel::OnEnterKey() {
  view_.EndDialog(true);
}
void PanelModel::OnEscapeKey() {
  view_.EndDialog(false);
}

bool PanelModel::WriteAll(std::initializer_list<std::pair<const char*, std::string>> keys,
                          const char* section) {
  // A value the settings could not give back whole is refused before any key
  // is written. Then each key only after the previous one was written: a
  // failure of the file leaves the keys before it written and the ones after
  // it untouched.
  for (const auto& [key, value] : keys) {
    if (Status s = CheckIniValue(section, key, value); !s.ok()) {
      ShowNotApplied(s);
      return false;
    }
  }
  for (const auto& [key, value] : keys) {
    if (Status s = WriteSetting(GetSettingsFilePath(), section, key, value); !s.ok()) {
      ShowNotApplied(s);
      return false;
    }
  }
  return true;
}

bool PanelModel::ApplyDirectory() {
  TakeFields();
  lastWriteFailure_ = Status::Ok();
  const std::string password = NarrowText(fields_.adPassword);
  if (password.size() > kMaxPlainPasswordLength) {
    Show(MessageId::kAdPasswordTooLong);
    return false;
  }
  const std::u16string address = AddressText(PanelField::kAdHost);
  if (!IsDirectoryAddress(address)) {
    Show(MessageId::kBadAddress);
    return false;
  }
  if (RefuseUnusableCaFile(CurrentDeployment().directoryCaFile)) return false;
  view_.SetWaitCursor(true);
  const DirectoryOutcome check = CheckDomainController(address, fields_.adUser, fields_.adPassword);
  view_.SetWaitCursor(false);
  if (!check.ok) {
    Show(MessageId::kNoDomainController);
    return false;
  }
  adChanged_ = WriteAll({{"usr", NarrowText(fields_.adUser)},
                         {"pwd", ProtectPassword(password, CurrentDeployment().passwordKey)},
                         {"host", NarrowText(address)}},
                        "activedirectory");
  if (!adChanged_) return false;
  // Started before the message box, so the list is refilled from the new
  // controller while the message is still on screen.
  view_.StartTimer(PanelTimer::kGroupList, kGroupListAfterApplyMs);
  Show(MessageId::kApplied);
  return true;
}

bool PanelModel::ApplyHsm() {
  TakeFields();
  lastWriteFailure_ = Status::Ok();
  if (fields_.hsmPassword.size() > kMaxHsmPasswordLength) {
    Show(MessageId::kHsmPasswordTooLong);
    return false;
  }
  const std::u16string address = AddressText(PanelField::kHsmHost);
  if (!IsHsmAddress(address)) {
    Show(MessageId::kBadAddress);
    return false;
  }
  if (RefuseUnusableCaFile(CurrentDeployment().hsmCaFile)) return false;
  switch (CheckHsmAccess()) {
    case HsmCheck::kPassed:
      break;
    case HsmCheck::kNoHsm:
      Show(MessageId::kNoHsm);
      return false;
    case HsmCheck::kNoOperator:
      Show(MessageId::kNoOperator);
      return false;
    case HsmCheck::kIntegrationLoginFailed:
      return false;  // silent: an IntegracaoAD with another password, most likely
  }
  hsmChanged_ = WriteAll(
      {{"usr", NarrowText(fields_.hsmUser)},
       {"pwd", ProtectPassword(NarrowText(fields_.hsmPassword), CurrentDeployment().passwordKey)},
       {"host", NarrowText(AddressText(PanelField::kHsmHost))}},
      "hsm");
  if (hsmChanged_) Show(MessageId::kApplied);
  return hsmChanged_;
}

PanelModel::HsmCheck PanelModel::CheckHsmAccess() {
  EnsureOrvInitialized();
  const std::string host = NarrowText(AddressText(PanelField::kHsmHost));
  const std::string user = NarrowText(fields_.hsmUser);
  view_.SetWaitCursor(true);
  OrvSession session = nullptr;
  if (OpenHsmSession(HsmSettings{host, user, NarrowText(fields_.hsmPassword)}, &session) != 0) {
    view_.SetWaitCursor(false);
    return HsmCheck::kNoHsm;
  }
  view_.PumpEvents();
  uint32_t word = 0;
  OrvGetUserAcl(session, user.c_str(), &word);  // a failure leaves 0
  view_.PumpEvents();
  const bool isOperator = (word & kOperatorBit) != 0;
  if (isOperator) {
    // It may exist already; the login below decides.
    CreateHsmUser(session, kIntegrationPermissions, kIntegrationAccount,
                  CurrentDeployment().integrationPassword);
  }
  CloseHsmSession(&session);
  view_.PumpEvents();
  view_.SetWaitCursor(false);
  if (!isOperator) return HsmCheck::kNoOperator;

  view_.SetWaitCursor(true);
  const int32_t login = OpenHsmSession(
      HsmSettings{host, kIntegrationAccount, CurrentDeployment().integrationPassword}, &session);
  view_.PumpEvents();
  if (login != 0) {
    view_.PumpEvents();
    view_.SetWaitCursor(false);
    return HsmCheck::kIntegrationLoginFailed;
  }
  // Grants the operator access to the integration account's objects, which
  // the service reads and writes as the operator. Failures are not reported.
  uint32_t grantWord = 0;
  OrvGetUserAcl(session, user.c_str(), &grantWord);
  grantWord = (grantWord & ~kGrantClearMask) | kGrantBits;
  UserRecord grant;
  std::memset(&grant, 0, sizeof grant);
  std::memcpy(grant.name, user.data(), std::min(user.size(), sizeof grant.name - 1));
  grant.permissions = LittleEndian(grantWord);
  OrvSetUserParam(session, kGrantParameter, &grant, sizeof grant, 0);
  CloseHsmSession(&session);
  view_.PumpEvents();
  view_.SetWaitCursor(false);
  return HsmCheck::kPassed;
}

bool PanelModel::ApplyGroup() {
  TakeFields();
  lastWriteFailure_ = Status::Ok();
  const int policy = view_.CurrentIndex(PanelList::kPolicy);
  const int group = view_.CurrentIndex(PanelList::kGroups);
  const bool groupSelected = group >= 0 && group < static_cast<int>(groups_.size());
  bool result = false;
  if (PolicyValue(policy).empty()) {
    ShowNotApplied(Status::Invalid("removeusers", "nenhuma política selecionada"));
  } else if (Status whole = groupSelected ? CheckIniValue("activedirectory", "group",
                                                          NarrowText(groups_[group]))
                                          : Status::Ok();
             !whole.ok()) {
    // Refused before the policy is written: a cut name would name another
    // group.
    ShowNotApplied(whole);
  } else if (!WriteAll({{"removeusers", std::string(PolicyValue(policy))}}, "hsm")) {
    // the message was shown
  } else if (!groupSelected) {
    Show(MessageId::kNoGroup);
    return false;  // the flag keeps its value
  } else {
    result = WriteAll({{"group", NarrowText(groups_[group])}}, "activedirectory");
    if (result) Show(MessageId::kApplied);
  }
  groupChanged_ = result;
  return result;
}

}  // namespace trova
