// The product's files below a base folder (what TROVA_BASE_DIR names):
// "<base>/Orvane Networks/HSM Orvane" with the settings and deployment files
// and "data/" with the service log. ProductBase is a private base folder of
// that shape for one test. Test-only.
#pragma once

#include <string>
#include <vector>

#include "common/deployment.h"
#include "tests/support/files.h"

namespace trova::testkit {

// The separator the programs put between the parts of the paths they make
// below the base folder.
#ifdef _WIN32
inline constexpr char kProgramSeparator[] = "\\";
#else
inline constexpr char kProgramSeparator[] = "/";
#endif

// The folder that holds the settings and deployment files below `base`, as
// the programs name it.
std::string ProductFolder(const std::string& base);
// Creates <base>/Orvane Networks/HSM Orvane (and data/ when asked).
void MakeProductFolders(const std::string& base, bool withData);
// <base>/Orvane Networks/HSM Orvane/data/trovasync.log, as the programs name it.
std::string LogPathBelow(const std::string& base);

// The support contact of WriteDeploymentFile's defaults, as the log shows it.
inline constexpr char kTestSupportContact[] = "'suporte@example.com' 'orvane.suporte'";

// The deployment file of `base` with fixed test values (mode 0600 unless
// told otherwise). Both CA keys name <base>/ca.pem, which is made (without a
// certificate in it) when missing.
void WriteDeploymentFile(const std::string& base, unsigned mode = 0600,
                         const std::string& supportEmail = "suporte@example.com",
                         const std::string& supportMessenger = "orvane.suporte",
                         const std::string& extraLines = "");

// A deployment held only in memory, for in-process tests that never read a
// deployment file: a fixed password key, the integration password
// "Integr01", the initial-password rule ('#', positions 3 and 9) and
// suporte@example.com.
Deployment InMemoryTestDeployment();

// A fresh base folder with the product's folders (data/ included).
class ProductBase {
 public:
  ProductBase();
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  std::string LogPath() const { return LogPathBelow(path()); }
  std::string SettingsPath() const;

  // The deployment file with WriteDeploymentFile's values.
  void WriteDeployment() const { WriteDeploymentFile(path()); }
  void WriteSettings(const std::string& text) const;
  // Points the service log of this process at this base (in-process tests).
  void UseForServiceLog() const;

  // The log's bytes ("" when there is none).
  std::string LogText() const;
  // The log's complete lines as "Label|message".
  std::vector<std::string> Log() const;
  // The messages of one level ("Atencao", "Info", "Erro", "Console").
  std::vector<std::string> Messages(const std::string& label) const;
  bool Logged(const std::string& line) const;

 private:
  TempDir dir_;
};

}  // namespace trova::testkit
