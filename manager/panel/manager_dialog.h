// ManagerDialog: the manager's one dialog on Qt 6 Widgets. A thin view: it
// builds the controls of the dialog template (positions in dialog units of
// its own font), implements PanelView for the model, and hands every user
// event straight to PanelModel. The only thing it does on its own is open
// the log window.
//
// Ownership: the dialog owns its model, its widgets, its timers, its log
// window and the thread of an operation under way; it borrows the service
// manager and the message-box seam, which must outlive it. GUI thread only,
// except the work the model hands to RunInBackground, which runs on a thread
// of its own while the dialog takes no input; the dialog waits for it
// before it goes.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "manager/core/panel_model.h"
#include "manager/core/panel_view.h"
#include "manager/panel/message_box_seam.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace trova {

class LogWindow;

class ManagerDialog : public QDialog, public PanelView {
  Q_OBJECT

 public:
  ManagerDialog(ServiceManager& services, PanelOptions options, MessageBoxSeam& boxes,
                QWidget* parent = nullptr);
  ~ManagerDialog() override;

  PanelModel& model() { return *model_; }
  // The log window, once "Abrir o LOG" made it (null before).
  LogWindow* logWindow() const { return logWindow_; }
  // The service log's file name (bytes, as the file system takes them).
  static std::string LogFilePath();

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

  void reject() override;
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildControls();
  void ApplyColours();
  void Connect();
  QLineEdit* Field(PanelField field) const;
  QComboBox* List(PanelList list) const;
  QTimer& Timer(PanelTimer timer);
  void OpenLog();

  MessageBoxSeam& boxes_;
  std::unique_ptr<PanelModel> model_;
  QLineEdit* adServer_ = nullptr;
  QLineEdit* adUser_ = nullptr;
  QLineEdit* adPassword_ = nullptr;
  QCheckBox* showAdPassword_ = nullptr;
  QPushButton* applyAd_ = nullptr;
  QLineEdit* hsmServer_ = nullptr;
  QLineEdit* hsmUser_ = nullptr;
  QLineEdit* hsmPassword_ = nullptr;
  QCheckBox* showHsmPassword_ = nullptr;
  QPushButton* applyHsm_ = nullptr;
  QComboBox* groups_ = nullptr;
  QComboBox* policy_ = nullptr;
  QPushButton* applyGroup_ = nullptr;
  QPushButton* service_ = nullptr;
  QPushButton* openLog_ = nullptr;
  QPushButton* close_ = nullptr;
  QLineEdit* storedGroup_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer statusTimer_;
  QTimer groupListTimer_;
  LogWindow* logWindow_ = nullptr;
  // The one operation under way (RunInBackground), joined when it reports
  // back or when the dialog goes.
  std::thread operation_;
  bool initialized_ = false;
  bool ended_ = false;
  bool waiting_ = false;
};

}  // namespace trova
