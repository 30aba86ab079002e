// The service program's command-line switch rule.
#pragma once

namespace trova {

// For each letter in `letters`, outputs[k] tells whether it is present: the
// arguments from index 1 on are examined in order, scanning stops at the first
// argument that does not begin with '-', and an examined argument containing
// the letter anywhere sets the output. Letters are compared exactly (case
// matters). Pure; thread-safe.
void ParseSwitches(int argc, const char* const* argv, const char* letters, bool* outputs);

}  // namespace trova
