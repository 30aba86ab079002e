// Reading terminal input for the Escape key. Platform-free: the POSIX host
// feeds it the bytes of its terminal; a Windows console delivers key events
// instead and needs no scan.
#include "service/host/platform.h"

namespace trova::host {

EscapeScan ScanForLoneEscape(std::string_view input) {
  constexpr char kEsc = 0x1B;
  EscapeScan found = EscapeScan::kNone;
  size_t i = 0;
  while (i < input.size()) {
    if (input[i] != kEsc) {
      ++i;
      continue;
    }
    if (i + 1 == input.size()) return found == EscapeScan::kLone ? found : EscapeScan::kPending;
    const char next = input[i + 1];
    if (next == kEsc) {  // the first of two Escapes stands alone
      found = EscapeScan::kLone;
      ++i;
    } else if (next == '[') {  // CSI: parameters, then one final byte 0x40-0x7E
      i += 2;
      while (i < input.size() && !(input[i] >= 0x40 && input[i] <= 0x7E)) ++i;
      ++i;
    } else if (next == 'O') {  // SS3: one more byte (F1-F4, keypad)
      i += 3;
    } else {  // Alt+key
      i += 2;
    }
  }
  return found;
}

}  // namespace trova::host
