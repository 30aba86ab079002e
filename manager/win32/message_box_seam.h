// The one place the Windows manager asks the administrator something: a
// message box (MessageBoxW) with the model's icon, caption, text and
// buttons. The dialog and the program's start go through it, so that tests
// of the real window can answer the boxes without a person in front of the
// screen (and without a screen).
//
// Calls come on the dialog's thread only; Ask blocks until the answer is
// known, pumping the owner's messages meanwhile (timers keep ticking).
#pragma once

#include <windows.h>

#include "manager/core/messages.h"

namespace trova {

class Win32MessageBoxSeam {
 public:
  virtual ~Win32MessageBoxSeam() = default;
  // `owner` may be null (no window yet).
  virtual MessageAnswer Ask(HWND owner, const Message& message) = 0;
};

// The seam that shows a real message box, modal to `owner`. A message's
// detail, which a message box has no place of its own for, follows the
// table's text after a blank line.
Win32MessageBoxSeam& DefaultWin32MessageBoxSeam();

}  // namespace trova
