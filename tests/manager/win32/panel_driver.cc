// trova_panel_driver.exe: the manager's Win32 dialog driven as an
// administrator drives it, for the end-to-end tests that run it under wine
// against the real domain controller and HSM (tests/e2e/windows_panel_test.cc).
// It opens the real dialog from the program's resources with the real
// service manager, as trovapanel.exe does, lets its opening ticks run, then
// performs the steps of its command line on the real controls, letting the
// dialog's messages and timers run after each step until nothing is under
// way, and writes what it saw to standard output. It judges nothing: the
// test reads its report and asks the peers what happened.
//
//   trova_panel_driver.exe STEP...
//     type:FIELD=TEXT    FIELD is ad-host, ad-user, hsm-host or hsm-user
//     secret:FIELD=NAME  FIELD is ad-password or hsm-password; the text is
//                        that of the environment variable NAME, so that no
//                        password stands on a command line
//     choose:group=TEXT  the group list's entry TEXT, picked as a user picks it
//     choose:policy=N    the policy list's entry N (0 block, 1 no, 2 yes)
//     click:BUTTON       apply-ad, apply-hsm or apply-group
//
// The report, UTF-8, one item a line, tab-separated, with backslash, tab,
// CR and LF written as \\, \t, \r and \n:
//   step  <the step>                       before each step
//   box   <icon> <caption> <text> <detail>   each message box, as it is shown
//   group <entry>                          the group list, in its order
//   selected-group <entry>                 empty when none
//   selected-policy <N>                    -1 when none
//   field <name> <text>                    the address and user fields
//   flags <ad> <hsm> <group>               the change flags, 0 or 1
//   end
// The base folder is TROVA_BASE_DIR's, as the program reads it. Exit codes:
// 0 after the report, 1 when the dialog could not be made, 2 for a step it
// does not know, 3 when the deployment file cannot be loaded, 4 for a step
// that cannot be done (no such entry, no such variable), 5 when the dialog
// was still busy after its time limit.
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/deployment.h"
#include "common/text.h"
#include "manager/core/service_manager.h"
#include "manager/win32/manager_window.h"
#include "manager/win32/message_box_seam.h"
#include "manager/win32/panel_resources.h"

namespace trova {
namespace {

constexpr int kExitNoDialog = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDeployment = 3;
constexpr int kExitStep = 4;
constexpr int kExitBusy = 5;

// How long the dialog must stay idle to count as settled: longer than the
// group-list timer's first delay (500 ms), so a tick that is due has run.
constexpr auto kQuiet = std::chrono::milliseconds(900);
// The longest a step may keep the dialog busy: the peers' own time limits
// (10 s a connection) several times over.
constexpr auto kBusyLimit = std::chrono::seconds(120);

void Write(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One report line of tab-separated items.
void Report(std::initializer_list<std::string_view> items) {
  std::string line;
  for (std::string_view item : items) {
    if (!line.empty()) line += '\t';
    line += Escape(item);
  }
  Write(line + "\n");
}

std::string Utf8(const std::wstring& text) {
  return EncodeUtf8(std::u16string(text.begin(), text.end()));
}

std::wstring Wide(std::string_view utf8) {
  const std::u16string text = DecodeUtf8(utf8);
  return std::wstring(text.begin(), text.end());
}

std::wstring WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), length + 1)));
  return text;
}

std::wstring EntryText(HWND list, LRESULT index) {
  const LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  if (length == CB_ERR) return {};
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT got = SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                   reinterpret_cast<LPARAM>(text.data()));
  text.resize(got == CB_ERR ? 0 : static_cast<size_t>(got));
  return text;
}

// Every box is reported as it comes and answered as a hurried administrator
// answers: OK, and No to a question.
class ReportingBoxes : public Win32MessageBoxSeam {
 public:
  MessageAnswer Ask(HWND, const Message& message) override {
    static constexpr const char* kIcons[] = {"information", "question", "warning", "error"};
    Report({"box", kIcons[static_cast<int>(message.icon)], EncodeUtf8(message.caption),
            EncodeUtf8(message.text), EncodeUtf8(message.detail)});
    return message.buttons == MessageButtons::kYesNo ? MessageAnswer::kNo : MessageAnswer::kOk;
  }
};

struct Control {
  const char* name;
  int id;
  bool secret;
};
constexpr Control kFields[] = {
    {"ad-host", IDC_AD_HOST, false},        {"ad-user", IDC_AD_USER, false},
    {"ad-password", IDC_AD_PASSWORD, true}, {"hsm-host", IDC_HSM_HOST, false},
    {"hsm-user", IDC_HSM_USER, false},      {"hsm-password", IDC_HSM_PASSWORD, true},
};
constexpr Control kButtons[] = {
    {"apply-ad", IDC_APPLY_AD, false},
    {"apply-hsm", IDC_APPLY_HSM, false},
    {"apply-group", IDC_APPLY_GROUP, false},
};

template <size_t N>
const Control* Find(const Control (&table)[N], std::string_view name) {
  for (const Control& c : table) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

class Driver {
 public:
  explicit Driver(ManagerWindow& window) : window_(window), dialog_(window.hwnd()) {}

  // Runs the dialog's messages as its modal loop would until the model has
  // been idle for kQuiet; false when it was still busy at kBusyLimit.
  bool Settle() {
    const auto limit = std::chrono::steady_clock::now() + kBusyLimit;
    auto idleSince = std::chrono::steady_clock::now();
    for (;;) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageW(dialog_, &msg)) {
          TranslateMessage(&msg);
          DispatchMessageW(&msg);
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (window_.model().busy()) {
        if (now > limit) return false;
        idleSince = now;
      } else if (now - idleSince >= kQuiet) {
        return true;
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }

  // Performs one step; the exit code when it cannot be done, else 0.
  int Perform(std::string_view step) {
    const size_t colon = step.find(':');
    const size_t equals = step.find('=');
    const std::string_view verb = step.substr(0, colon);
    const std::string_view what = colon == std::string_view::npos
                                      ? std::string_view{}
                                      : step.substr(colon + 1, equals - colon - 1);
    const std::string value(equals == std::string_view::npos ? std::string_view{}
                                                             : step.substr(equals + 1));
    const Control* field = Find(kFields, what);
    if ((verb == "type" || verb == "secret") && field != nullptr &&
        equals != std::string_view::npos && field->secret == (verb == "secret")) {
      std::string text = value;
      if (field->secret) {
        const char* secret = std::getenv(value.c_str());
        if (secret == nullptr) return kExitStep;
        text = secret;
      }
      // WM_SETTEXT, as the edit then tells the dialog with EN_CHANGE as it
      // does for typing.
      SetDlgItemTextW(dialog_, field->id, Wide(text).c_str());
      return 0;
    }
    if (verb == "choose" && (what == "group" || what == "policy") &&
        equals != std::string_view::npos) {
      return Choose(what == "group" ? IDC_GROUP_LIST : IDC_POLICY_LIST, what, value);
    }
    const Control* button = Find(kButtons, what);
    if (verb == "click" && button != nullptr && equals == std::string_view::npos) {
      SendDlgItemMessageW(dialog_, button->id, BM_CLICK, 0, 0);
      return 0;
    }
    return kExitUsage;
  }

  void ReportState() {
    HWND groups = GetDlgItem(dialog_, IDC_GROUP_LIST);
    const LRESULT count = SendMessageW(groups, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) Report({"group", Utf8(EntryText(groups, i))});
    const LRESULT selected = SendMessageW(groups, CB_GETCURSEL, 0, 0);
    Report({"selected-group", selected == CB_ERR ? "" : Utf8(EntryText(groups, selected))});
    Report({"selected-policy", std::to_string(PolicyIndex())});
    for (const Control& f : kFields) {
      if (!f.secret) Report({"field", f.name, Utf8(WindowText(GetDlgItem(dialog_, f.id)))});
    }
    PanelModel& model = window_.model();
    Report({"flags", model.directoryChanged() ? "1" : "0", model.hsmChanged() ? "1" : "0",
            model.groupChanged() ? "1" : "0"});
  }

 private:
  // The policy list's entry in the model's order, read from the control's
  // own text.
  int PolicyIndex() const {
    HWND list = GetDlgItem(dialog_, IDC_POLICY_LIST);
    const LRESULT selected = SendMessageW(list, CB_GETCURSEL, 0, 0);
    if (selected == CB_ERR) return -1;
    const std::wstring text = EntryText(list, selected);
    const std::vector<std::u16string> texts = PanelModel::PolicyTexts();
    for (size_t i = 0; i < texts.size(); ++i) {
      if (std::wstring(texts[i].begin(), texts[i].end()) == text) return static_cast<int>(i);
    }
    return -1;
  }

  // Selects the entry whose text is `value` (for the policy list, the text
  // of model index `value`) and tells the dialog as the list does when a
  // user picks an entry.
  int Choose(int id, std::string_view what, const std::string& value) {
    std::wstring text = Wide(value);
    if (what == "policy") {
      const std::vector<std::u16string> texts = PanelModel::PolicyTexts();
      const int index = std::atoi(value.c_str());
      if (value.empty() || index < 0 || index >= static_cast<int>(texts.size())) return kExitStep;
      text.assign(texts[static_cast<size_t>(index)].begin(),
                  texts[static_cast<size_t>(index)].end());
    }
    HWND list = GetDlgItem(dialog_, id);
    const LRESULT at = SendMessageW(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                    reinterpret_cast<LPARAM>(text.c_str()));
    if (at == CB_ERR) return kExitStep;
    SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(list), TRUE);
    SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
    SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
    return 0;
  }

  ManagerWindow& window_;
  HWND dialog_;
};

int Run(int argc, wchar_t** argv) {
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  Deployment deployment;
  DeploymentError error;
  if (!LoadDeploymentFile(GetDeploymentFilePath(), &deployment, &error)) {
    Report({"deployment", error.ForConsole()});
    return kExitDeployment;
  }
  SetCurrentDeployment(deployment);

  std::unique_ptr<ServiceManager> services = NewPlatformServiceManager();
  ReportingBoxes boxes;
  ManagerWindow window(*services, ManagerWindow::OwnVersion(), boxes, [] {});
  if (window.Create() == nullptr) {
    Report({"no-dialog", std::to_string(window.error())});
    return kExitNoDialog;
  }
  Driver driver(window);
  if (!driver.Settle()) return kExitBusy;
  for (int i = 1; i < argc; ++i) {
    const std::string step = Utf8(argv[i]);
    Report({"step", step});
    if (const int code = driver.Perform(step); code != 0) return code;
    if (!driver.Settle()) return kExitBusy;
  }
  driver.ReportState();
  Report({"end"});
  return 0;
}

}  // namespace
}  // namespace trova

int wmain(int argc, wchar_t** argv) {
  return trova::Run(argc, argv);
}
