/*
 * Runs a dialog made from a resource template as the screen of a PanelModel: window messages go in
 * as model calls, and the model's answers come back as reads and writes of the controls.
 * DialogProc ties the window handle to the object at WM_INITDIALOG, and Handle sorts the messages
 * that follow. Long work runs on a thread of its own while the window is disabled; a posted
 * message brings its completion back to the window's thread. Once result_ records the end of the
 * dialog, clicks, close requests, new timers and a finished operation's callback are ignored.
 */
#include "manager/win32/manager_window.h"

#include <utility>

#include "common/windows_util.h"
#include "manager/win32/panel_resources.h"

namespace trova {
namespace {

// The message an operation's thread posts when its work is done.
constexpr UINT kOperationDone = WM_APP + 1;

// The longest address each field takes (the directory's with a port or a
// bracketed IPv6 address; the HSM's fits its login record).
constexpr int kDirectoryAddressLimit = 261;
constexpr int kHsmAddressLimit = 127;

constexpr COLORREF kWhite = RGB(255, 255, 255);
// The push buttons: flat green, a darker border (darker still around the
// one with the keyboard focus), lighter under the mouse, darker pressed; a
// disabled one paler, its caption dark grey so it stays easy to read.
constexpr COLORREF kGreen = RGB(121, 210, 113);
constexpr COLORREF kGreenHot = RGB(133, 231, 124);
constexpr COLORREF kGreenPressed = RGB(97, 168, 90);
constexpr COLORREF kGreenBorder = RGB(97, 168, 90);
constexpr COLORREF kGreenFocus = RGB(60, 105, 56);
constexpr COLORREF kGreenDisabled = RGB(180, 232, 175);
constexpr COLORREF kBorderDisabled = RGB(110, 191, 103);
constexpr COLORREF kCaption = RGB(0, 0, 0);
constexpr COLORREF kCaptionDisabled = RGB(74, 74, 74);

struct FieldControl {
  PanelField field;
  int id;
};
// Read both ways: FieldId goes from a field to its control, OnCommand from a control's id back to
// its field. A new field needs a row here, or FieldId falls through to the stored group's control.
constexpr FieldControl kFields[] = {
    {PanelField::kAdHost, IDC_AD_HOST},           {PanelField::kAdUser, IDC_AD_USER},
    {PanelField::kAdPassword, IDC_AD_PASSWORD},   {PanelField::kHsmHost, IDC_HSM_HOST},
    {PanelField::kHsmUser, IDC_HSM_USER},         {PanelField::kHsmPassword, IDC_HSM_PASSWORD},
    {PanelField::kStoredGroup, IDC_STORED_GROUP},
};

int FieldId(PanelField field) {
  for (const FieldControl& f : kFields) {
    if (f.field == field) return f.id;
  }
  return IDC_STORED_GROUP;
}

int ListId(PanelList list) {
  return list == PanelList::kGroups ? IDC_GROUP_LIST : IDC_POLICY_LIST;
}

int CheckId(PanelCheck check) {
  return check == PanelCheck::kShowAdPassword ? IDC_SHOW_AD_PASSWORD : IDC_SHOW_HSM_PASSWORD;
}

// What a click of each push button and check box does.
struct Click {
  int id;
  void (*act)(PanelModel& model, const std::function<void()>& openLog);
};
// The lambdas capture nothing, which is what lets them convert to the plain function pointer act.
// Anything an action needs beyond the model must come in as a parameter, as openLog does.
constexpr Click kClicks[] = {
    {IDC_SHOW_AD_PASSWORD,
     [](PanelModel& m, const auto&) { m.OnShowPasswordClicked(PanelCheck::kShowAdPassword); }},
    {IDC_SHOW_HSM_PASSWORD,
     [](PanelModel& m, const auto&) { m.OnShowPasswordClicked(PanelCheck::kShowHsmPassword); }},
    {IDC_APPLY_AD, [](PanelModel& m, const auto&) { m.ApplyDirectory(); }},
    {IDC_APPLY_HSM, [](PanelModel& m, const auto&) { m.ApplyHsm(); }},
    {IDC_APPLY_GROUP, [](PanelModel& m, const auto&) { m.ApplyGroup(); }},
    {IDC_SERVICE, [](PanelModel& m, const auto&) { m.OnServiceButton(); }},
    {IDC_OPEN_LOG,
     [](PanelModel&, const std::function<void()>& openLog) {
       if (openLog) openLog();
     }},
    {IDC_CLOSE, [](PanelModel& m, const auto&) { m.OnCloseButton(); }},
    // The dialog manager's Enter (focus not on a push button) and Escape.
    {IDOK, [](PanelModel& m, const auto&) { m.OnEnterKey(); }},
    {IDCANCEL, [](PanelModel& m, const auto&) { m.OnEscapeKey(); }},
};

// Works because wchar_t is a 16-bit UTF-16 unit on Windows, like char16_t. The pointer belongs to
// text, so it is good only while that string lives unchanged.
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::u16string WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return {};
  // One more for the zero that GetWindowTextW writes: for "srv01" the length is 5, the buffer 6,
  // and got is 5, which cuts the zero off again. The reported length may exceed the real one, so
  // the final size comes from got.
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  const int got = GetWindowTextW(window, reinterpret_cast<wchar_t*>(text.data()),
                                 static_cast<int>(text.size()));
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

bool IsPushButton(HWND window) {
  wchar_t className[16] = {};
  if (GetClassNameW(window, className, 16) == 0 || lstrcmpiW(className, WC_BUTTONW) != 0) {
    return false;
  }
  // Check boxes and group frames are of the Button class too, so the style has to decide. The
  // dialog manager moves the default style from button to button with the focus, hence two
  // accepted types.
  const LONG_PTR type = GetWindowLongPtrW(window, GWL_STYLE) & BS_TYPEMASK;
  return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

// Sets a dialog procedure's result for messages whose answer goes through
// DWLP_MSGRESULT.
INT_PTR Answer(HWND hwnd, LRESULT result) {
  // For such messages TRUE merely says that the message was handled; the caller reads the result
  // from this slot, so it must be stored first.
  SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
  return TRUE;
}

}  // namespace

ManagerWindow::ManagerWindow(ServiceManager& services, PanelOptions options,
                             Win32MessageBoxSeam& boxes, std::function<void()> openLog)
    : services_(services), options_(options), boxes_(boxes), openLog_(std::move(openLog)) {
  // The model gets this object as its view before any window exists. It is not started here but in
  // OnInitDialog, when the controls it fills are there.
  model_ = std::make_unique<PanelModel>(*this, services_, options_);
}

ManagerWindow::~ManagerWindow() {
  // The operation's report back to this window is dropped with it.
  if (operation_.joinable()) operation_.join();
  // Null when the window is already gone, since DialogProc clears it at WM_NCDESTROY. A modal
  // window is destroyed by DialogBoxParamW itself, so only a modeless one is destroyed here.
  if (hwnd_ != nullptr) {
    KillTimer(hwnd_, static_cast<UINT_PTR>(PanelTimer::kStatus));
    KillTimer(hwnd_, static_cast<UINT_PTR>(PanelTimer::kGroupList));
    if (!modal_) DestroyWindow(hwnd_);
  }
  if (waiting_) SetCursor(LoadCursorW(nullptr, IDC_ARROW));
}

INT_PTR ManagerWindow::RunModal(HWND owner) {
  // Set before the dialog is made: OnInitDialog runs inside the call below, and an EndDialog from
  // there already has to pick the right way to end.
  modal_ = true;
  const INT_PTR result =
      DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TROVAPANEL), owner,
                      &ManagerWindow::DialogProc, reinterpret_cast<LPARAM>(this));
  if (result == -1) error_ = GetLastError();
  return result;
}

HWND ManagerWindow::Create(HWND owner) {
  modal_ = false;
  // Returns as soon as the dialog is initialised. The caller's message loop drives it from then on
  // and must use IsDialogMessage for Tab, Enter and Escape to work.
  HWND made = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TROVAPANEL), owner,
                                 &ManagerWindow::DialogProc, reinterpret_cast<LPARAM>(this));
  if (made == nullptr) error_ = GetLastError();
  return made;
}

PanelOptions ManagerWindow::OwnVersion() {
  PanelOptions options;
  const std::wstring path = win::OwnProgramPath();
  if (path.empty()) return options;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0 || size > 2048) return options;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return options;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedLength = 0;
  // The root block of the version resource. fixed points into data, so the numbers are copied out
  // before data goes; a missing or short block leaves the options without a version.
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedLength) ||
      fixed == nullptr || fixedLength < sizeof(VS_FIXEDFILEINFO)) {
    return options;
  }
  options.hasVersion = true;
  // The major number is the high word and the minor the low word: 0x00020005 gives 2 and 5.
  options.versionMajor = HIWORD(fixed->dwProductVersionMS);
  options.versionMinor = LOWORD(fixed->dwProductVersionMS);
  return options;
}

INT_PTR CALLBACK ManagerWindow::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<ManagerWindow*>(lParam);
    // Stored before OnInitDialog, because the model's first writes to the controls send
    // notifications back through this procedure, which must find the object by then.
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    self->hwnd_ = hwnd;
    self->OnInitDialog();
    return TRUE;  // the focus goes to the first control
  }
  auto* self = reinterpret_cast<ManagerWindow*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  // Some messages, WM_SETFONT among them, arrive before WM_INITDIALOG has stored the object; they
  // get the default handling.
  if (self == nullptr) return FALSE;
  const INT_PTR handled = self->Handle(message, wParam, lParam);
  // The last message a window gets. The link is cut in both directions after Handle has run, so
  // neither the destructor nor StopTimer uses a dead handle.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    self->hwnd_ = nullptr;
  }
  return handled;
}

INT_PTR ManagerWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_TIMER:
      // The enum's values double as the timer ids given to SetTimer, so the cast back is valid for
      // these two ids alone.
      if (wParam == static_cast<WPARAM>(PanelTimer::kStatus) ||
          wParam == static_cast<WPARAM>(PanelTimer::kGroupList)) {
        model_->OnTimer(static_cast<PanelTimer>(wParam));
      }
      return TRUE;
    case WM_CLOSE:
      // A close request from the system (Alt+F4, the task bar, another
      // program). The model decides how it ends, once the operation under
      // way has reported back.
      if (!operation_.joinable() && !result_) model_->OnSystemClose();
      // Handled even when ignored: the default handling would turn the close into an IDCANCEL
      // command, and OnCommand would treat that as the Escape key.
      return TRUE;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORDLG:
      // The colour messages are an exception among dialog messages: the brush is returned directly
      // and not through Answer. The same goes for the icon of WM_QUERYDRAGICON.
      return reinterpret_cast<INT_PTR>(ColourFor(message, reinterpret_cast<HDC>(wParam)));
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->code == NM_CUSTOMDRAW && IsPushButton(header->hwndFrom)) {
        return Answer(hwnd_, DrawButton(*reinterpret_cast<const NMCUSTOMDRAW*>(lParam)));
      }
      return FALSE;
    }
    case WM_SETCURSOR:
      if (!waiting_) return FALSE;
      SetCursor(LoadCursorW(nullptr, IDC_WAIT));
      // TRUE ends the cursor handling here; otherwise the default would put the ordinary cursor
      // back at the next mouse move.
      return Answer(hwnd_, TRUE);
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(bigIcon_);
    case kOperationDone:
      OnOperationDone();
      return TRUE;
    case WM_DESTROY:
      KillTimer(hwnd_, static_cast<UINT_PTR>(PanelTimer::kStatus));
      KillTimer(hwnd_, static_cast<UINT_PTR>(PanelTimer::kGroupList));
      // The brushes handed out by ColourFor stay the window's own, and the icons were loaded
      // without LR_SHARED, so both kinds must be freed here. Setting them to null guards against a
      // second release and lets the brushes be made anew if asked for.
      for (HBRUSH* brush : {&whiteBrush_, &greenBrush_}) {
        if (*brush != nullptr) DeleteObject(*brush);
        *brush = nullptr;
      }
      for (HICON* icon : {&bigIcon_, &smallIcon_}) {
        if (*icon != nullptr) DestroyIcon(*icon);
        *icon = nullptr;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

void ManagerWindow::OnInitDialog() {
  HINSTANCE module = GetModuleHandleW(nullptr);
  bigIcon_ =
      static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(IDI_TROVAPANEL), IMAGE_ICON,
                                    GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  smallIcon_ = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(IDI_TROVAPANEL), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
  SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
  // The limit binds what the user types or pastes, not text set by SetFieldText, so a longer
  // stored address is still shown whole.
  SendDlgItemMessageW(hwnd_, IDC_AD_HOST, EM_LIMITTEXT, kDirectoryAddressLimit, 0);
  SendDlgItemMessageW(hwnd_, IDC_HSM_HOST, EM_LIMITTEXT, kHsmAddressLimit, 0);
  // Last, because the model calls straight back into the view: hwnd_ and the controls must be
  // ready.
  model_->Initialize();
}

void ManagerWindow::OnCommand(int id, int code) {
  if (code == EN_CHANGE) {
    // The model decides which fields mark their area (and ignores its own
    // fillings).
    for (const FieldControl& f : kFields) {
      if (f.id == id) model_->OnFieldEdited(f.field);
    }
    return;
  }
  if (code == CBN_SELCHANGE) {
    if (id == IDC_POLICY_LIST) model_->OnPolicySelectionChanged();
    return;
  }
  // The notification codes share one number space, so edits and list changes have returned above.
  // BN_CLICKED also covers Enter and Escape, which the dialog manager sends as IDOK and IDCANCEL.
  if (code != BN_CLICKED || result_) return;
  for (const Click& click : kClicks) {
    if (click.id == id) click.act(*model_, openLog_);
  }
}

HBRUSH ManagerWindow::ColourFor(UINT message, HDC dc) {
  if (whiteBrush_ == nullptr) whiteBrush_ = CreateSolidBrush(kWhite);
  if (greenBrush_ == nullptr) greenBrush_ = CreateSolidBrush(kGreen);
  switch (message) {
    case WM_CTLCOLORSTATIC:  // labels, check boxes, group frames
      SetBkMode(dc, TRANSPARENT);
      return whiteBrush_;
    case WM_CTLCOLORBTN:  // push buttons
      SetBkMode(dc, TRANSPARENT);
      return greenBrush_;
    default:  // the dialog itself, edits, lists
      SetBkColor(dc, kWhite);
      return whiteBrush_;
  }
}

LRESULT ManagerWindow::DrawButton(const NMCUSTOMDRAW& draw) {
  if (draw.dwDrawStage != CDDS_PREPAINT) return CDRF_DODEFAULT;
  const UINT state = draw.uItemState;
  const bool disabled = (state & CDIS_DISABLED) != 0;
  const bool pressed = (state & CDIS_SELECTED) != 0;
  const bool hot = (state & CDIS_HOT) != 0;
  const bool focused = (state & CDIS_FOCUS) != 0;
  // The order ranks the states: a disabled button stays pale whatever else is set, and a pressed
  // one, which is normally under the mouse as well, shows as pressed and not as hot.
  const COLORREF fill = disabled  ? kGreenDisabled
                        : pressed ? kGreenPressed
                        : hot     ? kGreenHot
                                  : kGreen;
  HDC dc = draw.hdc;
  RECT box = draw.rc;
  if (whiteBrush_ == nullptr) whiteBrush_ = CreateSolidBrush(kWhite);
  // The rounded rectangle leaves the corners uncovered; white there matches the dialog behind the
  // button.
  FillRect(dc, &box, whiteBrush_);

  // The control lends this DC, so the pen, brush, font and text settings chosen below must be
  // undone by RestoreDC before returning. The pen and brush are stock objects and need no
  // deletion.
  const int saved = SaveDC(dc);
  SelectObject(dc, GetStockObject(DC_PEN));
  SelectObject(dc, GetStockObject(DC_BRUSH));
  SetDCPenColor(dc, disabled ? kBorderDisabled : kGreenBorder);
  SetDCBrushColor(dc, fill);
  RoundRect(dc, box.left, box.top, box.right, box.bottom, 4, 4);
  if (focused && !disabled) {
    // The null brush keeps the fill intact while two outlines, the second one pixel further in,
    // make a ring two pixels wide. The first covers the normal border.
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    SetDCPenColor(dc, kGreenFocus);
    RoundRect(dc, box.left, box.top, box.right, box.bottom, 4, 4);
    RoundRect(dc, box.left + 1, box.top + 1, box.right - 1, box.bottom - 1, 4, 4);
  }

  // The caption centred, on as many lines as it has (the Apply buttons'
  // two), one pixel down and right while pressed.
  const std::u16string caption = WindowText(draw.hdr.hwndFrom);
  auto font = reinterpret_cast<HFONT>(SendMessageW(draw.hdr.hwndFrom, WM_GETFONT, 0, 0));
  if (font != nullptr) SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, disabled ? kCaptionDisabled : kCaption);
  RECT text = box;
  InflateRect(&text, -3, -2);
  RECT measured = text;
  const UINT format = DT_CENTER | DT_WORDBREAK | DT_NOPREFIX;
  // Only measures: DT_CALCRECT changes the rectangle and draws nothing. It takes the same format
  // as the real drawing, so the lines break at the same places.
  DrawTextW(dc, Wide(caption), -1, &measured, format | DT_CALCRECT);
  const int height = measured.bottom - measured.top;
  // With a button 30 high the inset area runs from 2 to 28, which is 26. A caption 16 high moves
  // the top by (26 - 16) / 2 = 5 to 7, leaving 7 pixels above and below it.
  text.top += ((text.bottom - text.top) - height) / 2;
  if (pressed) OffsetRect(&text, 1, 1);
  DrawTextW(dc, Wide(caption), -1, &text, format);
  RestoreDC(dc, saved);
  // Tells the control that the painting is done, so its own face, caption and focus mark are not
  // drawn over this one.
  return CDRF_SKIPDEFAULT;
}

void ManagerWindow::OnOperationDone() {
  // Posting the message is the thread's last act, so this wait is short. Joining also makes
  // operation_ not joinable, which lets WM_CLOSE through again and frees the slot for another
  // operation.
  if (operation_.joinable()) operation_.join();
  SetWaitCursor(false);
  // Comes before SetFocus, since a disabled window cannot take the focus.
  EnableWindow(hwnd_, TRUE);
  // Disabling the window took the keyboard focus away; it goes back where
  // the administrator left it.
  if (operationFocus_ != nullptr && IsChild(hwnd_, operationFocus_)) SetFocus(operationFocus_);
  operationFocus_ = nullptr;
  // Moved to a local and the member cleared before the call, because done may start the next
  // operation, and RunInBackground then stores a new callback in operationDone_.
  std::function<void()> done = std::move(operationDone_);
  operationDone_ = nullptr;
  if (!result_ && done) done();
}

void ManagerWindow::SetFieldText(PanelField field, const std::u16string& text) {
  HWND edit = Control(FieldId(field));
  // Unchanged text is not written again: setting it would move the caret to the start and send
  // another EN_CHANGE to OnCommand.
  if (WindowText(edit) != text) SetWindowTextW(edit, Wide(text));
}

std::u16string ManagerWindow::FieldText(PanelField field) const {
  return WindowText(Control(FieldId(field)));
}

bool ManagerWindow::IsChecked(PanelCheck check) const {
  return IsDlgButtonChecked(hwnd_, CheckId(check)) == BST_CHECKED;
}

void ManagerWindow::FillList(PanelList list, const std::vector<std::u16string>& items) {
  // The control sorts its entries itself; each keeps the model's index as
  // its item data, so the model's indices hold whatever order the control
  // chose.
  HWND box = Control(ListId(list));
  SendMessageW(box, WM_SETREDRAW, FALSE, 0);
  SendMessageW(box, CB_RESETCONTENT, 0, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    // Returns the position the entry got. In a sorted list, "Vendas" added first sits at 0 with
    // data 0; "Admin" then takes position 0 with data 1 and pushes "Vendas" to 1, its data moving
    // with it. A negative result means the entry was not added.
    const LRESULT at = SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(items[i])));
    if (at >= 0) SendMessageW(box, CB_SETITEMDATA, static_cast<WPARAM>(at), static_cast<LPARAM>(i));
  }
  SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  SendMessageW(box, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(box, nullptr, TRUE);
}

void ManagerWindow::SelectIndex(PanelList list, int index) {
  HWND box = Control(ListId(list));
  // Stays -1, which clears the selection, when index is negative or no entry carries it. In the
  // example of FillList, index 0 finds "Vendas" at position 1. CB_SETCURSEL sends no
  // CBN_SELCHANGE, so the model does not hear of its own choice.
  WPARAM at = static_cast<WPARAM>(-1);
  const LRESULT count = SendMessageW(box, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; index >= 0 && i < count; ++i) {
    if (SendMessageW(box, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) == index) {
      at = static_cast<WPARAM>(i);
      break;
    }
  }
  SendMessageW(box, CB_SETCURSEL, at, 0);
}

int ManagerWindow::CurrentIndex(PanelList list) const {
  HWND box = Control(ListId(list));
  const LRESULT at = SendMessageW(box, CB_GETCURSEL, 0, 0);
  if (at == CB_ERR) return -1;
  return static_cast<int>(SendMessageW(box, CB_GETITEMDATA, static_cast<WPARAM>(at), 0));
}

void ManagerWindow::SetTitle(const std::u16string& title) {
  SetWindowTextW(hwnd_, Wide(title));
}

void ManagerWindow::SetStatusLabel(const std::u16string& text) {
  SetDlgItemTextW(hwnd_, IDC_SERVICE_STATUS, Wide(text));
}

void ManagerWindow::SetServiceButton(const std::u16string& caption, bool enabled) {
  SetDlgItemTextW(hwnd_, IDC_SERVICE, Wide(caption));
  EnableWindow(Control(IDC_SERVICE), enabled ? TRUE : FALSE);
}

MessageAnswer ManagerWindow::ShowMessage(const Message& message) {
  // The box is modal: the hourglass gives way to the arrow while it is up.
  const bool wasWaiting = waiting_;
  if (wasWaiting) SetWaitCursor(false);
  const MessageAnswer answer = boxes_.Ask(hwnd_, message);
  // Ask runs a message loop of its own, in which the dialog may have ended; the hourglass then
  // stays off.
  if (wasWaiting && !result_) SetWaitCursor(true);
  return answer;
}

void ManagerWindow::SetWaitCursor(bool on) {
  if (on == waiting_) return;
  waiting_ = on;
  // Set at once, since WM_SETCURSOR comes only when the mouse moves; Handle keeps the hourglass in
  // place after that.
  SetCursor(LoadCursorW(nullptr, on ? IDC_WAIT : IDC_ARROW));
}

void ManagerWindow::StartTimer(PanelTimer timer, int milliseconds) {
  if (hwnd_ != nullptr && !result_) {
    // Starting a timer that is already running replaces it and begins its interval afresh.
    SetTimer(hwnd_, static_cast<UINT_PTR>(timer), static_cast<UINT>(milliseconds), nullptr);
  }
}

void ManagerWindow::StopTimer(PanelTimer timer) {
  if (hwnd_ != nullptr) KillTimer(hwnd_, static_cast<UINT_PTR>(timer));
}

char16_t ManagerWindow::MaskCharacter(PanelField field) const {
  return static_cast<char16_t>(
      SendDlgItemMessageW(hwnd_, FieldId(field), EM_GETPASSWORDCHAR, 0, 0));
}

void ManagerWindow::SetMaskCharacter(PanelField field, char16_t mask) {
  HWND edit = Control(FieldId(field));
  // Zero takes the mask off and shows the text as typed, and MaskCharacter then returns zero too.
  SendMessageW(edit, EM_SETPASSWORDCHAR, static_cast<WPARAM>(mask), 0);
  // Shown at once: invalidated, erased and repainted now.
  InvalidateRect(edit, nullptr, TRUE);
  UpdateWindow(edit);
}

void ManagerWindow::RunInBackground(std::function<void()> work, std::function<void()> done) {
  if (operation_.joinable()) operation_.join();  // the model asks for one at a time
  // Taken before the window is disabled, which would lose it; OnOperationDone puts it back.
  operationFocus_ = GetFocus();
  operationDone_ = std::move(done);
  // The window takes no input meanwhile; it still paints, and its timers
  // still tick.
  EnableWindow(hwnd_, FALSE);
  SetWaitCursor(true);
  // The thread gets a copy of the handle and never touches this object itself. An exception
  // leaving work would end the program, so work has to deal with its own failures.
  HWND target = hwnd_;
  operation_ = std::thread([target, work = std::move(work)] {
    work();
    PostMessageW(target, kOperationDone, 0, 0);
  });
}

void ManagerWindow::EndDialog(bool confirmed) {
  // The first call decides the result; a later one changes nothing.
  if (result_ || hwnd_ == nullptr) return;
  result_ = confirmed;
  KillTimer(hwnd_, static_cast<UINT_PTR>(PanelTimer::kStatus));
  KillTimer(hwnd_, static_cast<UINT_PTR>(PanelTimer::kGroupList));
  SetWaitCursor(false);
  // The system's EndDialog only marks the modal loop to end, and its value becomes RunModal's
  // result. A modeless window is hidden here and destroyed with the object.
  if (modal_) {
    ::EndDialog(hwnd_, confirmed ? IDOK : IDCANCEL);
  } else {
    ShowWindow(hwnd_, SW_HIDE);
  }
}

}  // namespace trova
