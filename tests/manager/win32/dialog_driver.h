// Driving the manager's Win32 dialog from a test without a screen: a
// window's text, the dialog's messages run as its modal loop would, and a
// message-box seam that answers from a script. Test-only; for the thread
// that made the dialog.
#pragma once

#include <windows.h>

#include <chrono>
#include <cwchar>
#include <functional>
#include <string>

#include "common/text.h"
#include "manager/win32/message_box_seam.h"
#include "tests/manager/view_doubles.h"

namespace trova::testkit {

// The window's text (a caption, a control's text) in UTF-8.
inline std::string Text(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), length + 1)));
  return EncodeUtf8(std::u16string(text.begin(), text.end()));
}

// Runs the thread's messages, the dialog's through IsDialogMessage as a
// modal loop would, for `ms` or until `done` holds; whether `done` held.
inline bool PumpDialog(HWND dialog, int ms, const std::function<bool()>& done = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done && done()) return true;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (!IsDialogMessageW(dialog, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return done && done();
}

// The boxes answered from ScriptedAnswers, none shown.
class ScriptedBoxes : public Win32MessageBoxSeam, public ScriptedAnswers {
 public:
  MessageAnswer Ask(HWND, const Message& message) override { return Answer(message); }
};

}  // namespace trova::testkit
