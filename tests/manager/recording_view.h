// Test doubles for the dialog's model: a view that records every call and
// answers message boxes from a queue, and a private base folder with a
// deployment file that becomes the process's current deployment (the
// service manager's double is in view_doubles.h). Test-only;
// single-threaded.
#pragma once

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/deployment.h"
#include "common/ini_file.h"
#include "common/settings.h"
#include "common/text.h"
#include "manager/core/panel_model.h"
#include "tests/manager/view_doubles.h"
#include "tests/support/files.h"

namespace trova::testkit {

inline constexpr char16_t kDefaultMask = u'\x25CF';  // the toolkit's dot
inline constexpr char kSupportEmail[] = "suporte@example.com";

class RecordingView : public PanelView {
 public:
  struct ListState {
    std::vector<std::u16string> items;
    int selected = -1;
  };

  // Every call in order, in short words ("title ...", "timer-start 2 500").
  std::vector<std::string> events;
  std::map<PanelField, std::u16string> fields;
  std::map<PanelCheck, bool> checks;
  std::map<PanelList, ListState> lists;
  std::map<PanelField, char16_t> masks = {{PanelField::kAdPassword, kDefaultMask},
                                          {PanelField::kHsmPassword, kDefaultMask}};
  std::u16string title, label, buttonCaption = u"Parar o Serviço";
  bool buttonEnabled = true;
  std::vector<Message> messages;      // as shown, the detail (the box's detailed text) included
  std::deque<MessageAnswer> answers;  // empty: "No" to questions, "OK" else
  std::optional<bool> ended;
  int waitDepth = 0;
  int backgroundRuns = 0;
  // Called for every SetFieldText and SelectIndex, as a toolkit's change
  // signal would be; tests wire it to the model's event members.
  std::function<void(PanelField)> onFieldChanged;
  std::function<void(PanelList)> onSelectionChanged;

  void SetFieldText(PanelField field, const std::u16string& text) override {
    const bool changed = fields[field] != text;
    fields[field] = text;
    if (changed && onFieldChanged) onFieldChanged(field);
  }
  std::u16string FieldText(PanelField field) const override {
    auto it = fields.find(field);
    return it == fields.end() ? std::u16string() : it->second;
  }
  bool IsChecked(PanelCheck check) const override {
    auto it = checks.find(check);
    return it != checks.end() && it->second;
  }
  void FillList(PanelList list, const std::vector<std::u16string>& items) override {
    lists[list] = ListState{items, -1};
    events.push_back("fill " + std::string(list == PanelList::kGroups ? "groups " : "policy ") +
                     std::to_string(items.size()));
  }
  void SelectIndex(PanelList list, int index) override {
    lists[list].selected = index;
    if (onSelectionChanged) onSelectionChanged(list);
  }
  int CurrentIndex(PanelList list) const override {
    auto it = lists.find(list);
    return it == lists.end() ? -1 : it->second.selected;
  }
  void SetTitle(const std::u16string& text) override {
    title = text;
    events.push_back("title " + EncodeUtf8(text));
  }
  void SetStatusLabel(const std::u16string& text) override {
    label = text;
    events.push_back("label " + EncodeUtf8(text));
  }
  void SetServiceButton(const std::u16string& caption, bool enabled) override {
    buttonCaption = caption;
    buttonEnabled = enabled;
    events.push_back("button " + EncodeUtf8(caption) + (enabled ? " on" : " off"));
  }
  MessageAnswer ShowMessage(const Message& message) override {
    messages.push_back(message);
    events.push_back("message " + EncodeUtf8(message.caption));
    if (!answers.empty()) {
      MessageAnswer a = answers.front();
      answers.pop_front();
      return a;
    }
    return message.buttons == MessageButtons::kYesNo ? MessageAnswer::kNo : MessageAnswer::kOk;
  }
  void SetWaitCursor(bool on) override {
    waitDepth = on ? 1 : 0;
    events.push_back(on ? "wait on" : "wait off");
  }
  void StartTimer(PanelTimer timer, int ms) override {
    events.push_back("timer-start " + std::to_string(static_cast<int>(timer)) + " " +
                     std::to_string(ms));
  }
  void StopTimer(PanelTimer timer) override {
    events.push_back("timer-stop " + std::to_string(static_cast<int>(timer)));
  }
  char16_t MaskCharacter(PanelField field) const override {
    auto it = masks.find(field);
    return it == masks.end() ? char16_t{0} : it->second;
  }
  void SetMaskCharacter(PanelField field, char16_t mask) override { masks[field] = mask; }
  // At once, in order, as a view without threads may: the wait cursor is
  // on while the work runs and off again before `done`.
  void RunInBackground(std::function<void()> work, std::function<void()> done) override {
    ++backgroundRuns;
    SetWaitCursor(true);
    work();
    SetWaitCursor(false);
    done();
  }
  void EndDialog(bool confirmed) override { ended = confirmed; }

  // The events that start with `prefix`.
  std::vector<std::string> EventsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
};

// A base folder of the test's own (TROVA_BASE_DIR) with a deployment file
// that also becomes CurrentDeployment(). The folder goes with the object.
class PanelBase {
 public:
  // An empty CA file name stands for a readable placeholder in the base
  // folder: enough for the checks made before any contact.
  explicit PanelBase(const std::string& hsmCaFile = "", const std::string& directoryCaFile = "") {
    base_ = dir_.path();
    if (const char* old = getenv("TROVA_BASE_DIR")) oldBase_ = old;
    setenv("TROVA_BASE_DIR", base_.c_str(), 1);
    std::filesystem::create_directories(folder() + "/data");
    const std::string placeholder = base_ + "/placeholder-ca.pem";
    std::ofstream(placeholder) << "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    WriteDeployment(hsmCaFile.empty() ? placeholder : hsmCaFile,
                    directoryCaFile.empty() ? placeholder : directoryCaFile);
  }
  ~PanelBase() {
    if (oldBase_) {
      setenv("TROVA_BASE_DIR", oldBase_->c_str(), 1);
    } else {
      unsetenv("TROVA_BASE_DIR");
    }
  }
  PanelBase(const PanelBase&) = delete;
  PanelBase& operator=(const PanelBase&) = delete;

  const std::string& path() const { return base_; }
  std::string folder() const { return base_ + "/Orvane Networks/HSM Orvane"; }
  std::string settingsPath() const { return folder() + "/trovasync.ini"; }
  std::string deploymentPath() const { return folder() + "/deployment.ini"; }
  const Deployment& deployment() const { return deployment_; }
  // The deployment file as it is now (a program may have changed it).
  Deployment Reload() const {
    Deployment d;
    DeploymentError error;
    if (!LoadDeploymentFile(deploymentPath(), &d, &error)) {
      throw std::runtime_error("deployment file: " + error.ForLog());
    }
    return d;
  }

  void WriteDeployment(const std::string& hsmCaFile, const std::string& directoryCaFile) {
    {
      std::ofstream out(deploymentPath(), std::ios::binary | std::ios::trunc);
      out << "[deployment]\r\npasswordkey=00112233445566778899AABBCCDDEEFF\r\n"
             "integrationpassword=Integ-01\r\ninitialpasswordchar=#\r\n"
             "initialpasswordswap=3,7\r\nsupportemail="
          << kSupportEmail << "\r\nsupportmessenger=\r\ndirectorycafile=" << directoryCaFile
          << "\r\nhsmcafile=" << hsmCaFile << "\r\ndirectorytimeoutseconds=10\r\n";
    }
    std::filesystem::permissions(
        deploymentPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    DeploymentError error;
    if (!LoadDeploymentFile(deploymentPath(), &deployment_, &error)) {
      throw std::runtime_error("deployment file: " + error.ForLog());
    }
    SetCurrentDeployment(deployment_);
  }

  // The whole settings file ("" when it does not exist).
  std::string Settings() const {
    std::ifstream in(settingsPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string Read(const std::string& section, const std::string& key) const {
    std::string value;
    (void)ReadIniValue(settingsPath(), section, key, &value);  // missing: ""
    return value;
  }
  void Write(const std::string& section, const std::string& key, const std::string& value) const {
    if (!WriteIniValue(settingsPath(), section, key, value).ok()) {
      throw std::runtime_error("cannot write " + key);
    }
  }

 private:
  TempDir dir_;
  std::string base_;
  std::optional<std::string> oldBase_;
  Deployment deployment_;
};

}  // namespace trova::testkit
