// ManagerWindow: the manager's one dialog on plain Win32, built from the
// dialog template of the program's resources (trovapanel.rc). A thin view:
// its window procedure implements PanelView for the model and hands every
// user event straight to PanelModel; all decisions are the model's. The
// only things it does on its own are the colours and the drawing of the
// green push buttons, and calling the log opener it was given.
//
// Ownership: the window owns its model, its window handle, its two brushes
// and the thread of an operation under way; it borrows the service manager
// and the message-box seam, which must outlive it. Dialog thread only
// (the thread that created it), except the work the model hands to
// RunInBackground, which runs on a thread of its own while the window takes
// no input; the window waits for it before it goes.
// Failure behaviour: a template that cannot be loaded makes Create return
// null and RunModal return -1, with GetLastError's code kept in error().
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/core/panel_model.h"
#include "manager/core/panel_view.h"
#include "manager/win32/message_box_seam.h"

namespace trova {

class ManagerWindow : public PanelView {
 public:
  // `openLog` is what "Abrir o LOG" does.
  ManagerWindow(ServiceManager& services, PanelOptions options, Win32MessageBoxSeam& boxes,
                std::function<void()> openLog);
  ~ManagerWindow() override;
  ManagerWindow(const ManagerWindow&) = delete;
  ManagerWindow& operator=(const ManagerWindow&) = delete;

  // The program's way: the dialog runs modally and this returns when it
  // ends: IDOK when confirmed, IDCANCEL when cancelled, -1 when it could
  // not be made.
  INT_PTR RunModal(HWND owner = nullptr);
  // The tests' way: the dialog made without being shown and without a
  // message loop of its own (the caller pumps messages through
  // IsDialogMessage). Null when it could not be made. Once ended it is
  // hidden; it is destroyed with this object.
  HWND Create(HWND owner = nullptr);

  HWND hwnd() const { return hwnd_; }
  PanelModel& model() { return *model_; }
  // How the dialog ended (true confirmed, false cancelled), once it has.
  std::optional<bool> result() const { return result_; }
  DWORD error() const { return error_; }

  // The title's version from the product version of the running program's
  // own version resource (major and minor, the high and low words of its
  // most significant half); none when the resource is missing, larger than
  // 2048 bytes or unreadable.
  static PanelOptions OwnVersion();

  // PanelView.
  void SetFieldText(PanelField field, const std::u16string& text) override;
  std::u16string FieldText(PanelField field) const override;
  bool IsChecked(PanelCheck check) const override;
  void FillList(PanelList list, const std::vector<std::u16string>& items) override;
  void SelectIndex(PanelList list, int index) override;
  int CurrentIndex(PanelList list) const override;
  void SetTitle(const std::u16string& title) override;
  void SetStatusLabel(const std::u16string& text) override;
  void SetServiceButton(const std::u16string& caption, bool enabled) override;
  MessageAnswer ShowMessage(const Message& message) override;
  void SetWaitCursor(bool on) override;
  void StartTimer(PanelTimer timer, int milliseconds) override;
  void StopTimer(PanelTimer timer) override;
  char16_t MaskCharacter(PanelField field) const override;
  void SetMaskCharacter(PanelField field, char16_t mask) override;
  void RunInBackground(std::function<void()> work, std::function<void()> done) override;
  void EndDialog(bool confirmed) override;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnCommand(int id, int code);
  void OnOperationDone();
  // A colour request: the brush, with the text's background set on `dc`.
  HBRUSH ColourFor(UINT message, HDC dc);
  // Draws a push button flat green; the result for NM_CUSTOMDRAW.
  LRESULT DrawButton(const NMCUSTOMDRAW& draw);
  HWND Control(int id) const { return GetDlgItem(hwnd_, id); }

  ServiceManager& services_;
  PanelOptions options_;
  Win32MessageBoxSeam& boxes_;
  std::function<void()> openLog_;
  std::unique_ptr<PanelModel> model_;
  HWND hwnd_ = nullptr;
  bool modal_ = false;
  DWORD error_ = 0;
  std::optional<bool> result_;
  HICON bigIcon_ = nullptr;
  HICON smallIcon_ = nullptr;
  // The colour requests' brushes, made when first asked for and kept until
  // the window goes.
  HBRUSH whiteBrush_ = nullptr;
  HBRUSH greenBrush_ = nullptr;
  bool waiting_ = false;
  // The one operation under way (RunInBackground) and what runs when it
  // reports back; the control that had the focus before the window was
  // disabled for it.
  std::thread operation_;
  std::function<void()> operationDone_;
  HWND operationFocus_ = nullptr;
};

}  // namespace trova
