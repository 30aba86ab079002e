/*
 * Runs the manager's dialog between a PanelView and a ServiceManager. Initialize loads the stored
 * settings into the fields and starts two timers; from then on, user events and ticks drive the
 * model. The directory and HSM Apply handlers copy the controls into fields_, check the input,
 * hand the slow work to the view's background runner with copies of what it needs, and set flags
 * and show the result back on the dialog's thread. Two guards are shared: filling_ marks changes
 * the model makes itself, and busy_ makes the group listing wait for a running operation.
 */
#include "manager/core/panel_model.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include "common/credential.h"
#include "common/deployment.h"
#include "common/settings.h"
#include "common/settings_schema.h"
#include "common/text.h"
#include "manager/core/address.h"
#include "manager/core/failure_causes.h"
#include "manager/directory/directory_access.h"
#include "orvclient/orvclient.h"

namespace trova {
namespace {

constexpr char16_t kCaption[] = u"Gerenciador da Integração HSM/Brivet e Active Directory (AD)";
// An empty IPv4 address control reads as this; it means "no server entered".
constexpr char16_t kNoAddress[] = u"0.0.0.0";
// Shown on the disabled button from the press until a status query succeeds and sets the caption
// for the real state.
constexpr char16_t kButtonPending[] = u"Serviço Indefinido ...";

// Delays in milliseconds. Both ticks stop their own timer first, so each start yields one tick:
// the status tick always starts its timer again, the group-list tick only when it has to wait for
// another operation.
constexpr int kGroupListFirstDelayMs = 500;
constexpr int kGroupListAfterApplyMs = 100;
constexpr int kStatusFirstDelayMs = 100;
constexpr int kStatusPeriodMs = 2000;

}  // namespace

PanelModel::PanelModel(PanelView& view, ServiceManager& services, PanelOptions options)
    : view_(view), services_(services), options_(options) {}

std::vector<std::u16string> PanelModel::PolicyTexts() {
  // The qualifier is needed here and in the next two functions: without it the name would find the
  // member itself and recurse.
  return trova::PolicyTexts();
}

std::string_view PanelModel::PolicyValue(int index) {
  return trova::PolicyValue(index);
}

int PanelModel::PolicyIndexFor(std::string_view stored) {
  return trova::PolicyIndexFor(stored);
}

// The order matters: the base title must exist before the status query appends its suffix, and the
// stored account must be in fields_ before the group-list tick logs in with it.
void PanelModel::Initialize() {
  EnsureHsmLibrary(CurrentDeployment().hsmCaFile);
  baseTitle_ = kCaption;
  // Version 2 and 5, for example, adds " v2.5" to the caption.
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
  EnsureHsmLibrary(CurrentDeployment().hsmCaFile);
  // Filling the list may raise a selection event, which would otherwise count as a policy change
  // by the user.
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
  // The result of the load is dropped on purpose: a settings file that cannot be read brings no
  // message at this point.
  StoredSettings stored;
  (void)trova::LoadStoredSettings(GetSettingsFilePath(), &stored);
  fields_.adHost = WidenText(stored.directoryHost);
  ShowState();

  // Must be read while the passwords are still masked. Once a field is shown plainly its mask is
  // 0, and saving that would leave nothing to restore.
  savedAdMask_ = view_.MaskCharacter(PanelField::kAdPassword);
  savedHsmMask_ = view_.MaskCharacter(PanelField::kHsmPassword);
}

void PanelModel::ClearFlags() {
  adChanged_ = hsmChanged_ = groupChanged_ = false;
}

// The reverse of ShowState, and wider, as it also reads the two check boxes. It overwrites all of
// fields_, the stored group name included, so a value the model changes there must reach the view
// before the next call.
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
  // filling_ is a plain flag, not a counter: the inner of two nested sections would clear it for
  // the outer one. Guarded sections therefore call the view directly and none of the helpers that
  // set the flag.
  filling_ = true;
  for (const auto& [field, value] : shown) view_.SetFieldText(field, *value);
  filling_ = false;
}

void PanelModel::SelectQuietly(PanelList list, int index) {
  filling_ = true;
  view_.SelectIndex(list, index);
  filling_ = false;
}

// Maps an empty control to the same text as an untouched address control, so callers have one
// value to test for "no server entered".
std::u16string PanelModel::AddressText(PanelField field) const {
  std::u16string text = view_.FieldText(field);
  return text.empty() ? std::u16string(kNoAddress) : text;
}

// Only the two results tested here replace lastWriteFailure_; others leave it alone, which is why
// the Apply handlers reset it first. An outcome for which BuildFor yields no message ends
// silently.
void PanelModel::ShowOutcome(const OperationOutcome& outcome) {
  lastOutcome_ = outcome;
  if (outcome.result == OperationResult::kNotApplied ||
      outcome.result == OperationResult::kNoPolicy) {
    lastWriteFailure_ = outcome.cause;
  }
  if (auto message = outcome.BuildFor(CurrentDeployment().supportEmail))
    view_.ShowMessage(*message);
}

// Runs `work` through the view and `done` after it. The return value is true only if `done` has
// already run when RunInBackground returns, as with a view without threads, and the outcome is
// good. With a view that returns earlier the answer is false, and the real outcome arrives through
// `done`.
bool PanelModel::RunOperation(std::function<OperationOutcome()> work,
                              std::function<void(const OperationOutcome&)> done) {
  busy_ = true;
  // Shared, because the two callbacks may still be waiting when this function has returned and its
  // locals are gone.
  auto outcome = std::make_shared<OperationOutcome>();
  auto finished = std::make_shared<bool>(false);
  view_.RunInBackground([work = std::move(work), outcome] { *outcome = work(); },
                        [this, done = std::move(done), outcome, finished] {
                          // Cleared before `done`, which may block in a message box. A group-list
                          // tick that arrives meanwhile can then do its work instead of postponing
                          // itself.
                          busy_ = false;
                          done(*outcome);
                          *finished = true;
                        });
  return *finished && outcome->ok();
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

// A policy choice is recorded in the HSM flag; the question on closing tests all three flags
// alike.
void PanelModel::OnPolicySelectionChanged() {
  if (!filling_) hsmChanged_ = true;
}

void PanelModel::OnShowPasswordClicked(PanelCheck check) {
  TakeFields();
  const bool ad = check == PanelCheck::kShowAdPassword;
  const bool show = ad ? fields_.showAdPassword : fields_.showHsmPassword;
  const PanelField field = ad ? PanelField::kAdPassword : PanelField::kHsmPassword;
  // Mask 0 shows the text; hiding it again needs the character saved at loading, kept separately
  // for each field.
  view_.SetMaskCharacter(field, show ? char16_t{0} : (ad ? savedAdMask_ : savedHsmMask_));
}

void PanelModel::GroupListTick() {
  // Makes the timer fire once per start.
  view_.StopTimer(PanelTimer::kGroupList);
  if (busy_) {
    // Another operation holds the window; the list follows it.
    view_.StartTimer(PanelTimer::kGroupList, kGroupListAfterApplyMs);
    return;
  }
  const std::u16string address = AddressText(PanelField::kAdHost);
  // Without a server the timer stays stopped, so no further listing is tried until an applied
  // directory change starts it again.
  if (address == kNoAddress) {
    view_.SetWaitCursor(true);  // a blink, as the dialog always did
    view_.SetWaitCursor(false);
    return;
  }
  // The address comes from the control, but the account is the one last loaded or taken into
  // fields_.
  const PeerLogin login{address, fields_.adUser, fields_.adPassword};
  auto listing = std::make_shared<GroupListing>();
  busy_ = true;
  // The deployment and the path are captured by value here, on the dialog's thread, so the work
  // touches no model state. The listing is shared because this function may return before the
  // callbacks run.
  view_.RunInBackground(
      [login, listing, deployment = CurrentDeployment(), path = GetSettingsFilePath()] {
        *listing = ListGroups(login, deployment, path);
      },
      [this, listing] {
        busy_ = false;
        const DirectoryOutcome& outcome = listing->outcome;
        if (listing->refused) {
          ShowOutcome(*listing->refused);
        } else if (!outcome.ok) {
          view_.ShowMessage(Message{
              MessageIcon::kError, MessageButtons::kOk, outcome.caption, outcome.text,
              DecodeUtf8(DirectoryFailureCause(outcome, CurrentDeployment().directoryCaFile))});
        }
        // Reached after a failure too, so the lists and the stored group then show whatever the
        // listing holds.
        FillGroupList(std::move(listing->groups), listing->storedGroup);
        SelectQuietly(PanelList::kPolicy, PolicyIndexFor(listing->storedPolicy));
        // Puts the new stored group name into the hidden field; otherwise the next TakeFields
        // would read the old one back.
        ShowState();
      });
}

// groups_ and the list on screen must hold the same entries in the same order, because ApplyGroup
// uses the selected index to look up the name in groups_. With "Admins", "Operadores" and
// "Operators" listed, a stored "oper" selects index 1, the first match.
void PanelModel::FillGroupList(std::vector<std::u16string> groups,
                               const std::u16string& storedGroup) {
  fields_.storedGroup = storedGroup;
  SortGroupNames(&groups);
  groups_ = std::move(groups);
  filling_ = true;
  view_.FillList(PanelList::kGroups, groups_);
  filling_ = false;
  // An empty name is a prefix of any entry and would select the first group by accident.
  if (fields_.storedGroup.empty()) return;
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (GroupNameStartsWith(groups_[i], fields_.storedGroup)) {
      SelectQuietly(PanelList::kGroups, static_cast<int>(i));
      return;
    }
  }
}

// The next period starts only after the query has returned, so a slow service manager spaces the
// ticks out instead of piling them up.
void PanelModel::StatusTick() {
  view_.StopTimer(PanelTimer::kStatus);
  RefreshServiceState();
  view_.StartTimer(PanelTimer::kStatus, kStatusPeriodMs);
}

bool PanelModel::RefreshServiceState(ServiceState* queried) {
  ServiceState state;
  // Comes before any change to the view; on failure the previous title, label and button stay and
  // `queried` is not written.
  if (!services_.QueryState(&state)) return false;
  const ServiceStateTexts& texts = TextsForServiceState(state);
  // Built from the base title each time, so suffixes do not accumulate.
  view_.SetTitle(baseTitle_ + std::u16string(texts.titleSuffix));
  view_.SetStatusLabel(std::u16string(texts.label));
  view_.SetServiceButton(std::u16string(texts.button), texts.buttonEnabled);
  if (queried != nullptr) *queried = state;
  return true;
}

// Asks for the state again rather than relying on the caption, which may be as old as the last
// status tick. An unknown state ends without a message.
ServiceAction PanelModel::OnServiceButton() {
  view_.SetWaitCursor(true);
  ServiceState state;
  if (!services_.QueryState(&state)) {
    view_.SetWaitCursor(false);
    return ServiceAction::kNothing;
  }
  view_.SetServiceButton(kButtonPending, false);
  const OperationOutcome outcome = ChangeServiceFrom(services_, state);
  ServiceAction action = ServiceAction::kNothing;
  switch (outcome.result) {
    case OperationResult::kServiceStartRequested:
      // The service now runs with what is stored: nothing is pending.
      ClearFlags();
      action = ServiceAction::kStartRequested;
      break;
    // The change flags survive a stop; only an accepted start makes the stored settings take
    // effect.
    case OperationResult::kServiceStopRequested:
      action = ServiceAction::kStopRequested;
      break;
    case OperationResult::kServiceRefused:
      // The message box blocks until answered, so the cursor is restored before it; the call after
      // the switch serves the other paths.
      view_.SetWaitCursor(false);
      ShowOutcome(outcome);
      action = ServiceAction::kRefused;
      break;
    default:
      break;
  }
  view_.SetWaitCursor(false);
  return action;
}

// Asked to start (kStopped) while the service runs, this returns kNothing and leaves it running,
// with neither message nor cursor change.
ServiceAction PanelModel::RequestServiceChange(ServiceState from) {
  ServiceState state;
  if (!services_.QueryState(&state) || state != from) return ServiceAction::kNothing;
  return OnServiceButton();
}

bool PanelModel::OnCloseButton() {
  if (adChanged_ || hsmChanged_ || groupChanged_) {
    const Message question =
        BuildMessage(MessageId::kCloseWithChanges, CurrentDeployment().supportEmail);
    // Anything but an explicit yes keeps the dialog open and the flags as they are.
    if (view_.ShowMessage(question) != MessageAnswer::kYes) return false;
  }
  view_.EndDialog(true);
  return true;
}

// Unlike the close button, this asks nothing about pending changes. Enter and Escape below do not
// ask either, and they leave the HSM library alone.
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

bool PanelModel::ApplyDirectory() {
  // Must come before the login is built, which takes user and password from fields_.
  TakeFields();
  lastWriteFailure_ = Status::Ok();
  const PeerLogin login{AddressText(PanelField::kAdHost), fields_.adUser, fields_.adPassword};
  // Bad input is refused before any background work starts, and the change flags keep their
  // values.
  if (auto refused = CheckDirectoryInput(login, CurrentDeployment())) {
    ShowOutcome(*refused);
    return false;
  }
  return RunOperation(
      [login, deployment = CurrentDeployment(), path = GetSettingsFilePath()] {
        return ApplyDirectorySettings(login, deployment, path);
      },
      [this](const OperationOutcome& outcome) {
        // After success the flag is set, not cleared: the running service uses the new settings
        // only after a restart, so closing must still ask. A failed write clears it, and other
        // results leave it alone.
        if (outcome.result == OperationResult::kApplied) {
          adChanged_ = true;
          // Started before the message box, so the list is refilled from the
          // new controller while the message is still on screen.
          view_.StartTimer(PanelTimer::kGroupList, kGroupListAfterApplyMs);
        } else if (outcome.result == OperationResult::kNotApplied) {
          adChanged_ = false;
        }
        ShowOutcome(outcome);
      });
}

bool PanelModel::ApplyHsm() {
  TakeFields();
  lastWriteFailure_ = Status::Ok();
  const PeerLogin login{AddressText(PanelField::kHsmHost), fields_.hsmUser, fields_.hsmPassword};
  if (auto refused = CheckHsmInput(login, CurrentDeployment())) {
    ShowOutcome(*refused);
    return false;
  }
  return RunOperation(
      [login, deployment = CurrentDeployment(), path = GetSettingsFilePath()] {
        return ProvisionHsm(login, deployment, path);
      },
      [this](const OperationOutcome& outcome) {
        // The same rule as for the directory: applied sets the flag, not applied clears it, and a
        // result such as a refused login keeps it.
        if (outcome.result == OperationResult::kApplied ||
            outcome.result == OperationResult::kNotApplied) {
          hsmChanged_ = outcome.ok();
        }
        // An integration account that will not log in ends silently (it
        // exists with another password, most likely): no message.
        ShowOutcome(outcome);
      });
}

// Works directly on the dialog's thread, without RunOperation, so the returned value is final.
bool PanelModel::ApplyGroup() {
  TakeFields();
  lastWriteFailure_ = Status::Ok();
  const int group = view_.CurrentIndex(PanelList::kGroups);
  std::optional<std::u16string> chosen;
  // No selection gives index -1 and leaves `chosen` empty; with three groups only 0 to 2 pass. The
  // empty choice is left to ApplyGroupAndPolicy, which answers it with kNoGroup.
  if (group >= 0 && group < static_cast<int>(groups_.size())) chosen = groups_[group];
  const OperationOutcome outcome = ApplyGroupAndPolicy(
      chosen, PolicyValue(view_.CurrentIndex(PanelList::kPolicy)), GetSettingsFilePath());
  // Without a group the flag keeps its value.
  if (outcome.result != OperationResult::kNoGroup) groupChanged_ = outcome.ok();
  ShowOutcome(outcome);
  return outcome.ok();
}

}  // namespace trova
