// The service program's command-line switch rule.
#pragma once

namespace trova {

// For each letter in `letters`, outputs[k] tells whether it is present: the
// arguments from index 1 on are examined in order, scanning stops at the first
// argument that does not begin with '-', and an examined argument containing
// the letter anywhere sets the output. Letters are compared exactly (case
// matters). Pure; thread-safe.
void ParseSwitches(int argc, const char* const* argv, const char* letters, bool* outputs);

// Whether `word` (a whole argument, such as "--plan") is among the arguments
// the letter rule examines: from index 1 on, up to the first argument that
// does not begin with '-'. Compared exactly. The entry asks it only after the
// letters i and d, and a word switch holds none of the letters i, d and c,
// so every argument list without the word means what it meant before.
bool HasWordSwitch(int argc, const char* const* argv, const char* word);

// The dry-run switch: one cycle's reads and the decisions it would take,
// printed; nothing changed (plan_mode.h).
inline constexpr char kPlanSwitch[] = "--plan";
// The dry run without its line per user: counts, guard and totals only.
inline constexpr char kPlanTotalsSwitch[] = "--plan-totals";
inline constexpr char kHelpSwitch[] = "--help";
inline constexpr char kVersionSwitch[] = "--version";

// The first examined argument (as for ParseSwitches) that is neither one of
// `words` (whole arguments, null-terminated list) nor a '-' followed by one
// or more of `letters`; null when every examined argument is one of them.
// The letter rule alone would take any argument with an `i` in it for
// "install" (`--version`, `-verbose`): the entry refuses such an argument
// before anything is installed, removed or run. Pure; thread-safe.
const char* FirstUnknownSwitch(int argc, const char* const* argv, const char* letters,
                               const char* const* words);

}  // namespace trova
