// Installation and removal of the service registration (switches i and d).
//
// They run before the log exists, print their outcome on standard output
// (UTF-8, one flushed line each) and never change the process's exit code.
// A failure prints the step's message with the step's system error code
// ("Nao foi possivel instalar o servico. Codigo 3-17.") and then the support
// line, which needs the support contact of the deployment file: when that
// file cannot be read its problem is printed first and the support line is
// left out.
//
// On Linux the registration is the systemd unit file trovasync.service in
// the unit folder (TROVA_UNIT_DIR, default /etc/systemd/system), installed but
// not enabled, so the service starts only on demand; its [Install] section
// (WantedBy=multi-user.target) lets an administrator ask for a start at boot
// with `systemctl enable`. After a change the
// manager that reads the folder reloads its units (`systemctl daemon-reload`,
// with --user for a folder ending in systemd/user) when systemd runs.
//
// Steps of InstallService: 1 the program's own path, 2 a file in the unit
// folder, 3 the unit file itself (17, EEXIST, when it is there already).
// Steps of UninstallService: 1 the unit folder (must be writable), 2 the unit
// file (2, ENOENT, when it is not there), 3 deleting it.
//
// Not thread-safe (reads the environment; runs alone at start-up).
#pragma once

#include <string>

namespace trova {

inline constexpr char kServiceName[] = "trovasync";
inline constexpr char kServiceDisplayName[] =
    "Integração do Active Directory com os HSMs da Orvane Networks";
// Followed by the support contact and a closing full stop.
inline constexpr char kServiceDescription[] =
    "Monitoramento de Grupo no Active Directory para criação automática de contas nos HSMs da "
    "Orvane Networks. Em caso de atendimento de Suporte envie um e-mail para ";

// The folder that receives the unit file, without a trailing separator.
std::string ServiceUnitFolder();

void InstallService();
void UninstallService();

}  // namespace trova
