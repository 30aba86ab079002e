// The manager's Win32 dialog over the real service control manager (wine's
// services.exe under scripts/windows-test.sh) and the real trovasync.exe,
// installed with its own -i from a test folder: the dialog made from the
// program's resources in this process and never shown, its service button
// clicked as a user would (BM_CLICK). Without a service nothing is shown
// and the button does nothing; installed, the dialog shows it stopped,
// starts it (clearing the change flags), sees it running within the status
// timer's period, stops it (keeping the flags), and shows the system's code
// when the start is refused (the program gone, or not a service).
//
// The service has no settings to work with: it starts all the same and
// runs until it is stopped, so no peer is needed.

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/deployment.h"
#include "manager/core/service_manager.h"
#include "manager/win32/manager_window.h"
#include "manager/win32/panel_resources.h"
#include "tests/manager/win32/dialog_driver.h"
#include "tests/support/log_lines.h"
#include "tests/support/product_base.h"
#include "tests/support/trovasync_service_fixture.h"
#include "tests/support/windows_process.h"
#include "tests/support/windows_service.h"

namespace trova {
namespace {

using testkit::Text;

constexpr char kTitle[] = "Gerenciador da Integração HSM/Brivet e Active Directory (AD) v1.0";
// The status timer's period: the state shown is at most this old, plus the
// time a query takes.
constexpr int kStatusPeriodMs = 2000;
constexpr int kQueryAllowanceMs = 1000;

// What the dialog shows of the service: title, label, button.
struct Shown {
  const char* name;
  const char* titleSuffix;
  const char* label;
  const char* button;
  bool enabled;
};
const Shown kNoState{"no state", "", "Status do Serviço: Indefinido.", "Parar o Serviço", true};
const Shown kStopped{"stopped", "  -  Serviço Parado", "Servico Parado.", "Iniciar o Serviço",
                     true};
const Shown kRunning{"running", "  -  Serviço em Execução", "Servico em Execução.",
                     "Parar o Serviço", true};

class ManagerWindowServiceTest : public testkit::TrovasyncServiceFixture {
 protected:
  void SetUp() override {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    TrovasyncServiceFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetCurrentDeployment(testkit::InMemoryTestDeployment());
  }
  void TearDown() override { window_.reset(); }

  void Install() {
    const testkit::ProgramRun install = testkit::RunProgram(trovasync_.program(), "-i");
    ASSERT_EQ(install.out, "Servico instalado com sucesso.\n");
    service_ = trovasync_.OpenOurService(SERVICE_ALL_ACCESS);
    ASSERT_TRUE(service_.ok()) << GetLastError();
  }
  void Open() {
    window_ =
        std::make_unique<ManagerWindow>(*services_, ManagerWindow::OwnVersion(), boxes_, nullptr);
    ASSERT_NE(window_->Create(), nullptr) << window_->error();
    dialog_ = window_->hwnd();
  }
  HWND Item(int id) const { return GetDlgItem(dialog_, id); }
  void Click(int id) { SendMessageW(Item(id), BM_CLICK, 0, 0); }
  void Type(int id, wchar_t c) { SendMessageW(Item(id), WM_CHAR, c, 0); }
  bool AnyFlag() {
    PanelModel& m = window_->model();
    return m.directoryChanged() || m.hsmChanged() || m.groupChanged();
  }

  static std::string TitleOf(const Shown& shown) { return std::string(kTitle) + shown.titleSuffix; }
  bool Showing(const Shown& shown) {
    return Text(dialog_) == TitleOf(shown) && Text(Item(IDC_SERVICE_STATUS)) == shown.label &&
           Text(Item(IDC_SERVICE)) == shown.button &&
           (IsWindowEnabled(Item(IDC_SERVICE)) != FALSE) == shown.enabled;
  }
  void ExpectShowing(const Shown& shown) {
    SCOPED_TRACE(shown.name);
    EXPECT_EQ(Text(dialog_), TitleOf(shown));
    EXPECT_EQ(Text(Item(IDC_SERVICE_STATUS)), shown.label);
    EXPECT_EQ(Text(Item(IDC_SERVICE)), shown.button);
    EXPECT_EQ(IsWindowEnabled(Item(IDC_SERVICE)) != FALSE, shown.enabled);
  }
  // Once the service control manager reports `state`, the dialog shows it
  // by its next status tick.
  void ExpectSettlesAt(DWORD state, const Shown& shown) {
    ASSERT_TRUE(testkit::WaitForServiceState(service_.get(), state)) << shown.name;
    testkit::PumpDialog(dialog_, kStatusPeriodMs + kQueryAllowanceMs,
                        [&] { return Showing(shown); });
    ExpectShowing(shown);
  }

  std::unique_ptr<ServiceManager> services_ = NewPlatformServiceManager();
  testkit::ScriptedBoxes boxes_;
  win::ServiceHandle service_;
  std::unique_ptr<ManagerWindow> window_;
  HWND dialog_ = nullptr;
};

// Without the service nothing is shown of it, through the first tick and
// a period after it, and a click neither asks the manager for anything
// visible nor touches the change flags.
TEST_F(ManagerWindowServiceTest, NotInstalledShowsNoStateAndTheButtonDoesNothing) {
  ASSERT_FALSE(trovasync_.OpenOurService(SERVICE_QUERY_STATUS).ok());
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  Open();
  testkit::PumpDialog(dialog_, kStatusPeriodMs + kQueryAllowanceMs);
  ExpectShowing(kNoState);

  Type(IDC_HSM_USER, L'x');
  ASSERT_TRUE(window_->model().hsmChanged());
  Click(IDC_SERVICE);
  testkit::PumpDialog(dialog_, kStatusPeriodMs + kQueryAllowanceMs);
  ExpectShowing(kNoState);
  EXPECT_TRUE(window_->model().hsmChanged());
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_FALSE(trovasync_.OpenOurService(SERVICE_QUERY_STATUS).ok());
}

// Installed and stopped, started from the dialog (flags cleared), seen
// running, stopped from the dialog (flags kept), seen stopped; the
// service's own log shows that the real program ran and stopped cleanly.
TEST_F(ManagerWindowServiceTest, StartAndStopFromTheDialog) {
  Install();
  Open();
  ExpectShowing(kStopped);  // queried while the dialog opened

  Type(IDC_AD_USER, L'x');
  Type(IDC_HSM_PASSWORD, L'y');
  ASSERT_TRUE(AnyFlag());
  Click(IDC_SERVICE);
  EXPECT_FALSE(AnyFlag());
  EXPECT_EQ(Text(Item(IDC_SERVICE)), "Serviço Indefinido ...");
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_SERVICE)));
  ExpectSettlesAt(SERVICE_RUNNING, kRunning);
  ASSERT_TRUE(trovasync_.KeepServiceProcess(service_.get())) << GetLastError();

  Type(IDC_HSM_USER, L'z');
  ASSERT_TRUE(window_->model().hsmChanged());
  Click(IDC_SERVICE);
  EXPECT_TRUE(window_->model().hsmChanged());
  EXPECT_EQ(Text(Item(IDC_SERVICE)), "Serviço Indefinido ...");
  ExpectSettlesAt(SERVICE_STOPPED, kStopped);
  EXPECT_EQ(trovasync_.WaitForServiceProcess(), std::optional<DWORD>(0));
  EXPECT_TRUE(boxes_.shown.empty());

  const std::vector<std::string> log = trovasync_.Log();
  const size_t started = testkit::FindLine(log, "Info|Servico iniciado");
  ASSERT_NE(started, std::string::npos) << "the service did not log its start";
  EXPECT_NE(testkit::FindLine(log, "Info|Servico parado", started), std::string::npos);
}

// Starts the manager refuses: the program is gone, or what stands at its
// path ends at once without ever serving (trovaconf.exe, which wants
// arguments). Each shows the message with the code the manager gives, in
// lower-case hexadecimal, keeps the change flags, and the next tick shows
// the service stopped again.
TEST_F(ManagerWindowServiceTest, RefusedStartsShowTheSystemsCode) {
  Install();
  const std::wstring program = win::WideFromNarrow(trovasync_.program());
  const std::wstring notAService = testkit::WindowsPath(TROVACONF_PATH);
  struct Case {
    const char* name;
    bool programGone;  // else trovaconf.exe stands in its place
    DWORD code;
    const char* text;
  } cases[] = {
      {"program gone", true, ERROR_FILE_NOT_FOUND,
       "Não possível iniciar o Serviço de Integração.\n\nCódigo [2]."},
      {"not a service", false, ERROR_SERVICE_REQUEST_TIMEOUT,
       "Não possível iniciar o Serviço de Integração.\n\nCódigo [41d]."},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW(program.c_str());
    if (!c.programGone) {
      ASSERT_TRUE(CopyFileW(notAService.c_str(), program.c_str(), FALSE)) << GetLastError();
    }
    testkit::PumpDialog(dialog_, kStatusPeriodMs + kQueryAllowanceMs,
                        [&] { return Showing(kStopped); });
    ExpectShowing(kStopped);

    boxes_.shown.clear();
    Type(IDC_AD_PASSWORD, L'x');
    Click(IDC_SERVICE);
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_TRUE(window_->model().directoryChanged());
    const Message& box = boxes_.shown[0];
    EXPECT_EQ(box.icon, MessageIcon::kError);
    EXPECT_EQ(EncodeUtf8(box.caption), "Erro");
    EXPECT_EQ(EncodeUtf8(box.text), c.text);
    // The same refusal, asked of the manager directly.
    EXPECT_FALSE(StartServiceW(service_.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), c.code);

    testkit::PumpDialog(dialog_, kStatusPeriodMs + kQueryAllowanceMs,
                        [&] { return Showing(kStopped); });
    ExpectShowing(kStopped);
    EXPECT_EQ(testkit::ServiceStatus(service_.get()).dwCurrentState,
              static_cast<DWORD>(SERVICE_STOPPED));
  }
}

}  // namespace
}  // namespace trova
