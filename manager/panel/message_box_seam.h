// The one place the manager's screen asks the administrator something: a
// message box with the model's icon, caption, text and buttons, and the
// message's detail, when it has one, as the box's detailed text. The dialog
// and the program's start-up go through it, so that tests of the real
// widgets can answer the boxes without a person in front of the screen.
//
// Calls come on the GUI thread only; Ask blocks until the answer is known.
#pragma once

#include "manager/core/messages.h"

class QWidget;

namespace trova {

class MessageBoxSeam {
 public:
  virtual ~MessageBoxSeam() = default;
  virtual MessageAnswer Ask(QWidget* parent, const Message& message) = 0;
};

// The seam that shows a real QMessageBox (application-modal, over `parent`).
MessageBoxSeam& DefaultMessageBoxSeam();

}  // namespace trova
