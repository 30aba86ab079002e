/*
 * Builds a product folder tree below a base folder, writes the deployment and settings files into
 * it and reads the service log back. The path functions start from ProductFolder, so folders,
 * files and log path agree. ProductBase makes the folders on construction; its log queries read
 * the file anew on each call, so they follow a log that is still growing.
 */
#include "tests/support/product_base.h"

#include <algorithm>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/text.h"
#include "service/log/service_log.h"
#include "tests/support/log_lines.h"

namespace trova::testkit {

std::string ProductFolder(const std::string& base) {
  const std::string sep = kProgramSeparator;
  return base + sep + "Orvane Networks" + sep + "HSM Orvane";
}

void MakeProductFolders(const std::string& base, bool withData) {
  std::filesystem::create_directories(ProductFolder(base) + (withData ? "/data" : ""));
}

std::string LogPathBelow(const std::string& base) {
  const std::string sep = kProgramSeparator;
  return ProductFolder(base) + sep + "data" + sep + "trovasync.log";
}

void WriteDeploymentFile(const std::string& base, unsigned mode, const std::string& supportEmail,
                         const std::string& supportMessenger, const std::string& extraLines) {
  // The CA file it names: a stand-in that passes the programs' checks of the
  // file itself (root's, below the scratch folder) but holds no
  // certificate. A test that needs a real one writes it there.
  const std::string ca = base + "/ca.pem";
  if (!FileExists(ca)) WriteBytes(ca, "sem certificado\n", 0644);
  // extraLines comes after the fixed keys, so it can add keys or open another section, and it must
  // bring its own line ends. mode applies to this file, not to the CA file.
  WriteBytes(ProductFolder(base) + "/deployment.ini",
             "[deployment]\r\n"
             "passwordkey=00112233445566778899AABBCCDDEEFF\r\n"
             "integrationpassword=Abcd1234\r\n"
             "initialpasswordchar=#\r\n"
             "initialpasswordswap=3,7\r\n"
             "supportemail=" +
                 supportEmail + "\r\nsupportmessenger=" + supportMessenger +
                 "\r\ndirectorycafile=" + base + "/ca.pem\r\nhsmcafile=" + base + "/ca.pem\r\n" +
                 extraLines,
             mode);
}

Deployment InMemoryTestDeployment() {
  Deployment d;
  // Gives the bytes 1, 14, 27 and so on, cut to eight bits: an index of 20 would give 261 - 256 =
  // 5.
  for (size_t i = 0; i < d.passwordKey.size(); ++i) {
    d.passwordKey[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  d.integrationPassword = "Integr01";
  d.initialPassword = InitialPasswordRule{'#', 3, 9};
  d.supportEmail = "suporte@example.com";
  return d;
}

ProductBase::ProductBase() {
  MakeProductFolders(path(), true);
}

std::string ProductBase::SettingsPath() const {
  return ProductFolder(path()) + "/trovasync.ini";
}

void ProductBase::WriteSettings(const std::string& text) const {
  WriteBytes(SettingsPath(), text);
}

void ProductBase::UseForServiceLog() const {
  ServiceLog::SetBaseFolder(WidenText(path()));
}

// Unlike Log(), this includes a last line that has no CR LF yet; a file that yields no bytes gives
// an empty string.
std::string ProductBase::LogText() const {
  return ReadBytes(LogPath()).value_or("");
}

std::vector<std::string> ProductBase::Log() const {
  return LogMessages(LogPath());
}

std::vector<std::string> ProductBase::Messages(const std::string& label) const {
  return MessagesAt(Log(), label);
}

// Needs the whole line with its label, as in "Info|message"; a part of the message does not match.
bool ProductBase::Logged(const std::string& line) const {
  const auto lines = Log();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace trova::testkit
