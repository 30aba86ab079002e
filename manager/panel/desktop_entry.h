// The manager's launcher on the desktop of the user who started it: a
// freedesktop desktop entry named "Gerenciador da Integração HSM Brivet e
// AD.desktop" in that user's desktop folder (XDG user directories), owned
// by that user, pointing at the manager's own program. Rewritten at every
// opening so it always names the program that ran last; never removed.
//
// The manager runs as root (through pkexec), so the file is written into a
// folder that another user controls: the folder must be that user's own
// directory (not reached through a symbolic link), the file is made under a
// temporary name with O_EXCL and renamed over the old one, so a link planted
// under the entry's name is replaced, never followed.
//
// Qt-free; thread-safe (touches only the file system).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace trova {

inline constexpr char kDesktopEntryFileName[] = "Gerenciador da Integração HSM Brivet e AD.desktop";
inline constexpr char kDesktopEntryDescription[] = "Gerenciador da Integração HSM/Brivet e AD";

// Whose desktop gets the launcher: when running as root, the user who ran
// pkexec (PKEXEC_UID) or sudo (SUDO_UID); else the user the program runs
// as. A malformed number gives none.
struct DesktopOwner {
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<DesktopOwner> DesktopOwnerOfSession();

// The desktop folder of a user: XDG_DESKTOP_DIR of
// <home>/.config/user-dirs.dirs ("$HOME/..." or an absolute path), else
// <home>/Desktop.
std::string DesktopFolderOf(const std::string& home);

// The entry's text for `executable` (its Exec= in double quotes, with '"',
// '`', '$' and '\\' escaped, so a path with blanks or quotes starts the
// right program).
std::string DesktopEntryText(const std::string& executable);

// Writes the entry into the owner's desktop folder; false (and nothing
// written) on any failure, including a folder that does not exist or that
// the owner does not own. The caller ignores the result: a missing launcher
// must not stop the manager.
bool WriteDesktopShortcut(const DesktopOwner& owner, const std::string& executable);

// The manager's own program file (/proc/self/exe), empty when unknown.
std::string OwnExecutablePath();

}  // namespace trova
