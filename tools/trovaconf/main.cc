// trovaconf: writes trovasync.ini from the command line, the way the manager's
// Apply buttons do (passwords protected under the deployment's key). For
// headless installations, scripts and tests.
//
//   trovaconf set SECTION KEY VALUE
//   trovaconf set-password SECTION --password-env VAR    (activedirectory or hsm)
//   trovaconf get SECTION KEY
//   trovaconf make-deployment --directory-ca FILE --hsm-ca FILE
//       [--support-email ADDRESS] [--support-messenger ID]   (make_deployment.h)
//
// Secrets come only from the environment, never from the command line. The
// base folder is TROVA_BASE_DIR (default /opt). Exit code 0 on success.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/deployment.h"
#include "common/ini_file.h"
#include "common/settings.h"
#include "common/settings_schema.h"
#include "tools/common/console.h"
#include "tools/trovaconf/make_deployment.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "uso: trovaconf set SEÇÃO CHAVE VALOR\n"
               "     trovaconf set-password SEÇÃO --password-env VARIÁVEL\n"
               "     trovaconf get SEÇÃO CHAVE\n"
               "     trovaconf make-deployment --directory-ca ARQUIVO --hsm-ca ARQUIVO "
               "[--support-email ENDERECO] [--support-messenger ID]\n");
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "trovaconf: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trova;
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "make-deployment") {
    // Paths and contacts as UTF-8, whatever the platform's command line.
    ToolCommandLine line(argc, argv);
    return RunMakeDeployment(line.argc() - 2, line.argv() + 2);
  }
  const std::string path = GetSettingsFilePath();
  if (command == "set" && argc == 5) {
    Status written = WriteIniValue(path, argv[2], argv[3], argv[4]);
    if (!written.ok()) return Fail("não foi possível gravar em " + path + ": " + written.Reason());
    return 0;
  }
  if (command == "get" && argc == 4) {
    std::string value;
    // A missing file is only "not set"; any other failure is said.
    if (Status read = ReadIniValue(path, argv[2], argv[3], &value);
        !read.ok() && read.errorNumber() != ENOENT) {
      return Fail("não foi possível ler " + path + ": " + read.Reason());
    }
    std::printf("%s\n", value.c_str());
    return 0;
  }
  if (command == "set-password" && argc == 5 && std::strcmp(argv[3], "--password-env") == 0) {
    const std::string section = argv[2];
    if (section != kDirectorySection && section != kHsmSection) return Usage();
    const char* secret = std::getenv(argv[4]);
    if (secret == nullptr) return Fail(std::string("variável de ambiente ausente: ") + argv[4]);
    if (std::strlen(secret) > kMaxPlainPasswordLength) {
      return Fail("a senha deve ter no máximo 31 caracteres");
    }
    if (section == "hsm" && std::strlen(secret) > 16) {
      return Fail("a senha do HSM deve ter no máximo 16 caracteres");
    }
    Deployment deployment;
    DeploymentError error;
    if (!LoadDeploymentFile(GetDeploymentFilePath(), &deployment, &error)) {
      return Fail(error.ForConsole());
    }
    Status written = WriteIniValue(path, section, kDirectoryPasswordKey.key,
                                   ProtectPassword(secret, deployment.passwordKey));
    if (!written.ok()) return Fail("não foi possível gravar em " + path + ": " + written.Reason());
    return 0;
  }
  return Usage();
}
