// What the manager's dialog model needs of a screen: fields, two lists, a
// title, a label, one button, message boxes, a wait cursor and timers. The
// Qt dialog implements it; trovactl implements it on a terminal; tests
// record every call.
//
// The model owns no widget and never calls a toolkit: every effect on the
// screen goes through this interface, every user event comes back as a call
// of a PanelModel member. Calls come on the dialog's one thread only,
// except the work handed to RunInBackground.
// ShowMessage blocks until the user answers; an implementation may run
// pending timer ticks meanwhile (they come back as PanelModel::OnTimer).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "manager/core/messages.h"

namespace trova {

enum class PanelField {
  kAdHost,  // address of the domain controller
  kAdUser,
  kAdPassword,  // masked
  kHsmHost,     // address of the HSM
  kHsmUser,
  kHsmPassword,  // masked
  kStoredGroup,  // hidden: the stored group name
};

enum class PanelList { kGroups, kPolicy };
enum class PanelCheck { kShowAdPassword, kShowHsmPassword };
enum class PanelTimer { kStatus = 1, kGroupList = 2 };

class PanelView {
 public:
  virtual ~PanelView() = default;

  virtual void SetFieldText(PanelField field, const std::u16string& text) = 0;
  virtual std::u16string FieldText(PanelField field) const = 0;
  virtual bool IsChecked(PanelCheck check) const = 0;

  // Replaces the entries of a list (the model gives them in display order)
  // and leaves it without selection.
  virtual void FillList(PanelList list, const std::vector<std::u16string>& items) = 0;
  // Selects an entry; -1 removes the selection.
  virtual void SelectIndex(PanelList list, int index) = 0;
  // The selected entry, or -1.
  virtual int CurrentIndex(PanelList list) const = 0;

  virtual void SetTitle(const std::u16string& title) = 0;
  virtual void SetStatusLabel(const std::u16string& text) = 0;
  virtual void SetServiceButton(const std::u16string& caption, bool enabled) = 0;

  virtual MessageAnswer ShowMessage(const Message& message) = 0;
  virtual void SetWaitCursor(bool on) = 0;
  virtual void StartTimer(PanelTimer timer, int milliseconds) = 0;
  virtual void StopTimer(PanelTimer timer) = 0;

  // The masking character of a password field; 0 shows the text plainly.
  virtual char16_t MaskCharacter(PanelField field) const = 0;
  virtual void SetMaskCharacter(PanelField field, char16_t mask) = 0;

  // Runs `work` away from the dialog's thread while the window takes no
  // input and shows the wait cursor; then, with the window usable again and
  // the arrow back, runs `done` on the dialog's thread. Timer ticks and
  // repaints go on meanwhile. `work` touches no widget and no model state.
  // A view without threads may run both at once, in order, before
  // returning. One at a time: the model never asks for a second before the
  // first one's `done`.
  virtual void RunInBackground(std::function<void()> work, std::function<void()> done) = 0;

  // Ends the dialog; `confirmed` is OK, else cancelled.
  virtual void EndDialog(bool confirmed) = 0;
};

}  // namespace trova
