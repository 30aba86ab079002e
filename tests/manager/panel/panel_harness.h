// Driving the real manager dialog in tests: one QApplication on Qt's
// offscreen platform for the whole test program, a message-box seam that
// records every box and answers from a queue, and lookups of the dialog's
// widgets by object name. Test-only; GUI thread only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "manager/panel/manager_dialog.h"
#include "manager/panel/message_box_seam.h"
#include "tests/manager/view_doubles.h"

namespace trova::testkit {

inline QApplication& EnsureApplication() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "trovapanel-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

class ScriptedBoxes : public MessageBoxSeam, public ScriptedAnswers {
 public:
  MessageAnswer Ask(QWidget*, const Message& message) override { return Answer(message); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& m : shown) out.push_back(EncodeUtf8(m.text));
    return out;
  }
};

// The dialog with the title's version as the program gives it.
inline std::unique_ptr<ManagerDialog> MakeDialog(ServiceManager& services, MessageBoxSeam& boxes) {
  EnsureApplication();
  PanelOptions options;
  options.hasVersion = true;
  options.versionMajor = 1;
  options.versionMinor = 0;
  return std::make_unique<ManagerDialog>(services, options, boxes);
}

template <typename W>
W* Widget(QWidget& dialog, const char* name) {
  W* w = dialog.findChild<W*>(QString::fromLatin1(name));
  if (w == nullptr) ADD_FAILURE() << "no widget " << name;
  return w;
}

// Clicks a button whose work runs away from the GUI thread and waits, at
// most a minute, until the work has reported back to the dialog.
inline bool ClickAndWait(ManagerDialog& dialog, QPushButton* button) {
  QTest::mouseClick(button, Qt::LeftButton);
  return QTest::qWaitFor([&] { return !dialog.model().busy(); }, 60000);
}

inline std::string Utf8(const QString& text) {
  return text.toStdString();
}

}  // namespace trova::testkit
