#include "manager/panel/manager_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShowEvent>
#include <QStyle>
#include <cmath>

#include "common/folder.h"
#include "common/text.h"
#include "manager/panel/log_window.h"

namespace trova {
namespace {

// The template's size and font (8 points) in dialog units.
constexpr int kDialogWidthDu = 461;
constexpr int kDialogHeightDu = 288;
constexpr qreal kDialogPointSize = 8;

const QColor kWhite(255, 255, 255);
const QColor kButtonGreen(121, 210, 113);

// Dialog units of a font: a horizontal unit is a quarter of the average
// character width (averaged over the Latin alphabet, as the dialog manager
// of the template's platform measures it), a vertical one an eighth of the
// character height.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font) {
    const QFontMetricsF metrics(font);
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    charWidth_ = metrics.horizontalAdvance(alphabet) / alphabet.size();
    charHeight_ = std::ceil(metrics.height());
  }
  int X(int du) const { return static_cast<int>(std::lround(du * charWidth_ / 4)); }
  int Y(int du) const { return static_cast<int>(std::lround(du * charHeight_ / 8)); }
  QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }

 private:
  qreal charWidth_ = 0;
  qreal charHeight_ = 0;
};

template <typename W>
W* Place(W* widget, const DialogUnits& du, const char* name, int x, int y, int w, int h) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(du.Rect(x, y, w, h));
  return widget;
}

QString Q(const char16_t* text) {
  return QString::fromUtf16(text);
}

}  // namespace

ManagerDialog::ManagerDialog(ServiceManager& services, PanelOptions options, MessageBoxSeam& boxes,
                             QWidget* parent)
    : QDialog(parent), boxes_(boxes) {
  setObjectName(QStringLiteral("trovapanelDialog"));
  // A caption, no system menu (so no close box), no resizing. A normal
  // top-level window, not a dialog of a hidden leader: the task bar shows
  // it and it is not kept above other programs.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  QFont dialogFont = font();
  dialogFont.setPointSizeF(kDialogPointSize);
  setFont(dialogFont);
  BuildControls();
  ApplyColours();
  statusTimer_.setObjectName(QStringLiteral("statusTimer"));
  groupListTimer_.setObjectName(QStringLiteral("groupListTimer"));
  model_ = std::make_unique<PanelModel>(*this, services, options);
  Connect();
}

ManagerDialog::~ManagerDialog() {
  // The operation's report back to this dialog is dropped with it.
  if (operation_.joinable()) operation_.join();
  statusTimer_.stop();
  groupListTimer_.stop();
  if (waiting_) QApplication::restoreOverrideCursor();
}

std::string ManagerDialog::LogFilePath() {
  return PathBelowBaseFolder(kLogRelativePath);
}

void ManagerDialog::BuildControls() {
  const DialogUnits du(font());
  setFixedSize(du.X(kDialogWidthDu), du.Y(kDialogHeightDu));

  // Frames first, so that the controls drawn over them stay on top; they
  // and the labels take no focus, so the tab order is the controls' order.
  Place(new QGroupBox(Q(u"Controlador de Domínio do Active Directory (AD)"), this), du, "adFrame",
        9, 6, 442, 70);
  Place(new QGroupBox(Q(u"Orvane HSM/Brivet"), this), du, "hsmFrame", 9, 84, 442, 70);
  Place(new QGroupBox(Q(u"Grupo de Usuários no AD:"), this), du, "groupFrame", 9, 162, 442, 87);
  Place(new QLabel(Q(u"Servidor AD:"), this), du, "adServerLabel", 21, 24, 43, 8);
  Place(new QLabel(Q(u"Usuário:"), this), du, "adUserLabel", 136, 24, 28, 8);
  Place(new QLabel(Q(u"Senha:"), this), du, "adPasswordLabel", 251, 24, 24, 8);
  Place(new QLabel(Q(u"HSM/Brivet:"), this), du, "hsmServerLabel", 21, 102, 43, 8);
  Place(new QLabel(Q(u"Usuário:"), this), du, "hsmUserLabel", 136, 102, 28, 8);
  Place(new QLabel(Q(u"Senha:"), this), du, "hsmPasswordLabel", 251, 102, 24, 8);
  Place(new QLabel(Q(u"Grupo no AD:"), this), du, "groupLabel", 21, 178, 45, 8);
  Place(new QLabel(Q(u"Quando os usuários que não fizerem parte do Grupo no AD:"), this), du,
        "policyLabel", 21, 210, 197, 8);

  // Address fields: dotted IPv4 or a host name (the directory's also with a
  // port or a bracketed IPv6 address); the model refuses malformed ones.
  const auto addressField = [&](const char* name, int x, int y, const char* allowed,
                                int maxLength) {
    auto* field = Place(new QLineEdit(this), du, name, x, y, 100, 15);
    field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(allowed)), field));
    field->setMaxLength(maxLength);
    return field;
  };
  const auto edit = [&](const char* name, int x, int y, bool masked) {
    auto* field = Place(new QLineEdit(this), du, name, x, y, 100, 15);
    if (masked) field->setEchoMode(QLineEdit::Password);
    return field;
  };
  // No button is ever the dialog's default: Enter closes the dialog (see
  // keyPressEvent), so none may look as if Enter pressed it.
  const auto button = [&](const char16_t* text, const char* name, int x, int y, int w, int h) {
    auto* b = Place(new QPushButton(Q(text), this), du, name, x, y, w, h);
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
  };

  adServer_ = addressField("adServerField", 21, 36, "[A-Za-z0-9.:\\-\\[\\]]*", 261);
  adUser_ = edit("adUserField", 136, 36, false);
  adPassword_ = edit("adPasswordField", 251, 36, true);
  showAdPassword_ =
      Place(new QCheckBox(Q(u"Mostrar a Senha"), this), du, "showAdPasswordCheck", 251, 56, 70, 10);
  applyAd_ = button(u"Aplicar\nActive Directory", "applyAdButton", 365, 28, 72, 27);
  hsmServer_ = addressField("hsmServerField", 21, 114, "[A-Za-z0-9.\\-]*", 127);
  hsmUser_ = edit("hsmUserField", 136, 114, false);
  hsmPassword_ = edit("hsmPasswordField", 251, 114, true);
  showHsmPassword_ = Place(new QCheckBox(Q(u"Mostrar a Senha"), this), du, "showHsmPasswordCheck",
                           251, 134, 70, 10);
  applyHsm_ = button(u"Aplicar\nHSM/Brivet", "applyHsmButton", 365, 107, 72, 27);
  // Drop-down lists without typing; the template's height includes the
  // opened list, the closed box is as high as the font needs.
  groups_ = Place(new QComboBox(this), du, "groupList", 21, 189, 416, 12);
  policy_ = Place(new QComboBox(this), du, "policyList", 21, 223, 230, 12);
  // An opened list shows at most 15 rows and scrolls; the style sheet
  // makes Fusion honour that instead of growing the list to the screen.
  for (QComboBox* list : {groups_, policy_}) {
    list->resize(list->width(), list->sizeHint().height());
    list->setMaxVisibleItems(15);
    list->setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; }"));
  }
  applyGroup_ = button(u"Aplicar\nGrupo AD", "applyGroupButton", 365, 212, 72, 27);
  service_ = button(u"Parar o Serviço", "serviceButton", 21, 260, 100, 15);
  openLog_ = button(u"Abrir o LOG", "openLogButton", 326, 260, 50, 15);
  close_ = button(u"Fechar", "closeButton", 386, 260, 50, 15);
  storedGroup_ = edit("storedGroupField", 245, 7, false);
  storedGroup_->setVisible(false);
  storedGroup_->setFocusPolicy(Qt::NoFocus);
  status_ = Place(new QLabel(Q(u"Status do Serviço: Indefinido."), this), du, "serviceStatusLabel",
                  127, 263, 165, 8);

  QWidget* order[] = {adServer_,        adUser_,    adPassword_, showAdPassword_,
                      applyAd_,         hsmServer_, hsmUser_,    hsmPassword_,
                      showHsmPassword_, applyHsm_,  groups_,     policy_,
                      applyGroup_,      service_,   openLog_,    close_};
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
  for (QLabel* label : findChildren<QLabel*>()) label->setFocusPolicy(Qt::NoFocus);
}

void ManagerDialog::ApplyColours() {
  // White behind everything (dialog, labels, frames, check boxes, edits,
  // lists); the push buttons green.
  QPalette white = palette();
  for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
    white.setColor(role, kWhite);
  }
  setPalette(white);
  setAutoFillBackground(true);
  // The push buttons flat green, without the style's gradient; a disabled
  // one a paler green with a caption still easy to read, the one with the
  // keyboard focus a darker border.
  const QString buttons =
      QStringLiteral(
          "QPushButton { background: %1; color: black; border: 1px solid %2; border-radius: 2px; }"
          "QPushButton:hover { background: %3; }"
          "QPushButton:pressed { background: %2; }"
          "QPushButton:focus { border: 2px solid %4; }"
          "QPushButton:disabled { background: %5; color: #4a4a4a; border-color: %6; }")
          .arg(kButtonGreen.name(), kButtonGreen.darker(125).name(),
               kButtonGreen.lighter(110).name(), kButtonGreen.darker(200).name(),
               kButtonGreen.lighter(135).name(), kButtonGreen.darker(110).name());
  for (QPushButton* b : findChildren<QPushButton*>()) b->setStyleSheet(buttons);
  // The styles fill a frame's inside with a shade of their own; the
  // template's frames are a line on white with the caption on the line.
  for (QGroupBox* frame : findChildren<QGroupBox*>()) {
    frame->setStyleSheet(QStringLiteral(
        "QGroupBox { background: white; border: 1px solid #a0a0a0; border-radius: 3px;"
        " margin-top: 0.5em; }"
        "QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 2px; }"));
  }
}

void ManagerDialog::Connect() {
  for (auto [field, edit] :
       {std::pair{PanelField::kAdUser, adUser_}, std::pair{PanelField::kAdPassword, adPassword_},
        std::pair{PanelField::kHsmUser, hsmUser_},
        std::pair{PanelField::kHsmPassword, hsmPassword_}}) {
    connect(edit, &QLineEdit::textChanged, this, [this, f = field] { model_->OnFieldEdited(f); });
  }
  // Only a choice of the user is a selection change; the model's own
  // selections set no flag.
  connect(policy_, &QComboBox::activated, this, [this] { model_->OnPolicySelectionChanged(); });
  connect(showAdPassword_, &QCheckBox::clicked, this,
          [this] { model_->OnShowPasswordClicked(PanelCheck::kShowAdPassword); });
  connect(showHsmPassword_, &QCheckBox::clicked, this,
          [this] { model_->OnShowPasswordClicked(PanelCheck::kShowHsmPassword); });
  connect(applyAd_, &QPushButton::clicked, this, [this] { model_->ApplyDirectory(); });
  connect(applyHsm_, &QPushButton::clicked, this, [this] { model_->ApplyHsm(); });
  connect(applyGroup_, &QPushButton::clicked, this, [this] { model_->ApplyGroup(); });
  connect(service_, &QPushButton::clicked, this, [this] { model_->OnServiceButton(); });
  connect(openLog_, &QPushButton::clicked, this, [this] { OpenLog(); });
  connect(close_, &QPushButton::clicked, this, [this] { model_->OnCloseButton(); });
  connect(&statusTimer_, &QTimer::timeout, this, [this] { model_->OnTimer(PanelTimer::kStatus); });
  connect(&groupListTimer_, &QTimer::timeout, this,
          [this] { model_->OnTimer(PanelTimer::kGroupList); });
}

void ManagerDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!initialized_) {
    initialized_ = true;
    model_->Initialize();
  }
}

void ManagerDialog::closeEvent(QCloseEvent* event) {
  if (ended_) {
    event->accept();
    return;
  }
  // A request from the window system; the model decides how it ends, once
  // the operation under way has reported back.
  event->ignore();
  if (!operation_.joinable()) model_->OnSystemClose();
}

void ManagerDialog::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    switch (event->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        // Enter on a push button with the focus presses it, as Space does;
        // anywhere else it is the dialog's Enter. The buttons are not
        // auto-default (so none is drawn as the default): this does it.
        if (auto* pressed = qobject_cast<QPushButton*>(focusWidget());
            pressed != nullptr && pressed->isEnabled()) {
          pressed->click();
          return;
        }
        model_->OnEnterKey();
        return;
      case Qt::Key_Escape:
        model_->OnEscapeKey();
        return;
      default:
        break;
    }
  }
  QDialog::keyPressEvent(event);
}

void ManagerDialog::reject() {
  if (!ended_) model_->OnEscapeKey();
}

void ManagerDialog::accept() {
  if (!ended_) model_->OnEnterKey();
}

QLineEdit* ManagerDialog::Field(PanelField field) const {
  switch (field) {
    case PanelField::kAdHost:
      return adServer_;
    case PanelField::kAdUser:
      return adUser_;
    case PanelField::kAdPassword:
      return adPassword_;
    case PanelField::kHsmHost:
      return hsmServer_;
    case PanelField::kHsmUser:
      return hsmUser_;
    case PanelField::kHsmPassword:
      return hsmPassword_;
    case PanelField::kStoredGroup:
      return storedGroup_;
  }
  return storedGroup_;
}

QComboBox* ManagerDialog::List(PanelList list) const {
  return list == PanelList::kGroups ? groups_ : policy_;
}

QTimer& ManagerDialog::Timer(PanelTimer timer) {
  return timer == PanelTimer::kStatus ? statusTimer_ : groupListTimer_;
}

void ManagerDialog::SetFieldText(PanelField field, const std::u16string& text) {
  QLineEdit* edit = Field(field);
  const QString value = QString::fromStdU16String(text);
  // The validator guards typing only; a stored value is shown as it is.
  if (edit->text() != value) edit->setText(value);
}

std::u16string ManagerDialog::FieldText(PanelField field) const {
  return Field(field)->text().toStdU16String();
}

bool ManagerDialog::IsChecked(PanelCheck check) const {
  return (check == PanelCheck::kShowAdPassword ? showAdPassword_ : showHsmPassword_)->isChecked();
}

void ManagerDialog::FillList(PanelList list, const std::vector<std::u16string>& items) {
  QComboBox* box = List(list);
  QStringList entries;
  entries.reserve(static_cast<qsizetype>(items.size()));
  for (const auto& item : items) entries.push_back(QString::fromStdU16String(item));
  box->clear();
  box->addItems(entries);
  box->setCurrentIndex(-1);
}

void ManagerDialog::SelectIndex(PanelList list, int index) {
  List(list)->setCurrentIndex(index);
}

int ManagerDialog::CurrentIndex(PanelList list) const {
  return List(list)->currentIndex();
}

void ManagerDialog::SetTitle(const std::u16string& title) {
  setWindowTitle(QString::fromStdU16String(title));
}

void ManagerDialog::SetStatusLabel(const std::u16string& text) {
  status_->setText(QString::fromStdU16String(text));
}

void ManagerDialog::SetServiceButton(const std::u16string& caption, bool enabled) {
  service_->setText(QString::fromStdU16String(caption));
  service_->setEnabled(enabled);
}

MessageAnswer ManagerDialog::ShowMessage(const Message& message) {
  // The box is modal: the hourglass gives way to the arrow while it is up.
  const bool wasWaiting = waiting_;
  if (wasWaiting) SetWaitCursor(false);
  const MessageAnswer answer = boxes_.Ask(this, message);
  if (wasWaiting && !ended_) SetWaitCursor(true);
  return answer;
}

void ManagerDialog::SetWaitCursor(bool on) {
  if (on == waiting_) return;
  waiting_ = on;
  if (on) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void ManagerDialog::StartTimer(PanelTimer timer, int milliseconds) {
  if (!ended_) Timer(timer).start(milliseconds);
}

void ManagerDialog::StopTimer(PanelTimer timer) {
  Timer(timer).stop();
}

char16_t ManagerDialog::MaskCharacter(PanelField field) const {
  const QLineEdit* edit = Field(field);
  if (edit->echoMode() != QLineEdit::Password) return 0;
  return static_cast<char16_t>(
      edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit));
}

void ManagerDialog::SetMaskCharacter(PanelField field, char16_t mask) {
  QLineEdit* edit = Field(field);
  edit->setEchoMode(mask == 0 ? QLineEdit::Normal : QLineEdit::Password);
  edit->repaint();
}

void ManagerDialog::RunInBackground(std::function<void()> work, std::function<void()> done) {
  if (operation_.joinable()) operation_.join();  // the model asks for one at a time
  // Disabling the window takes the keyboard focus away; it goes back where
  // the administrator left it.
  QPointer<QWidget> focused = QApplication::focusWidget();
  setEnabled(false);
  SetWaitCursor(true);
  operation_ =
      std::thread([this, focused, work = std::move(work), done = std::move(done)]() mutable {
        work();
        QMetaObject::invokeMethod(
            this,
            [this, focused, done = std::move(done)] {
              if (operation_.joinable()) operation_.join();
              SetWaitCursor(false);
              setEnabled(true);
              if (focused != nullptr) focused->setFocus();
              if (!ended_) done();
            },
            Qt::QueuedConnection);
      });
}

void ManagerDialog::EndDialog(bool confirmed) {
  if (ended_) return;
  ended_ = true;
  statusTimer_.stop();
  groupListTimer_.stop();
  SetWaitCursor(false);
  if (logWindow_ != nullptr) logWindow_->close();
  done(confirmed ? QDialog::Accepted : QDialog::Rejected);
}

void ManagerDialog::OpenLog() {
  if (logWindow_ == nullptr) {
    logWindow_ = new LogWindow(LogFilePath(), this);
  } else {
    logWindow_->Reload();
  }
  logWindow_->show();
  logWindow_->raise();
  logWindow_->activateWindow();
}

}  // namespace trova
