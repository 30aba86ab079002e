/*
 * Gathers the reasons why the set-up on disk is not ready for a run and turns them into console
 * lines and an exit code. RunReadinessCheck prints what FindReadinessProblems returns; that loads
 * the deployment file, then checks the stored settings, then the CA files the deployment names.
 * The steps append their finished texts to one shared list. A failure in one step does not hide
 * the others, except that the CA files are looked at only once the deployment file has loaded.
 */
#include "service/host/readiness.h"

#include <cerrno>
#include <cstdio>

#include "common/atomic_file.h"
#include "common/deployment.h"
#include "common/settings.h"
#include "common/settings_schema.h"
#include "common/trusted_file.h"

namespace trova {
namespace {

// The missing keys of one section as "host, pwd"; empty when none is.
std::string MissingIn(const std::vector<SettingKey>& missing, std::string_view section) {
  std::string names;
  for (const SettingKey& k : missing) {
    if (k.section != section) continue;
    if (!names.empty()) names += ", ";
    names += k.key;
  }
  return names;
}

// Adds one problem when the settings cannot be loaded, otherwise one for each listed section that
// lacks keys.
void CheckSettings(std::vector<std::string>* problems) {
  const std::string path = GetSettingsFilePath();
  StoredSettings stored;
  if (const Status loaded = LoadStoredSettings(path, &stored); !loaded.ok()) {
    // An absent file is answered with the commands that configure it, any other failure with its
    // reason.
    if (loaded.errorNumber() == ENOENT) {
      problems->push_back("sem configuração: falta " + path +
                          " (configure com trovactl apply-ad, apply-group e apply-hsm)");
    } else {
      problems->push_back("não foi possível ler a configuração " + path + ": " + loaded.Reason());
    }
    return;
  }
  const std::vector<SettingKey> missing = stored.MissingForCycle();
  struct Section {
    std::string_view name;
    const char* what;
    const char* fix;
  };
  // Only sections with a row here are reported: a key that MissingForCycle names in another
  // section adds no problem.
  static constexpr Section kSections[] = {
      {kDirectorySection, "do Active Directory", "use trovactl apply-ad e apply-group"},
      {kHsmSection, "do HSM", "use trovactl apply-hsm"},
  };
  for (const Section& s : kSections) {
    const std::string names = MissingIn(missing, s.name);
    if (names.empty()) continue;
    problems->push_back(std::string("configuração ") + s.what + " incompleta em " + path +
                        " (falta " + names + "; " + s.fix + ")");
  }
}

void CheckCaFiles(const Deployment& deployment, const std::string& deploymentPath,
                  std::vector<std::string>* problems) {
  const std::pair<const char*, const std::string*> files[] = {
      {"directorycafile", &deployment.directoryCaFile},
      {"hsmcafile", &deployment.hsmCaFile},
  };
  // The trust check runs only when the read succeeded, so a file adds at most one line. The bytes
  // in pem are not examined.
  for (const auto& [key, file] : files) {
    std::string pem;
    TrustRefusal refusal;
    if (const Status read = ReadFileBytes(*file, &pem); !read.ok()) {
      problems->push_back("o arquivo de CA " + *file + " (" + key + " em " + deploymentPath +
                          ") não pode ser lido: " + read.Reason());
    } else if (!CheckTrustedFile(*file, &refusal).ok()) {
      problems->push_back("o arquivo de CA " + *file + " (" + key + " em " + deploymentPath +
                          ") não é confiável: " + refusal.ForConsole());
    }
  }
}

}  // namespace

std::vector<std::string> FindReadinessProblems() {
  std::vector<std::string> problems;
  const std::string deploymentPath = GetDeploymentFilePath();
  Deployment deployment;
  DeploymentError error;
  const bool deploymentOk = LoadDeploymentFile(deploymentPath, &deployment, &error);
  if (!deploymentOk) problems.push_back(error.ForConsole());
  CheckSettings(&problems);
  if (deploymentOk) CheckCaFiles(deployment, deploymentPath, &problems);
  return problems;
}

int RunReadinessCheck() {
  const std::vector<std::string> problems = FindReadinessProblems();
  for (const std::string& p : problems)
    std::fprintf(stderr, "trovasync: não iniciado: %s\n", p.c_str());
  return problems.empty() ? kCheckReady : kCheckNotReady;
}

}  // namespace trova
