// The manager dialog's state and logic without a toolkit: the fields' values,
// the stored group name, the show-password switches, the saved masking
// characters, the base title and the three change flags; the opening steps,
// the loading of the stored settings, the two timers' ticks, the three Apply
// handlers, the service button and the closing rules.
//
// The model reaches the screen only through the PanelView it is given and
// the service manager only through the ServiceManager it is given; it reads
// and writes the settings file (GetSettingsFilePath()), talks to the domain
// controller and to the HSM itself, and takes the support address, the
// integration password and the HSM's trust file from CurrentDeployment(),
// which the program sets before it builds a model.
//
// Ownership: the model borrows the view and the service manager; both must
// outlive it. Thread safety: none; every call comes on the dialog's thread.
// Blocking: the Apply handlers, the group-list tick and the service calls
// wait for the network (each peer has its own time limit).
// Failure behaviour: every failure is shown as a message through the view
// (or, for a failed status query, shown as nothing); no exception escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "manager/core/panel_view.h"
#include "manager/core/service_manager.h"

namespace trova {

struct PanelOptions {
  // The program's version for the title ("<caption> v1.0"); without it the
  // title is the caption alone.
  bool hasVersion = false;
  int versionMajor = 0;
  int versionMinor = 0;
};

// The values the dialog takes from its fields and shows in them.
struct PanelFields {
  std::u16string adHost;
  std::u16string adUser;
  std::u16string adPassword;
  std::u16string hsmHost;
  std::u16string hsmUser;
  std::u16string hsmPassword;
  std::u16string storedGroup;
  bool showAdPassword = false;
  bool showHsmPassword = false;
};

// What a press of the service button did.
enum class ServiceAction {
  kNothing,  // state unknown (no message), or neither stopped nor running
  kStartRequested,
  kStopRequested,
  kRefused,  // the service manager refused; the message was shown
};

class PanelModel {
 public:
  PanelModel(PanelView& view, ServiceManager& services, PanelOptions options = {});
  PanelModel(const PanelModel&) = delete;
  PanelModel& operator=(const PanelModel&) = delete;

  // The opening of the dialog, after the toolkit's own set-up and the icon:
  // the HSM library, the title, the policy list, the flags, the stored
  // settings, the saved masks, the group-list timer (500 ms), one status
  // query and the status timer (100 ms). The desktop launcher is the
  // program's, not the model's.
  void Initialize();
  // Only the part of the opening that needs no timer and no service manager:
  // the HSM library, the policy list, cleared flags, the stored settings and
  // the saved masks. trovactl uses it before an Apply.
  void LoadStoredSettings();

  // Events of the dialog.
  void OnTimer(PanelTimer timer);
  // A text change of a user or password field (the address fields and the
  // hidden group field mark nothing). Ignored while the model itself fills
  // the fields.
  void OnFieldEdited(PanelField field);
  // A selection change of the policy list by the user.
  void OnPolicySelectionChanged();
  void OnShowPasswordClicked(PanelCheck check);
  // The Apply buttons; true when every write succeeded.
  bool ApplyDirectory();
  bool ApplyHsm();
  bool ApplyGroup();
  // The start/stop button: starts a stopped service, stops a running one.
  ServiceAction OnServiceButton();
  // The same steps, acting only when the service is in the given state
  // (kStopped: start; kRunning: stop). For a caller that must not toggle.
  ServiceAction RequestServiceChange(ServiceState from);
  // The status query: title, label and button from the service's state.
  // Returns false (and changes nothing) when the state cannot be known.
  bool RefreshServiceState(ServiceState* state = nullptr);
  // "Fechar": asks first when a change flag is set. True when it closed.
  bool OnCloseButton();
  // A close request from the system: finalises the HSM library, cancels.
  void OnSystemClose();
  void OnEnterKey();
  void OnEscapeKey();

  // Replaces the group list by `groups` in display order (sorted without
  // regard to case), makes `storedGroup` the stored group name and, when it
  // is not empty, selects the first entry that begins with it, without
  // regard to case; with no such entry nothing is selected.
  void FillGroupList(std::vector<std::u16string> groups, const std::u16string& storedGroup);
  const std::vector<std::u16string>& groups() const { return groups_; }

  const PanelFields& fields() const { return fields_; }
  const std::u16string& baseTitle() const { return baseTitle_; }
  bool directoryChanged() const { return adChanged_; }
  bool hsmChanged() const { return hsmChanged_; }
  bool groupChanged() const { return groupChanged_; }
  // Why the last failed settings write failed (ok when none failed).
  const Status& lastWriteFailure() const { return lastWriteFailure_; }

  // The policy list: its entries, the stored value of each index, and the
  // index that a stored value selects (byte-exact: "yes" 2, "block" 0, any
  // other value 1). Index -1 or out of range has no value.
  static std::vector<std::u16string> PolicyTexts();
  static std::string_view PolicyValue(int index);
  static int PolicyIndexFor(std::string_view stored);

  // Most characters of the HSM password.
  static constexpr size_t kMaxHsmPasswordLength = 16;

 private:
  enum class HsmCheck { kPassed, kNoHsm, kNoOperator, kIntegrationLoginFailed };

  void TakeFields();
  void ShowState();
  void SelectQuietly(PanelList list, int index);
  std::u16string AddressText(PanelField field) const;
  void Show(MessageId id, uint32_t code = 0);
  void ShowNotApplied(const Status& cause);
  // True (after saying so) when `caFile` is named but cannot be read, or
  // when someone other than root could change or replace it.
  bool RefuseUnusableCaFile(const std::string& caFile);
  bool WriteAll(std::initializer_list<std::pair<const char*, std::string>> keys,
                const char* section);
  HsmCheck CheckHsmAccess();
  void GroupListTick();
  void StatusTick();
  void ClearFlags();

  PanelView& view_;
  ServiceManager& services_;
  PanelOptions options_;
  PanelFields fields_;
  std::vector<std::u16string> groups_;
  char16_t savedAdMask_ = 0;
  char16_t savedHsmMask_ = 0;
  std::u16string baseTitle_;
  bool adChanged_ = false;
  bool hsmChanged_ = false;
  bool groupChanged_ = false;
  // True while the model writes into the view, whose change events are then
  // the model's own and mark nothing.
  bool filling_ = false;
  Status lastWriteFailure_;
};

}  // namespace trova
