// The desktop shortcut to the manager: written at every opening of the
// dialog, pointing at the running executable. Silent on every failure.
#pragma once

namespace trova {

void WriteDesktopShortcut();

}  // namespace trova
