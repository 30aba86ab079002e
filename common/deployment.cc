/*
 * Loads the values that differ per deployment from an INI file and holds one copy of them for the
 * process. LoadDeploymentFile checks the file's kind, readability, access and owner before it
 * parses anything, then runs a table of required keys and a table of optional ones over the same
 * section. The first problem stops it and fills a DeploymentError, which words itself for the log
 * or the console from the paired text tables. Loading does not publish the result:
 * SetCurrentDeployment does, and until then CurrentDeployment gives a default-constructed
 * Deployment.
 */
#include "common/deployment.h"

#include <charconv>
#include <utility>

#include "common/atomic_file.h"
#include "common/folder.h"
#include "common/ini_file.h"
#include "common/text.h"
#include "common/text_table.h"

namespace trova {
namespace {

constexpr char kSection[] = "deployment";

// Texts per problem; %F is the file, %K the key.
constexpr PairedText<DeploymentProblem> kProblemTexts[] = {
    {DeploymentProblem::kMissing, "Arquivo de implantacao nao encontrado: %F",
     "Arquivo de implantação não encontrado: %F"},
    {DeploymentProblem::kUnreadable, "Nao foi possivel ler o arquivo de implantacao: %F",
     "Não foi possível ler o arquivo de implantação: %F"},
    {DeploymentProblem::kTooOpen,
     "O arquivo de implantacao %F pode ser lido por outros usuarios. %H",
     "O arquivo de implantação %F pode ser lido por outros usuários. %H"},
    {DeploymentProblem::kSymlink,
     "O arquivo de implantacao %F eh um link simbolico. Use um arquivo comum",
     "O arquivo de implantação %F é um link simbólico. Use um arquivo comum."},
    {DeploymentProblem::kWrongOwner,
     "O arquivo de implantacao %F pertence a outro usuario. Ele deve pertencer ao usuario do "
     "servico",
     "O arquivo de implantação %F pertence a outro usuário. Ele deve pertencer ao usuário do "
     "serviço."},
    {DeploymentProblem::kKeyMissing, "Chave '%K' ausente no arquivo de implantacao %F",
     "Chave '%K' ausente no arquivo de implantação %F."},
    {DeploymentProblem::kKeyMalformed, "Valor invalido da chave '%K' no arquivo de implantacao %F",
     "Valor inválido da chave '%K' no arquivo de implantação %F."},
};

// How to make the file private (%H), by the platform's rules.
constexpr PairedText<PrivacyRules> kPrivateHints[] = {
    {PrivacyRules::kUnixModes, "Use permissao 0600", "Use a permissão 0600."},
    {PrivacyRules::kWindowsAccessList,
     "Somente SYSTEM, Administradores e a conta do servico devem poder le-lo",
     "Somente SYSTEM, Administradores e a conta do serviço devem poder lê-lo."},
};

// The hint is looked up for every problem, though only the kTooOpen texts contain %H. A platform
// without a row in kPrivateHints gets an empty hint.
std::string Expand(const char* pattern, bool console, const DeploymentError& e) {
  const PairedText<PrivacyRules>* hint = FindPairedText(kPrivateHints, PlatformPrivacyRules());
  return FillPattern(pattern, {{'F', e.file},
                               {'K', e.key},
                               {'H', hint == nullptr ? ""
                                     : console       ? hint->console
                                                     : hint->log}});
}

// A problem without a row falls back to the first one, so the caller can bind the reference
// without a check.
const PairedText<DeploymentProblem>& TextOf(DeploymentProblem p) {
  const PairedText<DeploymentProblem>* row = FindPairedText(kProblemTexts, p);
  return row != nullptr ? *row : kProblemTexts[0];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly 32 hexadecimal digits of either case, high half first: "0A" becomes 0 * 16 + 10 =
// 10. On a bad digit the bytes before it are already written, so the key counts only when this
// returns true.
bool ParseKey(const std::string& text, PasswordKey* key) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*key)[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// The space (0x20) is refused too, and so are bytes from 0x80 up, whether char is signed
// (negative, below 0x21) or not (above 0x7E). An empty text passes, which is why the callers also
// check the length.
bool IsPrintableAscii(const std::string& s) {
  for (char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Positions count from 1. Position 1 is out of range because ApplyInitialPasswordRule puts the
// fixed character there.
bool ParsePosition(std::string_view s, int* out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return false;
  // from_chars skips no blanks, hence the trimming above, and stops at the first non-digit;
  // comparing ptr with the end refuses "7x".
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size() && *out >= 2 && *out <= 15;
}

// "3, 7" gives positions 3 and 7. "3,7,9" fails because the second part is then "7,9", and "5,5"
// fails because the positions must differ.
bool ParseSwap(const std::string& text, InitialPasswordRule* rule) {
  size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  std::string_view all(text);
  return ParsePosition(all.substr(0, comma), &rule->firstPosition) &&
         ParsePosition(all.substr(comma + 1), &rule->secondPosition) &&
         rule->firstPosition != rule->secondPosition;
}

// *out is written only once the whole text has parsed and lies within both bounds, so a refused
// value leaves the default in place. Blanks around the number are refused, unlike in
// ParsePosition.
bool ParseBoundedInt(std::string_view s, int low, int high, int* out) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return false;
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// A local static is built on first use, so it does not depend on the initialization order of other
// globals.
Deployment& ProcessDeployment() {
  static Deployment deployment;
  return deployment;
}

}  // namespace

// Each contact stands in its own quotes, and an empty messenger leaves no empty pair behind.
std::string Deployment::SupportContact() const {
  std::string out = "'" + supportEmail + "'";
  if (!supportMessenger.empty()) out += " '" + supportMessenger + "'";
  return out;
}

// The log takes only the errno's number: its text may be translated and
// carry accents, which log lines never do.
std::string DeploymentError::ForLog() const {
  std::string text = Expand(TextOf(problem).log, false, *this);
  if (problem == DeploymentProblem::kUnreadable && errorNumber != 0) {
    text += " (errno " + std::to_string(errorNumber) + ")";
  }
  // Only optional keys carry a list of accepted values in cause; for a required key it is empty
  // and nothing is added. The log pattern has no final period, so one is put in here, while the
  // console pattern already ends with its own.
  if (problem == DeploymentProblem::kKeyMalformed && !cause.empty()) {
    text += ". Valores aceitos: " + cause;
  }
  return text;
}

std::string DeploymentError::ForConsole() const {
  std::string text = Expand(TextOf(problem).console, true, *this);
  if (problem == DeploymentProblem::kUnreadable && !cause.empty()) text += " (" + cause + ")";
  if (problem == DeploymentProblem::kKeyMalformed && !cause.empty()) {
    text += " Valores aceitos: " + cause + ".";
  }
  return text;
}

std::string GetDeploymentFilePath() {
  return PathBelowBaseFolder(kDeploymentRelativePath);
}

// On false, *error names the first problem found and *out is unchanged.
bool LoadDeploymentFile(const std::string& path, Deployment* out, DeploymentError* error) {
  *error = DeploymentError{path, "", DeploymentProblem::kMissing, 0, {}};
  // The error already says kMissing at this point. FileExists looks at the name itself, so a
  // dangling symbolic link counts as present and is reported as a link below.
  if (!FileExists(path)) return false;
  FileFacts facts;
  std::string content;
  Status read = FileFactsOf(path, &facts);
  if (read.ok() && facts.symlink) {
    error->problem = DeploymentProblem::kSymlink;
    return false;
  }
  // Runs only if the facts could be read, so one failure branch serves both calls, and past it the
  // facts are known to be filled in.
  if (read.ok()) read = ReadFileBytes(path, &content);
  if (!read.ok()) {
    error->problem = DeploymentProblem::kUnreadable;
    error->errorNumber = read.errorNumber();
    error->cause = read.Reason();
    return false;
  }
  // Access is judged before ownership: a file that fails both is reported as too open.
  if (facts.othersHaveAccess) {
    error->problem = DeploymentProblem::kTooOpen;
    return false;
  }
  if (!facts.ownedBySelf) {
    error->problem = DeploymentProblem::kWrongOwner;
    return false;
  }
  IniText ini(std::move(content));
  // The parsers fill this local copy, which reaches *out only after both tables have passed.
  Deployment d;
  struct Field {
    const char* key;
    bool (*parse)(const std::string&, Deployment*);
  };
  // The lambdas capture nothing, so they convert to plain function pointers and the table can be
  // constexpr. Keys are checked in this order, which decides the one reported when several are
  // wrong.
  static constexpr Field kFields[] = {
      {"passwordkey",
       [](const std::string& v, Deployment* x) { return ParseKey(v, &x->passwordKey); }},
      {"integrationpassword",
       [](const std::string& v, Deployment* x) {
         x->integrationPassword = v;
         return v.size() == 8 && IsPrintableAscii(v);
       }},
      {"initialpasswordchar",
       [](const std::string& v, Deployment* x) {
         // The first character is read only if there is one; the length check below then refuses
         // an empty value.
         x->initialPassword.fixedChar = v.empty() ? 0 : v[0];
         return v.size() == 1 && IsPrintableAscii(v);
       }},
      {"initialpasswordswap",
       [](const std::string& v, Deployment* x) { return ParseSwap(v, &x->initialPassword); }},
      {"supportemail",
       [](const std::string& v, Deployment* x) {
         x->supportEmail = v;
         return !v.empty();
       }},
      {"supportmessenger",
       [](const std::string& v, Deployment* x) {
         // The key must be present but may be empty, in which case SupportContact leaves the
         // messenger out.
         x->supportMessenger = v;
         return true;
       }},
      {"directorycafile",
       [](const std::string& v, Deployment* x) {
         x->directoryCaFile = v;
         return !v.empty();
       }},
      {"hsmcafile",
       [](const std::string& v, Deployment* x) {
         x->hsmCaFile = v;
         return !v.empty();
       }},
  };
  for (const Field& f : kFields) {
    std::optional<std::string> value = ini.Find(kSection, f.key);
    if (!value) {
      *error = DeploymentError{path, f.key, DeploymentProblem::kKeyMissing, 0, {}};
      return false;
    }
    if (!f.parse(*value, &d)) {
      *error = DeploymentError{path, f.key, DeploymentProblem::kKeyMalformed, 0, {}};
      return false;
    }
  }
  // Tuning: optional, the defaults of Deployment stand when absent. A value
  // out of its range is refused with the range named, never clamped.
  struct OptionalField {
    // A new range must be changed in two places, the accepted text and the parser's bounds, or the
    // refusal will name the wrong limits.
    const char* key;
    const char* accepted;  // for the refusal, without accents (log and console)
    bool (*parse)(const std::string&, Deployment*);
  };
  static constexpr OptionalField kOptionalFields[] = {
      {"directorytls", "starttls ou ldaps",
       [](const std::string& v, Deployment* x) {
         if (AsciiEqualsIgnoreCase(v, "starttls")) {
           x->directoryTls = DirectoryTls::kStartTls;
         } else if (AsciiEqualsIgnoreCase(v, "ldaps")) {
           x->directoryTls = DirectoryTls::kLdaps;
         } else {
           return false;
         }
         return true;
       }},
      {"directorytimeoutseconds", "inteiro de 1 a 3600",
       [](const std::string& v, Deployment* x) {
         return ParseBoundedInt(v, 1, 3600, &x->directoryTimeoutSeconds);
       }},
      {"directoryrangestep", "inteiro de 1 a 100000",
       [](const std::string& v, Deployment* x) {
         return ParseBoundedInt(v, 1, 100000, &x->directoryRangeStep);
       }},
      {"directorypagesize", "inteiro de 1 a 100000",
       [](const std::string& v, Deployment* x) {
         return ParseBoundedInt(v, 1, 100000, &x->directoryPageSize);
       }},
      {"directoryreadwindow", "inteiro de 1 a 1024",
       [](const std::string& v, Deployment* x) {
         return ParseBoundedInt(v, 1, 1024, &x->directoryReadWindow);
       }},
      {"removalthreshold", "inteiro de 0 a 1000000",
       [](const std::string& v, Deployment* x) {
         // Zero is a valid setting here and for removalpercent, while the directory numbers above
         // start at 1.
         return ParseBoundedInt(v, 0, 1000000, &x->removalThreshold);
       }},
      {"removalpercent", "inteiro de 0 a 100",
       [](const std::string& v, Deployment* x) {
         return ParseBoundedInt(v, 0, 100, &x->removalPercent);
       }},
  };
  for (const OptionalField& f : kOptionalFields) {
    std::optional<std::string> value = ini.Find(kSection, f.key);
    // An absent key is skipped, but one found with an empty value goes to its parser and is
    // refused.
    if (value && !f.parse(*value, &d)) {
      *error = DeploymentError{path, f.key, DeploymentProblem::kKeyMalformed, 0, f.accepted};
      return false;
    }
  }
  *out = std::move(d);
  return true;
}

const Deployment& CurrentDeployment() {
  return ProcessDeployment();
}

// Changes the object that references from CurrentDeployment already point to, without a lock, so
// no other thread may be reading it during the call.
void SetCurrentDeployment(const Deployment& deployment) {
  ProcessDeployment() = deployment;
}

// With fixed character '#' and positions 2 and 5, "A1234567" first becomes "#1234567" and then
// "#4231567". An empty id comes back empty.
std::string ApplyInitialPasswordRule(std::string id, const InitialPasswordRule& rule) {
  if (id.empty()) return id;
  id[0] = rule.fixedChar;
  auto a = static_cast<size_t>(rule.firstPosition - 1);
  auto b = static_cast<size_t>(rule.secondPosition - 1);
  // A position of 0 would wrap to a huge index and is ruled out here. If either position lies
  // beyond the id, nothing is swapped: "AB" with positions 2 and 5 only gets its first character
  // replaced.
  if (rule.firstPosition >= 1 && rule.secondPosition >= 1 && a < id.size() && b < id.size()) {
    std::swap(id[a], id[b]);
  }
  return id;
}

}  // namespace trova
