#include "manager/panel/message_box_seam.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>

namespace trova {
namespace {

QMessageBox::Icon IconOf(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kInformation:
      return QMessageBox::Information;
    case MessageIcon::kQuestion:
      return QMessageBox::Question;
    case MessageIcon::kWarning:
      return QMessageBox::Warning;
    case MessageIcon::kError:
      return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

class QtMessageBoxSeam : public MessageBoxSeam {
 public:
  MessageAnswer Ask(QWidget* parent, const Message& message) override {
    QMessageBox box(IconOf(message.icon), QString::fromStdU16String(message.caption),
                    QString::fromStdU16String(message.text), QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    // The cause stays out of the text, which is the table's word for word;
    // the box offers it behind its details button.
    if (!message.detail.empty()) box.setDetailedText(QString::fromStdU16String(message.detail));
    if (message.buttons == MessageButtons::kYesNo) {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      // "Sim"/"Não" whatever the translation files installed on the machine.
      box.button(QMessageBox::Yes)->setText(QStringLiteral("&Sim"));
      box.button(QMessageBox::No)->setText(QStringLiteral("&Não"));
      return box.exec() == QMessageBox::Yes ? MessageAnswer::kYes : MessageAnswer::kNo;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return MessageAnswer::kOk;
  }
};

}  // namespace

MessageBoxSeam& DefaultMessageBoxSeam() {
  static QtMessageBoxSeam seam;
  return seam;
}

}  // namespace trova
