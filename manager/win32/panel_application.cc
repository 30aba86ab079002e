/*
 * Decides from the command line whether to answer in text or open the dialog, and turns each
 * ending into an exit code. Arguments are checked first, so help and usage errors need no
 * deployment file. After that the deployment is loaded and made current, then the service manager
 * is built and the window runs on top of it.
 */
#include "manager/win32/panel_application.h"

#include <windows.h>

#include <commctrl.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/deployment.h"
#include "common/program_version.h"
#include "common/text.h"
#include "manager/core/service_manager.h"
#include "manager/win32/manager_window.h"
#include "manager/win32/message_box_seam.h"

namespace trova {
namespace {

constexpr char kUsageLine[] = "uso: trovapanel [--help | --version]\n";
constexpr char kUsage[] =
    "uso: trovapanel [--help | --version]\n"
    "  (sem argumento)  abre o Gerenciador da Integração (pede direitos de administrador)\n"
    "  --help           esta ajuda\n"
    "  --version        a versão do programa\n"
    "Nenhum outro argumento é aceito.\n";
constexpr char16_t kProgramCaption[] = u"trovapanel";

// Writes UTF-8 `text` to the standard stream `which` when the program has
// one; false when it has none (or the write failed).
bool WriteToStandard(DWORD which, std::string_view text) {
  HANDLE stream = GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A partial write counts as failure too, so Tell then shows the whole text again in a box.
  return WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

void Tell(DWORD which, MessageIcon icon, std::string_view text) {
  if (WriteToStandard(which, text)) return;
  DefaultWin32MessageBoxSeam().Ask(
      nullptr, Message{icon, MessageButtons::kOk, kProgramCaption, DecodeUtf8(text), {}});
}

}  // namespace

int RunPanelApplication(int argc, wchar_t** argv, const ShellActions& shell) {
  if (argc == 2) {
    const std::wstring_view argument = argv[1];
    if (argument == L"--help") {
      Tell(STD_OUTPUT_HANDLE, MessageIcon::kInformation, kUsage);
      return 0;
    }
    if (argument == L"--version") {
      Tell(STD_OUTPUT_HANDLE, MessageIcon::kInformation, VersionLine("trovapanel"));
      return 0;
    }
  }
  // Also reached by --help or --version with anything after it, since argc is then 3 or more; the
  // message names just the first argument.
  if (argc > 1) {
    const std::u16string argument(reinterpret_cast<const char16_t*>(argv[1]));
    Tell(STD_ERROR_HANDLE, MessageIcon::kError,
         "trovapanel: argumento não aceito: " + EncodeUtf8(argument) +
             " (o Gerenciador não recebe argumentos)\n" + kUsageLine);
    return kPanelExitUsage;
  }

  // The controls of version 6 that the manifest asks for.
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  Deployment deployment;
  DeploymentError error;
  if (!LoadDeploymentFile(GetDeploymentFilePath(), &deployment, &error)) {
    DefaultWin32MessageBoxSeam().Ask(
        nullptr,
        Message{
            MessageIcon::kError, MessageButtons::kOk, u"Erro", DecodeUtf8(error.ForConsole()), {}});
    return kPanelExitDeployment;
  }
  SetCurrentDeployment(deployment);

  // A shortcut that cannot be written is no reason not to open.
  if (shell.writeDesktopShortcut) shell.writeDesktopShortcut();

  std::unique_ptr<ServiceManager> services = NewPlatformServiceManager();
  // Declared after services and so destroyed before it: the window only borrows the service
  // manager.
  ManagerWindow window(*services, ManagerWindow::OwnVersion(), DefaultWin32MessageBoxSeam(),
                       shell.openLog);
  // Confirming and cancelling both end in exit code 0; only -1 is a failure.
  if (window.RunModal() == -1) {
    // A DWORD takes at most eight hex digits plus the terminator, so 16 is enough; error 1813
    // reads as 715.
    char code[16];
    wsprintfA(code, "%lx", window.error());
    Tell(STD_ERROR_HANDLE, MessageIcon::kError,
         std::string("Não foi possível abrir o Gerenciador da Integração. Código [") + code +
             "].\n");
    return kPanelExitNoDialog;
  }
  return 0;
}

}  // namespace trova
