/*
 * Reads the command line by one scan rule shared by three functions: begin at index 1 and end at
 * the first null argument or the first without a leading '-'. What follows that argument is
 * ignored, even if it looks like a switch.
 */
#include "service/host/switches.h"

#include <cstring>

namespace trova {

// `outputs` needs room for one bool per letter. With letters "idc" and the single argument "-di",
// it becomes true, true, false.
void ParseSwitches(int argc, const char* const* argv, const char* letters, bool* outputs) {
  for (size_t k = 0; letters[k] != '\0'; ++k) {
    outputs[k] = false;
    for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i];
      if (arg == nullptr || arg[0] != '-') break;
      if (std::strchr(arg, letters[k]) != nullptr) {
        outputs[k] = true;
        break;
      }
    }
  }
}

bool HasWordSwitch(int argc, const char* const* argv, const char* word) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || arg[0] != '-') return false;
    if (std::strcmp(arg, word) == 0) return true;
  }
  return false;
}

const char* FirstUnknownSwitch(int argc, const char* const* argv, const char* letters,
                               const char* const* words) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || arg[0] != '-') return nullptr;
    bool known = false;
    for (const char* const* w = words; *w != nullptr && !known; ++w)
      known = std::strcmp(arg, *w) == 0;
    // A lone "-" carries no letter, so it stays unknown and is returned.
    if (!known && arg[1] != '\0') {
      known = true;
      for (const char* c = arg + 1; *c != '\0' && known; ++c)
        known = std::strchr(letters, *c) != nullptr;
    }
    if (!known) return arg;
  }
  return nullptr;
}

}  // namespace trova
