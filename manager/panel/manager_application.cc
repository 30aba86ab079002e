#include "manager/panel/manager_application.h"

#include <unistd.h>

#include <QApplication>
#include <QStyleFactory>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/deployment.h"
#include "common/text.h"
#include "manager/core/service_manager.h"
#include "manager/panel/desktop_entry.h"
#include "manager/panel/launch_guard.h"
#include "manager/panel/manager_dialog.h"
#include "manager/panel/message_box_seam.h"

namespace trova {
namespace {

constexpr int kExitDeclined = 1;
constexpr int kExitDeployment = 3;
constexpr char kPkexec[] = "/usr/bin/pkexec";

void Tell(MessageIcon icon, const std::u16string& caption, const std::u16string& text) {
  DefaultMessageBoxSeam().Ask(nullptr, Message{icon, MessageButtons::kOk, caption, text, {}});
}

// Runs the program again through pkexec, with no argument of its own;
// returns only when that failed.
void RestartThroughPkexec(const char* programName) {
  const std::string self = OwnExecutablePath();
  std::vector<char*> args;
  args.push_back(const_cast<char*>("pkexec"));
  // pkexec matches its action by the program's full path, which is what
  // keeps DISPLAY and XAUTHORITY for the restarted manager.
  args.push_back(const_cast<char*>(self.empty() ? programName : self.c_str()));
  args.push_back(nullptr);
  ::execv(kPkexec, args.data());
  const int error = errno;
  Tell(MessageIcon::kError, u"Erro",
       u"Não foi possível reiniciar o Gerenciador como administrador (" + WidenText(kPkexec) +
           u"): " + DecodeUtf8(std::strerror(error)));
}

}  // namespace

int ManagerApplication::Run(int argc, char** argv) {
  if (AnswerInformationalArgument(argc, argv)) return 0;
  if (RefuseArguments(argc, argv)) return kPanelExitUsage;
  if (::geteuid() == 0) DropCodeLoadingEnvironment();
  // Qt sees the program's name only.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  // The dialog's colours are given as a palette; Fusion draws with it on
  // every desktop.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  if (::geteuid() != 0) {
    const Message ask{MessageIcon::kWarning,
                      MessageButtons::kYesNo,
                      u"Atenção",
                      u"O Gerenciador da Integração precisa de direitos de administrador (root): "
                      u"ele grava as configurações do Serviço de Integração e inicia e para o "
                      u"serviço.\n\nDeseja reiniciar o Gerenciador como administrador?",
                      {}};
    if (DefaultMessageBoxSeam().Ask(nullptr, ask) == MessageAnswer::kYes) {
      RestartThroughPkexec(argv[0]);
    }
    return kExitDeclined;
  }

  Deployment deployment;
  DeploymentError error;
  if (!LoadDeploymentFile(GetDeploymentFilePath(), &deployment, &error)) {
    Tell(MessageIcon::kError, u"Erro", DecodeUtf8(error.ForConsole()));
    return kExitDeployment;
  }
  SetCurrentDeployment(deployment);

  // A launcher that cannot be written is no reason not to open.
  if (const auto owner = DesktopOwnerOfSession()) {
    WriteDesktopShortcut(*owner, OwnExecutablePath());
  }

  std::unique_ptr<ServiceManager> services = NewPlatformServiceManager();
  PanelOptions options;
  options.hasVersion = true;
  options.versionMajor = TROVA_VERSION_MAJOR;
  options.versionMinor = TROVA_VERSION_MINOR;
  ManagerDialog dialog(*services, options, DefaultMessageBoxSeam());
  // Shown as the program's main window (exec() would make it modal, which
  // window managers keep off the task bar); the program ends with it.
  QObject::connect(&dialog, &QDialog::finished, &application, &QApplication::quit);
  dialog.show();
  application.exec();
  return 0;
}

}  // namespace trova
