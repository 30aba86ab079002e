#include <cstdio>

#include "service/host/install.h"

namespace trova {

void InstallService() {
  std::printf("A instalação do serviço ainda não está disponível nesta versão.\n");
  std::fflush(stdout);
}

void UninstallService() {
  std::printf("A desinstalação do serviço ainda não está disponível nesta versão.\n");
  std::fflush(stdout);
}

}  // namespace trova
