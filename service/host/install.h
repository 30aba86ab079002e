// Installation and removal of the service registration (switches i and d).
//
// They run before the log exists, print their outcome on standard output
// (UTF-8, one flushed line each; wide text on a Windows console) and never
// change the process's exit code. A failure prints the step's message with the step's system error
// code
// ("Nao foi possivel instalar o servico. Codigo 3-17.") and then the support
// line, which needs the support contact of the deployment file: when that
// file cannot be read its problem is printed first and the support line is
// left out.
//
// On Windows the registration is the service control manager's entry
// "trovasync": own process, started on demand, normal error control, the
// local system account, and as its command the program's full path in
// double quotes with no switch, so the service starts in service mode.
// Steps of InstallService: 1 the program's own path (122,
// ERROR_INSUFFICIENT_BUFFER, when it is longer than 259 characters), 2
// opening the service control manager with all access (5,
// ERROR_ACCESS_DENIED, without administrator rights), 3 creating the service
// (1073, ERROR_SERVICE_EXISTS, when it is installed already; 1072,
// ERROR_SERVICE_MARKED_FOR_DELETE, while a removed one has not yet gone).
// Steps of UninstallService: 1 opening the service control manager (5
// without administrator rights), 2 opening the service for deletion (1060,
// ERROR_SERVICE_DOES_NOT_EXIST, when it is not installed), 3 deleting it
// (1072 when that was asked already). A running service is not stopped
// first: the manager drops the entry once it has stopped. The description
// is set after the creation and its result is not looked at.
//
// On Linux the registration is the systemd unit file trovasync.service in
// the unit folder (TROVA_UNIT_DIR, default /etc/systemd/system), installed but
// not enabled, so the service starts only on demand; its [Install] section
// (WantedBy=multi-user.target) lets an administrator ask for a start at boot
// with `systemctl enable`. After a change the
// manager that reads the folder reloads its units (`systemctl daemon-reload`,
// with --user for a folder ending in systemd/user) when systemd runs.
//
// There the steps of InstallService are: 1 the program's own path, 2 a file
// in the unit folder, 3 the unit file itself (17, EEXIST, when it is there
// already); of UninstallService: 1 the unit folder (must be writable), 2
// the unit file (2, ENOENT, when it is not there), 3 deleting it.
//
// Not thread-safe (reads the environment; runs alone at start-up).
#pragma once

#include <cstdint>
#include <string>

namespace trova {

inline constexpr char kServiceName[] = "trovasync";
inline constexpr char kServiceDisplayName[] =
    "Integração do Active Directory com os HSMs da Orvane Networks";
// Followed by the support contact and a closing full stop.
inline constexpr char kServiceDescription[] =
    "Monitoramento de Grupo no Active Directory para criação automática de contas nos HSMs da "
    "Orvane Networks. Em caso de atendimento de Suporte envie um e-mail para ";

void InstallService();
void UninstallService();

// Shared by the platform files (install.cc) ---------------------------------

enum class ServiceAction { kInstall, kRemove };

// The registration's description: kServiceDescription, the support contact
// and a closing full stop; without a contact the sentence that asks for it
// is left out. Pure.
std::string ServiceDescriptionText(const std::string& contact);

// The support contact of the deployment file; empty (after printing why)
// when the file cannot be used.
std::string LoadSupportContact();

// The failure of `step` (1 to 3) of `action`: the step's message with
// `code` (unsigned decimal) and ".", then the support line when there is a
// contact.
void PrintServiceActionFailure(ServiceAction action, int step, uint32_t code,
                               const std::string& contact);

// Platform side (install_<platform>.cc) --------------------------------------

// One line of UTF-8 text on standard output, ended and flushed (on Windows
// a console receives it as wide text).
void PrintInstallLine(const std::string& line);

}  // namespace trova
