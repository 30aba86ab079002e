// The manager's Win32 dialog, made from the program's own resources (the
// test program links them) and never shown: the template's controls (id,
// class, text, style, position in dialog units, tab order), the title with
// the version from the version resource, the stored settings in the fields,
// the show-password switches, "Fechar" and the dialog keys, the service
// button for each state of a fake service manager (the real service control
// manager is tested with the service manager itself), the colours, an
// operation on a thread of its own, and the program's arguments.

#include "manager/win32/manager_window.h"

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/credential.h"
#include "common/deployment.h"
#include "common/ini_file.h"
#include "common/text.h"
#include "manager/win32/panel_resources.h"
#include "tests/manager/view_doubles.h"
#include "tests/manager/win32/dialog_driver.h"
#include "tests/manager/windows_base.h"
#include "tests/support/files.h"
#include "tests/support/product_base.h"
#include "tests/support/windows_process.h"

namespace trova {
namespace {

using testkit::ProductBase;
using testkit::Text;

constexpr char kCaption[] = "Gerenciador da Integração HSM/Brivet e Active Directory (AD)";

std::string ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return EncodeUtf8(std::u16string(name, name + wcslen(name)));
}

class ManagerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    ASSERT_TRUE(testkit::WritePrivateDeployment(base_));
    Deployment deployment;
    DeploymentError error;
    ASSERT_TRUE(LoadDeploymentFile(GetDeploymentFilePath(), &deployment, &error))
        << error.ForConsole();
    SetCurrentDeployment(deployment);
  }
  void TearDown() override { window_.reset(); }

  void Store(const std::string& section, const std::string& key, const std::string& value) {
    ASSERT_TRUE(WriteIniValue(base_.SettingsPath(), section, key, value).ok()) << key;
  }
  void Open() {
    window_ = std::make_unique<ManagerWindow>(services_, ManagerWindow::OwnVersion(), boxes_,
                                              [this] { ++logOpened_; });
    ASSERT_NE(window_->Create(), nullptr) << window_->error();
    dialog_ = window_->hwnd();
  }
  HWND Item(int id) const { return GetDlgItem(dialog_, id); }
  // Runs the dialog's messages as a modal loop would, for `ms`, or until
  // `done` holds.
  void Pump(int ms, const std::function<bool()>& done = nullptr) {
    testkit::PumpDialog(dialog_, ms, done);
  }
  // A key as the dialog manager sees it, on a control it gave the focus
  // to (as the Tab key would).
  void Key(HWND target, UINT key) {
    SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(target), TRUE);
    MSG msg{target, WM_KEYDOWN, key, 0, 0, {}};
    if (!IsDialogMessageW(dialog_, &msg)) DispatchMessageW(&msg);
    msg.message = WM_KEYUP;
    if (!IsDialogMessageW(dialog_, &msg)) DispatchMessageW(&msg);
  }
  void Type(int id, wchar_t c) { SendMessageW(Item(id), WM_CHAR, c, 0); }
  void Click(int id) { SendMessageW(Item(id), BM_CLICK, 0, 0); }

  ProductBase base_;
  testkit::ScopedEnv useBase_{"TROVA_BASE_DIR", base_.path()};
  testkit::FakeServiceManager services_;
  testkit::ScriptedBoxes boxes_;
  int logOpened_ = 0;
  std::unique_ptr<ManagerWindow> window_;
  HWND dialog_ = nullptr;
};

struct TemplateControl {
  int id;
  const char* kind;  // window class
  const char* text;
  DWORD style;  // bits that must be set (WS_TABSTOP only where listed)
  RECT du;      // x, y, width, height in dialog units
};

constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
constexpr DWORD kList = CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kTwoLines = BS_PUSHBUTTON | BS_CENTER | BS_MULTILINE | WS_TABSTOP;

// The template in its order (tab order, then labels and frames).
const TemplateControl kTemplate[] = {
    {IDC_AD_HOST, "Edit", "", kEdit, {21, 36, 100, 15}},
    {IDC_AD_USER, "Edit", "", kEdit, {136, 36, 100, 15}},
    {IDC_AD_PASSWORD, "Edit", "", kEdit | ES_PASSWORD, {251, 36, 100, 15}},
    {IDC_SHOW_AD_PASSWORD,
     "Button",
     "Mostrar a Senha",
     BS_AUTOCHECKBOX | WS_TABSTOP,
     {251, 56, 70, 10}},
    {IDC_APPLY_AD, "Button", "Aplicar\nActive Directory", kTwoLines, {365, 28, 72, 27}},
    {IDC_HSM_HOST, "Edit", "", kEdit, {21, 114, 100, 15}},
    {IDC_HSM_USER, "Edit", "", kEdit, {136, 114, 100, 15}},
    {IDC_HSM_PASSWORD, "Edit", "", kEdit | ES_PASSWORD, {251, 114, 100, 15}},
    {IDC_SHOW_HSM_PASSWORD,
     "Button",
     "Mostrar a Senha",
     BS_AUTOCHECKBOX | WS_TABSTOP,
     {251, 134, 70, 10}},
    {IDC_APPLY_HSM, "Button", "Aplicar\nHSM/Brivet", kTwoLines, {365, 107, 72, 27}},
    {IDC_GROUP_LIST, "ComboBox", "", kList, {21, 189, 416, 65}},
    {IDC_POLICY_LIST, "ComboBox", "", kList, {21, 223, 230, 63}},
    {IDC_APPLY_GROUP, "Button", "Aplicar\nGrupo AD", kTwoLines, {365, 212, 72, 27}},
    // The service button already shows the fake's state (stopped).
    {IDC_SERVICE, "Button", "Iniciar o Serviço", BS_PUSHBUTTON | WS_TABSTOP, {21, 260, 100, 15}},
    {IDC_OPEN_LOG, "Button", "Abrir o LOG", BS_PUSHBUTTON | WS_TABSTOP, {326, 260, 50, 15}},
    {IDC_CLOSE, "Button", "Fechar", BS_PUSHBUTTON | WS_TABSTOP, {386, 260, 50, 15}},
    {IDC_STORED_GROUP, "Edit", "", ES_AUTOHSCROLL | WS_BORDER, {245, 7, 100, 15}},
    {IDC_STATIC, "Static", "Servidor AD:", SS_LEFT, {21, 24, 43, 8}},
    {IDC_STATIC, "Static", "Usuário:", SS_LEFT, {136, 24, 28, 8}},
    {IDC_STATIC, "Static", "Senha:", SS_LEFT, {251, 24, 24, 8}},
    {IDC_STATIC,
     "Button",
     "Controlador de Domínio do Active Directory (AD)",
     BS_GROUPBOX,
     {9, 6, 442, 70}},
    {IDC_STATIC, "Static", "HSM/Brivet:", SS_LEFT, {21, 102, 43, 8}},
    {IDC_STATIC, "Static", "Usuário:", SS_LEFT, {136, 102, 28, 8}},
    {IDC_STATIC, "Static", "Senha:", SS_LEFT, {251, 102, 24, 8}},
    {IDC_STATIC, "Button", "Orvane HSM/Brivet", BS_GROUPBOX, {9, 84, 442, 70}},
    {IDC_STATIC,
     "Static",
     "Quando os usuários que não fizerem parte do Grupo no AD:",
     SS_LEFT,
     {21, 210, 197, 8}},
    {IDC_STATIC, "Static", "Grupo no AD:", SS_LEFT, {21, 178, 45, 8}},
    {IDC_STATIC, "Button", "Grupo de Usuários no AD:", BS_GROUPBOX, {9, 162, 442, 87}},
    {IDC_SERVICE_STATUS, "Static", "Servico Parado.", SS_LEFT, {127, 263, 165, 8}},
};

struct TemplateItem {
  DWORD style;
  int id;
};

// A little-endian value at `at`, which then moves past it.
template <typename T>
T Take(const BYTE*& at) {
  T value;
  memcpy(&value, at, sizeof(T));
  at += sizeof(T);
  return value;
}

// The controls of an extended dialog template among the running program's
// resources, as the resource compiler wrote them.
std::vector<TemplateItem> TemplateItems(int resource) {
  std::vector<TemplateItem> items;
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(resource), MAKEINTRESOURCEW(5));
  if (found == nullptr) return items;
  const auto* start = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
  const BYTE* at = start;
  const auto word = [&] { return Take<WORD>(at); };
  const auto dword = [&] { return Take<DWORD>(at); };
  // A name or number: 0 none, 0xFFFF and a number, else a string.
  const auto nameOrNumber = [&] {
    const WORD first = word();
    if (first == 0xFFFF) {
      word();
    } else {
      for (WORD c = first; c != 0; c = word()) {
      }
    }
  };
  word();  // version
  if (word() != 0xFFFF) return items;
  dword();  // help id
  dword();  // extended style
  const DWORD style = dword();
  const WORD count = word();
  for (int i = 0; i < 4; ++i) word();  // x, y, width, height
  nameOrNumber();                      // menu
  nameOrNumber();                      // class
  nameOrNumber();                      // title
  if (style & DS_SETFONT) {
    word();  // points
    word();  // weight
    word();  // italic, character set
    nameOrNumber();
  }
  for (WORD i = 0; i < count; ++i) {
    at = start + ((at - start + 3) & ~3);  // each item starts on a 4-byte boundary
    dword();                               // help id
    dword();                               // extended style
    TemplateItem item{};
    item.style = dword();
    for (int j = 0; j < 4; ++j) word();
    item.id = static_cast<int>(static_cast<LONG>(dword()));
    nameOrNumber();  // class
    nameOrNumber();  // text
    at += word();    // creation data
    items.push_back(item);
  }
  return items;
}

TEST_F(ManagerWindowTest, DialogFollowsTheTemplate) {
  Open();
  EXPECT_EQ(Text(dialog_), std::string(kCaption) + " v1.0  -  Serviço Parado");
  const LONG_PTR style = GetWindowLongPtrW(dialog_, GWL_STYLE);
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_EQ(style & (WS_SYSMENU | WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX), 0);
  EXPECT_NE(GetWindowLongPtrW(dialog_, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
  EXPECT_NE(SendMessageW(dialog_, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(dialog_, WM_GETICON, ICON_SMALL, 0), 0);
  // The font: "MS Shell Dlg" at 8 points, whose units the size is in.
  LOGFONTW font{};
  ASSERT_NE(GetObjectW(reinterpret_cast<HFONT>(SendMessageW(dialog_, WM_GETFONT, 0, 0)),
                       sizeof(font), &font),
            0);
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(-font.lfHeight, MulDiv(8, GetDeviceCaps(screen, LOGPIXELSY), 72));
  ReleaseDC(nullptr, screen);
  RECT size{0, 0, 461, 288};
  MapDialogRect(dialog_, &size);
  RECT client{};
  GetClientRect(dialog_, &client);
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);

  // Every child in the template's order, as the template gives it.
  const std::vector<TemplateItem> items = TemplateItems(IDD_TROVAPANEL);
  ASSERT_EQ(items.size(), std::size(kTemplate));
  auto templateItem = items.begin();
  HWND child = GetWindow(dialog_, GW_CHILD);
  for (const TemplateControl& expected : kTemplate) {
    ASSERT_NE(child, nullptr) << expected.text;
    SCOPED_TRACE(std::to_string(expected.id) + " " + expected.text);
    EXPECT_EQ(GetDlgCtrlID(child), expected.id);
    EXPECT_EQ(ClassOf(child), expected.kind);
    if (expected.kind != std::string("Edit")) {
      EXPECT_EQ(Text(child), expected.text);
    }
    // The template's style word exactly; the live control's too, but for
    // what the dialog manager moves: an edit's border becomes a sunken
    // client edge, a drop-down's scroll bar goes to its list (which drops
    // it while there is nothing to scroll).
    const DWORD visible = expected.id == IDC_STORED_GROUP ? 0 : WS_VISIBLE;
    EXPECT_EQ(templateItem->id, expected.id);
    EXPECT_EQ(templateItem->style, expected.style | WS_CHILD | visible);
    ++templateItem;
    DWORD actual = static_cast<DWORD>(GetWindowLongPtrW(child, GWL_STYLE));
    if (GetWindowLongPtrW(child, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) actual |= WS_BORDER;
    EXPECT_EQ(actual & expected.style & ~WS_VSCROLL, expected.style & ~WS_VSCROLL);
    EXPECT_EQ(actual & WS_TABSTOP, expected.style & WS_TABSTOP);
    if (expected.kind == std::string("Button")) {
      EXPECT_EQ(actual & BS_TYPEMASK, expected.style & BS_TYPEMASK);
    }
    EXPECT_EQ((actual & WS_VISIBLE) != 0, expected.id != IDC_STORED_GROUP);
    // Position and size, each mapped from dialog units as the dialog
    // manager maps them.
    RECT du = expected.du;
    MapDialogRect(dialog_, &du);
    RECT at{};
    GetWindowRect(child, &at);
    MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&at), 2);
    EXPECT_EQ(at.left, du.left);
    EXPECT_EQ(at.top, du.top);
    EXPECT_EQ(at.right - at.left, du.right);
    // A drop-down list's template height is its opened height; closed, it
    // is as high as its font needs.
    if (expected.kind != std::string("ComboBox")) {
      EXPECT_EQ(at.bottom - at.top, du.bottom);
    }
    child = GetWindow(child, GW_HWNDNEXT);
  }
  EXPECT_EQ(child, nullptr);

  // The tab order: the sixteen controls with a tab stop, closing the ring.
  HWND tab = Item(IDC_AD_HOST);
  std::vector<int> order;
  do {
    order.push_back(GetDlgCtrlID(tab));
    tab = GetNextDlgTabItem(dialog_, tab, FALSE);
  } while (tab != nullptr && tab != Item(IDC_AD_HOST) && order.size() < 40);
  EXPECT_EQ(order, (std::vector<int>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1014, 1008,
                                     1018, 1009, 1013, 1016, 1019, 1015}));
}

TEST_F(ManagerWindowTest, ColourRequestsGiveWhiteAndGreen) {
  Open();
  struct Case {
    UINT message;
    int control;
    COLORREF brush;
    bool transparent;
  } cases[] = {
      {WM_CTLCOLORDLG, 0, RGB(255, 255, 255), false},
      {WM_CTLCOLORSTATIC, IDC_SERVICE_STATUS, RGB(255, 255, 255), true},
      {WM_CTLCOLORSTATIC, IDC_SHOW_AD_PASSWORD, RGB(255, 255, 255), true},
      {WM_CTLCOLORBTN, IDC_CLOSE, RGB(121, 210, 113), true},
      {WM_CTLCOLOREDIT, IDC_AD_USER, RGB(255, 255, 255), false},
      {WM_CTLCOLORLISTBOX, IDC_GROUP_LIST, RGB(255, 255, 255), false},
  };
  HBRUSH first = nullptr;
  for (const Case& c : cases) {
    HDC dc = CreateCompatibleDC(nullptr);
    auto brush = reinterpret_cast<HBRUSH>(
        SendMessageW(dialog_, c.message, reinterpret_cast<WPARAM>(dc),
                     reinterpret_cast<LPARAM>(c.control == 0 ? dialog_ : Item(c.control))));
    LOGBRUSH seen{};
    ASSERT_NE(GetObjectW(brush, sizeof(seen), &seen), 0) << c.message;
    EXPECT_EQ(seen.lbColor, c.brush) << c.message << " " << c.control;
    EXPECT_EQ(GetBkMode(dc) == TRANSPARENT, c.transparent) << c.message << " " << c.control;
    DeleteDC(dc);
    // Made once: every white answer is the same brush.
    if (c.brush == RGB(255, 255, 255)) {
      if (first == nullptr) first = brush;
      EXPECT_EQ(brush, first);
    }
  }
}

TEST_F(ManagerWindowTest, StoredSettingsFillTheFields) {
  const PasswordKey& key = CurrentDeployment().passwordKey;
  Store("hsm", "host", "hsm.example.test");
  Store("hsm", "usr", "operador");
  Store("hsm", "pwd", ProtectPassword("Oper-Senha-1", key));
  Store("activedirectory", "usr", "alice");
  Store("activedirectory", "pwd", ProtectPassword("Alic3!Senha", key));
  Store("activedirectory", "host", "127.0.0.1");
  Open();
  const std::pair<int, const char*> fields[] = {
      {IDC_AD_HOST, "127.0.0.1"},       {IDC_AD_USER, "alice"},
      {IDC_AD_PASSWORD, "Alic3!Senha"}, {IDC_HSM_HOST, "hsm.example.test"},
      {IDC_HSM_USER, "operador"},       {IDC_HSM_PASSWORD, "Oper-Senha-1"},
  };
  for (const auto& [id, text] : fields) EXPECT_EQ(Text(Item(id)), text) << id;
  // The passwords stay masked; loading marked nothing, so "Fechar" closes
  // without asking.
  EXPECT_NE(SendMessageW(Item(IDC_AD_PASSWORD), EM_GETPASSWORDCHAR, 0, 0), 0);
  EXPECT_NE(SendMessageW(Item(IDC_HSM_PASSWORD), EM_GETPASSWORDCHAR, 0, 0), 0);
  EXPECT_FALSE(window_->model().directoryChanged() || window_->model().hsmChanged());
  // The policy list holds its three entries, none chosen yet.
  HWND policy = Item(IDC_POLICY_LIST);
  ASSERT_EQ(SendMessageW(policy, CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessageW(policy, CB_GETCURSEL, 0, 0), CB_ERR);
}

TEST_F(ManagerWindowTest, EmptySettingsGiveEmptyFieldsAndNoGroupList) {
  Open();
  for (int id :
       {IDC_AD_HOST, IDC_AD_USER, IDC_AD_PASSWORD, IDC_HSM_HOST, IDC_HSM_USER, IDC_HSM_PASSWORD}) {
    EXPECT_EQ(Text(Item(id)), "") << id;
  }
  // Past the group list's first tick: no AD server, so no listing and no
  // message.
  Pump(800);
  EXPECT_EQ(SendMessageW(Item(IDC_GROUP_LIST), CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(SendMessageW(Item(IDC_POLICY_LIST), CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_TRUE(boxes_.shown.empty());
}

TEST_F(ManagerWindowTest, ListsKeepTheModelsIndicesWhateverTheControlsOrder) {
  Open();
  // The model orders without regard to case; the control sorts on its own.
  window_->model().FillGroupList({u"CN=beta,DC=x", u"CN=Alfa,DC=x", u"CN=Ação,DC=x"}, u"cn=beta");
  HWND groups = Item(IDC_GROUP_LIST);
  ASSERT_EQ(SendMessageW(groups, CB_GETCOUNT, 0, 0), 3);
  const LRESULT at = SendMessageW(groups, CB_GETCURSEL, 0, 0);
  ASSERT_NE(at, CB_ERR);
  wchar_t shown[64] = {};
  SendMessageW(groups, CB_GETLBTEXT, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(shown));
  EXPECT_EQ(std::wstring(shown), L"CN=beta,DC=x");
  const int index = window_->CurrentIndex(PanelList::kGroups);
  ASSERT_GE(index, 0);
  EXPECT_EQ(window_->model().groups()[static_cast<size_t>(index)], u"CN=beta,DC=x");
  // Every model index reaches its own entry.
  for (int i = 0; i < 3; ++i) {
    window_->SelectIndex(PanelList::kGroups, i);
    EXPECT_EQ(window_->CurrentIndex(PanelList::kGroups), i);
  }
  window_->SelectIndex(PanelList::kGroups, -1);
  EXPECT_EQ(window_->CurrentIndex(PanelList::kGroups), -1);
}

TEST_F(ManagerWindowTest, ShowPasswordSwitchesTheMask) {
  Open();
  for (const auto& [check, field] : {std::pair{IDC_SHOW_AD_PASSWORD, IDC_AD_PASSWORD},
                                     std::pair{IDC_SHOW_HSM_PASSWORD, IDC_HSM_PASSWORD}}) {
    const LRESULT mask = SendMessageW(Item(field), EM_GETPASSWORDCHAR, 0, 0);
    ASSERT_NE(mask, 0) << field;
    Click(check);
    EXPECT_EQ(IsDlgButtonChecked(dialog_, check), BST_CHECKED);
    EXPECT_EQ(SendMessageW(Item(field), EM_GETPASSWORDCHAR, 0, 0), 0) << field;
    Click(check);
    EXPECT_EQ(SendMessageW(Item(field), EM_GETPASSWORDCHAR, 0, 0), mask) << field;
  }
}

TEST_F(ManagerWindowTest, FecharAsksOnlyAfterAChange) {
  struct Case {
    const char* name;
    int typedInto;  // 0: nothing typed
    bool choosePolicy;
    MessageAnswer answer;
    bool asked;
    bool closed;
  } cases[] = {
      {"untouched", 0, false, MessageAnswer::kNo, false, true},
      {"address only", IDC_AD_HOST, false, MessageAnswer::kNo, false, true},
      {"AD user, stay", IDC_AD_USER, false, MessageAnswer::kNo, true, false},
      {"HSM password, close", IDC_HSM_PASSWORD, false, MessageAnswer::kYes, true, true},
      {"policy chosen, stay", 0, true, MessageAnswer::kNo, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.shown.clear();
    boxes_.answers = {c.answer};
    Open();
    if (c.typedInto != 0) Type(c.typedInto, L'x');
    if (c.choosePolicy) Key(Item(IDC_POLICY_LIST), VK_DOWN);
    Click(IDC_CLOSE);
    ASSERT_EQ(boxes_.shown.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(EncodeUtf8(boxes_.shown[0].caption), "Atenção");
      EXPECT_EQ(boxes_.shown[0].icon, MessageIcon::kQuestion);
      EXPECT_EQ(boxes_.shown[0].buttons, MessageButtons::kYesNo);
    }
    EXPECT_EQ(window_->result().has_value(), c.closed);
    if (c.closed) {
      EXPECT_TRUE(*window_->result());
    }
    window_.reset();
  }
}

TEST_F(ManagerWindowTest, DialogKeysAndSystemCloseEndWithoutAsking) {
  struct Case {
    const char* name;
    std::function<void()> act;
    bool confirmed;
  } cases[] = {
      {"Enter on an edit", [this] { Key(Item(IDC_AD_USER), VK_RETURN); }, true},
      {"Escape", [this] { Key(Item(IDC_AD_USER), VK_ESCAPE); }, false},
      {"close request", [this] { SendMessageW(dialog_, WM_CLOSE, 0, 0); }, false},
      {"Alt+F4", [this] { SendMessageW(dialog_, WM_SYSCOMMAND, SC_CLOSE, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.shown.clear();
    Open();
    Type(IDC_AD_USER, L'x');  // a change: still no question
    c.act();
    Pump(100, [&] { return window_->result().has_value(); });
    ASSERT_TRUE(window_->result().has_value());
    EXPECT_EQ(*window_->result(), c.confirmed);
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_FALSE(IsWindowVisible(dialog_));
    window_.reset();
  }
  // Enter on a push button presses that button instead: "Fechar" asks.
  boxes_.shown.clear();
  Open();
  Type(IDC_AD_USER, L'x');
  Key(Item(IDC_CLOSE), VK_RETURN);
  Pump(100, [&] { return !boxes_.shown.empty(); });
  EXPECT_EQ(boxes_.shown.size(), 1u);
  EXPECT_FALSE(window_->result().has_value());
}

TEST_F(ManagerWindowTest, ServiceButtonShowsTheServiceState) {
  struct Case {
    const char* name;
    bool reachable;
    ServiceState state;
    const char* caption;
    bool enabled;
    const char* label;
    const char* titleSuffix;
  } cases[] = {
      {"stopped", true, ServiceState::kStopped, "Iniciar o Serviço", true, "Servico Parado.",
       "  -  Serviço Parado"},
      {"running", true, ServiceState::kRunning, "Parar o Serviço", true, "Servico em Execução.",
       "  -  Serviço em Execução"},
      {"pending", true, ServiceState::kUndefined, "Serviço Indefinido...", false,
       "Servico em estado indefinido. Aguarde...", "  -  Serviço em estado indefinido"},
      {"unknown", false, ServiceState::kStopped, "Parar o Serviço", true,
       "Status do Serviço: Indefinido.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.reachable = c.reachable;
    services_.state = c.state;
    Open();
    EXPECT_EQ(Text(Item(IDC_SERVICE)), c.caption);
    EXPECT_EQ(IsWindowEnabled(Item(IDC_SERVICE)) != FALSE, c.enabled);
    EXPECT_EQ(Text(Item(IDC_SERVICE_STATUS)), c.label);
    EXPECT_EQ(Text(dialog_), std::string(kCaption) + " v1.0" + c.titleSuffix);
    window_.reset();
  }

  // A click on a stopped service starts it and clears the change flags;
  // the status timer then shows the new state.
  services_.reachable = true;
  services_.state = ServiceState::kStopped;
  Open();
  Type(IDC_HSM_USER, L'x');
  ASSERT_TRUE(window_->model().hsmChanged());
  Click(IDC_SERVICE);
  EXPECT_EQ(services_.starts, 1);
  EXPECT_FALSE(window_->model().hsmChanged());
  EXPECT_EQ(Text(Item(IDC_SERVICE)), "Serviço Indefinido ...");
  services_.state = ServiceState::kRunning;
  Pump(3000, [&] { return Text(Item(IDC_SERVICE)) == "Parar o Serviço"; });
  EXPECT_EQ(Text(Item(IDC_SERVICE)), "Parar o Serviço");
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_SERVICE)));
}

TEST_F(ManagerWindowTest, OperationRunsAwayWhileTheWindowWaitsAndTicks) {
  Open();
  std::atomic<bool> release{false};
  std::atomic<DWORD> workThread{0};
  DWORD doneThread = 0;
  bool enabledInDone = false;
  window_->RunInBackground(
      [&] {
        workThread = GetCurrentThreadId();
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      },
      [&] {
        doneThread = GetCurrentThreadId();
        enabledInDone = IsWindowEnabled(dialog_) != FALSE;
      });
  EXPECT_FALSE(IsWindowEnabled(dialog_));
  // The status timer keeps ticking meanwhile (100 ms, then every 2 s).
  const int before = services_.queries;
  Pump(2500, [&] { return services_.queries >= before + 2; });
  EXPECT_GE(services_.queries, before + 2);
  EXPECT_EQ(doneThread, 0u);
  release = true;
  Pump(2000, [&] { return doneThread != 0; });
  EXPECT_EQ(doneThread, GetCurrentThreadId());
  EXPECT_NE(workThread.load(), GetCurrentThreadId());
  EXPECT_TRUE(enabledInDone);
}

TEST_F(ManagerWindowTest, OpenLogCallsTheLogOpener) {
  Open();
  Click(IDC_OPEN_LOG);
  EXPECT_EQ(logOpened_, 1);
}

TEST(TrovapanelProgram, ArgumentsAreAnsweredOrRefused) {
  struct Case {
    const char* arguments;
    int exitCode;
    const char* out;  // what the output starts with
  } cases[] = {
      {"--version", 0, "trovapanel 1.0"},
      {"--help", 0, "uso: trovapanel [--help | --version]\n"},
      {"--bogus", 2, "trovapanel: argumento não aceito: --bogus"},
      {"--version extra", 2, "trovapanel: argumento não aceito: --version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const testkit::WindowsRun run =
        testkit::RunWindowsProgram(L"\"" + testkit::WindowsPath(TROVAPANEL_PATH) + L"\" " +
                                       std::wstring(c.arguments, c.arguments + strlen(c.arguments)),
                                   true);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
  }
}

}  // namespace
}  // namespace trova
