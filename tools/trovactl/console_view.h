// The dialog's view on a terminal: fields and lists are kept in memory (the
// command line fills them), messages are printed, timers and the wait
// cursor do nothing (a command runs one handler and ends).
//
// Not thread-safe; used by trovactl's one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "manager/core/panel_view.h"

namespace trova {

class ConsoleView : public PanelView {
 public:
  void SetFieldText(PanelField field, const std::u16string& text) override;
  std::u16string FieldText(PanelField field) const override;
  bool IsChecked(PanelCheck) const override { return false; }
  void FillList(PanelList list, const std::vector<std::u16string>& items) override;
  void SelectIndex(PanelList list, int index) override;
  int CurrentIndex(PanelList list) const override;
  void SetTitle(const std::u16string&) override {}
  void SetStatusLabel(const std::u16string& text) override { label_ = text; }
  void SetServiceButton(const std::u16string&, bool) override {}
  // Information to standard output, everything else to standard error; a
  // question is answered "No" (nothing is asked on a terminal).
  MessageAnswer ShowMessage(const Message& message) override;
  void SetWaitCursor(bool) override {}
  void StartTimer(PanelTimer, int) override {}
  void StopTimer(PanelTimer) override {}
  char16_t MaskCharacter(PanelField) const override { return u'*'; }
  void SetMaskCharacter(PanelField, char16_t) override {}
  void PumpEvents() override {}
  void EndDialog(bool) override {}

  const std::u16string& label() const { return label_; }
  // How many messages with the error icon were printed.
  int errorsShown() const { return errors_; }

 private:
  std::map<PanelField, std::u16string> fields_;
  std::map<PanelList, int> selected_;
  std::u16string label_;
  int errors_ = 0;
};

}  // namespace trova
