/*
 * Reads the options into a DeploymentRequest and creates the deployment file unless one is there
 * already. The existing file is looked for before the request is checked, so a repeated run
 * succeeds even without the CA options, while an unknown option is still refused. The path goes to
 * standard output and messages go to standard error, so a script can capture the path.
 */
#include "tools/trovaconf/make_deployment.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/atomic_file.h"
#include "common/deployment.h"
#include "common/deployment_maker.h"
#include "tools/common/console.h"

namespace trova {
namespace {

int Usage() {
  std::fprintf(stderr,
               "uso: trovaconf make-deployment --directory-ca ARQUIVO --hsm-ca ARQUIVO "
               "[--support-email ENDERECO] [--support-messenger ID]\n");
  return 2;
}

// For a value that is refused although the command line is well formed: the reason is printed
// without the usage text, with the same exit code 2.
int Refuse(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 2;
}

// Each option and the request's field it fills; the CA files are paths.
struct Option {
  // `field` is a pointer to member, so one assignment in the loop serves every row; `path` selects
  // the conversion by FilePathOfArgument.
  const char* name;
  std::string DeploymentRequest::*field;
  bool path;
};
constexpr Option kOptions[] = {
    {"--directory-ca", &DeploymentRequest::directoryCaFile, true},
    {"--hsm-ca", &DeploymentRequest::hsmCaFile, true},
    {"--support-email", &DeploymentRequest::supportEmail, false},
    {"--support-messenger", &DeploymentRequest::supportMessenger, false},
};

void PrintPath(const std::string& path) {
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
}

}  // namespace

int RunMakeDeployment(int argc, char** argv) {
  DeploymentRequest request;
  for (int i = 0; i < argc; ++i) {
    const Option* option = nullptr;
    for (const Option& each : kOptions) {
      if (std::strcmp(argv[i], each.name) == 0) option = &each;
    }
    if (option == nullptr) {
      // A request for help prints the usage without the error line, but still returns 2.
      if (std::strcmp(argv[i], "-h") != 0 && std::strcmp(argv[i], "--help") != 0) {
        std::fprintf(stderr, "opção desconhecida: %s\n", argv[i]);
      }
      return Usage();
    }
    if (i + 1 >= argc) return Usage();
    // Steps over the value so that the loop does not take it for an option. An option given twice
    // keeps its last value.
    const std::string value = argv[++i];
    request.*(option->field) = option->path ? FilePathOfArgument(value) : value;
  }

  const std::string path = GetDeploymentFilePath();
  // An existing file holds the key of the stored passwords: never touched.
  if (FileExists(path)) {
    PrintPath(path);
    return 0;
  }
  const RequestCheck check = CheckDeploymentRequest(request);
  switch (check.problem) {
    case RequestProblem::kNone:
      break;
    case RequestProblem::kLineBreak:
      return Refuse("valor inválido para " + check.key);
    case RequestProblem::kCaFileMissing:
      return Usage();
    case RequestProblem::kSupportEmailEmpty:
      return Refuse("o e-mail de suporte não pode ser vazio");
  }
  const MakeResult made = MakeDeploymentFile(path, request);
  // kExisted can still occur after the FileExists test above, when another run creates the file in
  // between; it counts as success.
  switch (made.outcome) {
    case MakeOutcome::kCreated:
    case MakeOutcome::kExisted:
      PrintPath(path);
      return 0;
    case MakeOutcome::kRandomFailed:
      std::fprintf(stderr, "falha ao obter números aleatórios do sistema\n");
      return 1;
    case MakeOutcome::kWriteFailed:
      std::fprintf(stderr, "não foi possível criar %s: %s\n", path.c_str(),
                   made.status.Reason().c_str());
      return 1;
  }
  // Reached only if the outcome is none of the values listed in the switch.
  return 1;
}

}  // namespace trova
