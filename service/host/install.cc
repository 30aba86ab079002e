/*
 * Puts together the Portuguese texts that installing and uninstalling the service show. The
 * contact read from the deployment file goes to the description builder and the failure printer,
 * and both drop the support sentence when it is empty.
 */
#include "service/host/install.h"

#include <string>

#include "common/deployment.h"

namespace trova {
namespace {

constexpr const char* kInstallFailure[] = {
    "Nao foi possivel instalar o servico. Codigo 1-",
    "Nao foi possivel instalar o servico. Codigo 2-",
    "Nao foi possivel instalar o servico. Codigo 3-",
};
constexpr const char* kRemoveFailure[] = {
    "Nao foi possivel desinstalar o servico. Codigo 1-",
    "Nao foi possivel desinstalar o servico. Codigo 2-",
    "Nao foi possivel desinstalar o servico. Codigo 3-",
};

}  // namespace

std::string ServiceDescriptionText(const std::string& contact) {
  const std::string description = kServiceDescription;
  // The cut falls before the blank, so the text keeps its own full stop; rewording that sentence
  // in kServiceDescription means changing this search text too.
  if (contact.empty()) return description.substr(0, description.find(" Em caso de"));
  return description + contact + ".";
}

std::string LoadSupportContact() {
  Deployment deployment;
  DeploymentError error;
  if (!LoadDeploymentFile(GetDeploymentFilePath(), &deployment, &error)) {
    PrintInstallLine(error.ForConsole());
    return {};
  }
  return deployment.SupportContact();
}

void PrintServiceActionFailure(ServiceAction action, int step, uint32_t code,
                               const std::string& contact) {
  const auto& messages = action == ServiceAction::kInstall ? kInstallFailure : kRemoveFailure;
  // Steps count from 1, the table from 0: step 2 with code 5 takes entry 1 and ends in "Codigo
  // 2-5.".
  PrintInstallLine(messages[step - 1] + std::to_string(code) + ".");
  if (!contact.empty()) {
    PrintInstallLine("Em caso de atendimento de Suporte envie um e-mail para " + contact + ".");
  }
}

}  // namespace trova
