// How the service program runs: under the service manager or in a console.
// Set once by the entry before any other thread starts; read-only afterwards.
#pragma once

namespace trova {

enum class RunMode { Service, Console };

void SetRunMode(RunMode mode);
RunMode CurrentRunMode();

}  // namespace trova
