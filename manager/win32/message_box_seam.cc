/*
 * Turns a Message into one blocking MessageBoxW call and the box's return value into a
 * MessageAnswer. Icon, buttons and modality are worked out afresh on each call, so the single
 * shared object holds no state.
 */
#include "manager/win32/message_box_seam.h"

#include <string>

namespace trova {
namespace {

UINT IconFlag(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kInformation:
      return MB_ICONINFORMATION;
    case MessageIcon::kQuestion:
      return MB_ICONQUESTION;
    case MessageIcon::kWarning:
      return MB_ICONWARNING;
    case MessageIcon::kError:
      return MB_ICONERROR;
  }
  return 0;
}

class MessageBoxWSeam : public Win32MessageBoxSeam {
 public:
  MessageAnswer Ask(HWND owner, const Message& message) override {
    std::u16string text = message.text;
    if (!message.detail.empty()) text += u"\n\n" + message.detail;
    const bool yesNo = message.buttons == MessageButtons::kYesNo;
    // With no owner to disable, MB_TASKMODAL blocks the thread's other top-level windows instead.
    const UINT flags = IconFlag(message.icon) | (yesNo ? MB_YESNO : MB_OK) |
                       (owner == nullptr ? MB_TASKMODAL : MB_APPLMODAL);
    const int answer =
        MessageBoxW(owner, reinterpret_cast<const wchar_t*>(text.c_str()),
                    reinterpret_cast<const wchar_t*>(message.caption.c_str()), flags);
    if (!yesNo) return MessageAnswer::kOk;
    // A box that could not be shown returns 0, which is not IDYES and so counts as no.
    return answer == IDYES ? MessageAnswer::kYes : MessageAnswer::kNo;
  }
};

}  // namespace

Win32MessageBoxSeam& DefaultWin32MessageBoxSeam() {
  static MessageBoxWSeam seam;
  return seam;
}

}  // namespace trova
