#include "tools/trovactl/trovactl.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/deployment.h"
#include "common/folder.h"
#include "common/ini_file.h"
#include "common/process_privacy.h"
#include "common/program_version.h"
#include "common/removal_allowance.h"
#include "common/settings.h"
#include "common/settings_schema.h"
#include "common/text.h"
#include "manager/core/failure_causes.h"
#include "manager/core/log_tail.h"
#include "manager/core/manager_operations.h"
#include "manager/core/service_manager.h"
#include "tools/common/console.h"
#include "tools/common/sibling_program.h"
#include "tools/trovactl/ca_copy.h"

namespace trova {
namespace {

constexpr char kUsageLine[] = "uso: trovactl COMANDO [OPÇÕES] | --help | --version\n";
constexpr char kUsage[] =
    "uso: trovactl COMANDO [OPÇÕES] | --help | --version\n"
    "\n"
    "Administra o serviço trovasync sem tela, com as mesmas verificações e mensagens\n"
    "do Gerenciador.\n"
    "\n"
    "Comandos:\n"
    "  status                                 estado do serviço\n"
    "  start | stop                           inicia ou para o serviço\n"
    "  show                                   configurações gravadas (senhas nunca são mostradas)\n"
    "  list-groups                            grupos do AD (conta gravada), um DN por linha\n"
    "  apply-ad --host H --user U             verifica no Controlador de Domínio e grava\n"
    "  apply-hsm --host H --user U            verifica no HSM/Brivet, prepara IntegracaoAD e "
    "grava\n"
    "  apply-group --group DN --policy P      grava o grupo e a política (block, no ou yes) e\n"
    "              [--no-check]               mostra o que o próximo ciclo faria; o grupo deve\n"
    "                                         existir no AD (conta gravada), e é gravado como o\n"
    "                                         AD o escreve; --no-check grava sem essa verificação\n"
    "  log [--follow]                         mostra o log do serviço (--follow: acompanha)\n"
    "  plan                                   mostra o que o próximo ciclo faria, usuário por\n"
    "                                         usuário, sem alterar nada (trovasync --plan; sai\n"
    "                                         com o código dele: 0 ninguém sai, 3 alguém seria\n"
    "                                         bloqueado ou removido, 4 a leitura falhou)\n"
    "  set-ca [--directory F] [--hsm F]       copia os certificados de AC (X.509, PEM ou DER) do\n"
    "                                         Controlador de Domínio e do HSM/Brivet para\n"
    "                                         /etc/trovasync e grava as cópias no arquivo de\n"
    "                                         implantação\n"
    "  allow-removals                         libera o próximo ciclo dos limites de remoções\n"
    "                                         (removalthreshold e removalpercent); esse ciclo a\n"
    "                                         consome, passe ou não dos limites, e ela expira em\n"
    "                                         24 horas\n"
    "\n"
    "Senha (apply-ad, apply-hsm): --password-env VAR lê a senha da variável de ambiente VAR;\n"
    "sem ela a senha é pedida no terminal, sem eco. Nunca na linha de comando.\n"
    "\n"
    "--help (também depois de um comando) mostra esta ajuda; --version mostra a versão.\n"
    "\n"
    "Códigos de saída: 0 sucesso; 1 recusado ou falhou; 2 uso incorreto;\n"
    "3 arquivo de implantação (deployment.ini) ausente ou inseguro.\n";

// The options each command takes, and which of them it needs.
struct CommandRow {
  const char* name;
  std::vector<const char*> options;  // each takes a value
  std::vector<const char*> required;
  std::vector<const char*> switches;  // options without a value
  bool needsDeployment;
};
const CommandRow kCommands[] = {
    {"status", {}, {}, {}, true},
    {"start", {}, {}, {}, true},
    {"stop", {}, {}, {}, true},
    {"show", {}, {}, {}, true},
    {"list-groups", {}, {}, {}, true},
    {"apply-ad", {"--host", "--user", "--password-env"}, {"--host", "--user"}, {}, true},
    {"apply-hsm", {"--host", "--user", "--password-env"}, {"--host", "--user"}, {}, true},
    {"apply-group", {"--group", "--policy"}, {"--group", "--policy"}, {"--no-check"}, true},
    {"log", {}, {}, {"--follow"}, false},
    {"plan", {}, {}, {}, false},
    {"allow-removals", {}, {}, {}, true},
    {"set-ca", {"--directory", "--hsm"}, {}, {}, true},
};

struct Invocation {
  const CommandRow* command = nullptr;
  std::map<std::string, std::string> options;
};

void Error(const std::string& text) {
  std::fprintf(stderr, "trovactl: %s\n", text.c_str());
}

// The administrator's one-time allowance as it stands now.
RemovalAllowance CurrentAllowance() {
  return InspectRemovalAllowance(GetRemovalAllowancePath(),
                                 static_cast<int64_t>(std::time(nullptr)));
}

bool Contains(const std::vector<const char*>& list, const std::string& item) {
  for (const char* entry : list) {
    if (item == entry) return true;
  }
  return false;
}

// Fills *inv; on a bad command line says why and returns false.
bool Parse(int argc, char** argv, Invocation* inv) {
  if (argc < 2) {
    Error("nenhum comando informado (veja trovactl --help)");
    return false;
  }
  for (const CommandRow& row : kCommands) {
    if (std::strcmp(argv[1], row.name) == 0) inv->command = &row;
  }
  if (inv->command == nullptr) {
    Error(std::string("comando desconhecido: ") + argv[1] + " (veja trovactl --help)");
    return false;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (Contains(inv->command->switches, option)) {
      inv->options[option] = "";
    } else if (Contains(inv->command->options, option)) {
      if (i + 1 >= argc) {
        Error("a opção " + option + " precisa de um valor");
        return false;
      }
      if (inv->options.count(option)) {
        Error("a opção " + option + " foi informada mais de uma vez");
        return false;
      }
      // An option is never the value of another: "--policy --group x" is a
      // mistake, not a policy named "--group".
      if (std::strncmp(argv[i + 1], "--", 2) == 0) {
        Error("a opção " + option + " precisa de um valor (recebeu " + argv[i + 1] + ")");
        return false;
      }
      inv->options[option] = argv[++i];
    } else {
      Error("opção inválida para " + std::string(inv->command->name) + ": " + option);
      return false;
    }
  }
  for (const char* required : inv->command->required) {
    if (!inv->options.count(required)) {
      Error("o comando " + std::string(inv->command->name) + " exige " + required);
      return false;
    }
  }
  return true;
}

// The password of an apply command (UTF-8), or empty optional after saying why.
std::optional<std::string> PasswordOf(const Invocation& inv) {
  auto it = inv.options.find("--password-env");
  if (it != inv.options.end()) {
    std::optional<std::string> value = EnvironmentText(it->second);
    if (!value) Error("a variável de ambiente " + it->second + " não está definida");
    return value;
  }
  if (!StandardInputIsTerminal()) {
    Error("sem terminal: informe a senha com --password-env VARIAVEL");
    return std::nullopt;
  }
  auto password = ReadHiddenLine("Senha: ");
  if (!password) Error("não foi possível ler a senha do terminal");
  return password;
}

std::string EscapeControlBytes(std::string_view bytes);

// A message box on a terminal: caption and text, information on standard
// output and everything else on standard error, then the cause the dialog
// keeps behind the box's details button on a line of its own.
void PrintMessage(const Message& message) {
  const bool error = message.icon != MessageIcon::kInformation;
  std::string text = EncodeUtf8(message.text);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::FILE* out = error ? stderr : stdout;
  std::fprintf(out, "%s\n%s\n", EncodeUtf8(message.caption).c_str(), text.c_str());
  if (!message.detail.empty()) std::fprintf(out, "Causa: %s\n", EncodeUtf8(message.detail).c_str());
  std::fflush(out);
}

// "gravado em FILE: [secao] key, key, [outra] key": which keys an operation
// wrote and where, never their values.
// "[secao] k1, k2, [outra] k3": keys grouped by their section, in order.
std::string KeyList(const std::vector<SettingKey>& keys) {
  std::string line;
  std::string_view section;
  for (const SettingKey& key : keys) {
    if (key.section != section) {
      line += (section.empty() ? "[" : ", [") + std::string(key.section) + "] ";
      section = key.section;
    } else {
      line += ", ";
    }
    line += key.key;
  }
  return line;
}

void PrintWritten(const OperationOutcome& outcome) {
  if (outcome.writtenKeys.empty()) return;
  std::printf("gravado em %s: %s\n", NarrowToUtf8(EscapeControlBytes(outcome.writtenFile)).c_str(),
              KeyList(outcome.writtenKeys).c_str());
  std::fflush(stdout);
}

// The outcome as the dialog shows it, and below it the cause in words
// wherever the dialog's message does not say it (or there is no message),
// and what was written.
int Report(const OperationOutcome& outcome) {
  const std::optional<Message> message = outcome.BuildFor(CurrentDeployment().supportEmail);
  if (message) PrintMessage(*message);
  if (!outcome.ok() && (!message || !outcome.cause.ok())) {
    Error(outcome.Explain());
    if (!message && !outcome.detail.empty()) Error("causa: " + outcome.detail);
  }
  PrintWritten(outcome);
  return outcome.ok() ? kExitOk : kExitFailed;
}

// The state as the dialog's label shows it and, when there is one, the
// administrator's removal allowance (which belongs to no service state).
int ServiceStatus(ServiceManager& services) {
  ServiceState state;
  const ServiceQuery query = services.Query(&state);
  const bool known = query == ServiceQuery::kKnown;
  if (known) {
    std::printf("%s\n", EncodeUtf8(std::u16string(TextsForServiceState(state).label)).c_str());
  } else {
    Error(services.QueryProblem());
  }
  const RemovalAllowance allowance = CurrentAllowance();
  if (allowance.state != AllowanceState::kAbsent) {
    std::printf("Liberação única de remoções: %s\n", DescribeRemovalAllowance(allowance).c_str());
  }
  return known ? kExitOk : kExitFailed;
}

// Start (from kStopped) or stop (from kRunning), acting only from that
// state, so that a repeated command never toggles.
int ServiceChange(ServiceManager& services, ServiceState from) {
  const bool start = from == ServiceState::kStopped;
  ServiceState state;
  if (services.Query(&state) != ServiceQuery::kKnown) {
    Error(services.QueryProblem());
    return kExitFailed;
  }
  if (state == (start ? ServiceState::kRunning : ServiceState::kStopped)) {
    std::printf(start ? "O Serviço de Integração já está em execução.\n"
                      : "O Serviço de Integração já está parado.\n");
    return kExitOk;
  }
  const OperationOutcome outcome = ChangeServiceFrom(services, state);
  if (outcome.ok()) {
    std::printf("%s\n", outcome.Explain().c_str());
    return kExitOk;
  }
  return Report(outcome);
}

// Control bytes of a stored value as \xNN: a settings file that someone
// else wrote must not be able to move the cursor or retitle the terminal
// of the administrator who looks at it.
std::string EscapeControlBytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte < 0xA0)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

int Show() {
  const std::string path = GetSettingsFilePath();
  struct Key {
    SettingKey key;
    bool secret;
  };
  static constexpr Key kKeys[] = {
      {kDirectoryHostKey, false}, {kDirectoryUserKey, false},   {kDirectoryPasswordKey, true},
      {kGroupKey, false},         {kUpdateFrequencyKey, false}, {kHsmHostKey, false},
      {kHsmUserKey, false},       {kHsmPasswordKey, true},      {kRemoveUsersKey, false},
  };
  std::printf("Arquivo: %s\n", NarrowToUtf8(EscapeControlBytes(path)).c_str());
  StoredSettings stored;
  if (Status loaded = LoadStoredSettings(path, &stored);
      !loaded.ok() && loaded.errorNumber() != ENOENT) {
    // A missing file is only "nothing set yet"; any other failure is said.
    Error("não foi possível ler as configurações: " + loaded.ToString());
    return kExitFailed;
  }
  std::string_view section;
  for (const Key& k : kKeys) {
    if (section != k.key.section) {
      section = k.key.section;
      std::printf("[%.*s]\n", static_cast<int>(section.size()), section.data());
    }
    const std::string& value = stored.Get(k.key);
    const std::string name(k.key.key);
    if (k.secret) {
      std::printf("%s: %s\n", name.c_str(), value.empty() ? "(não definida)" : "(definida)");
    } else {
      std::printf("%s=%s\n", name.c_str(), NarrowToUtf8(EscapeControlBytes(value)).c_str());
    }
  }
  const Deployment& limits = CurrentDeployment();
  std::printf(
      "Limite de remoções por ciclo: %d usuário(s) (removalthreshold; 0: sem limite)\n"
      "Limite relativo de remoções por ciclo: %d%% dos usuários criados pelo serviço, a partir "
      "de 2 (removalpercent; 100: sem limite)\n",
      limits.removalThreshold, limits.removalPercent);
  std::printf("Liberação única de remoções: %s\n",
              DescribeRemovalAllowance(CurrentAllowance()).c_str());
  return kExitOk;
}

// The directory account that apply-ad stored, or none after saying why.
std::optional<PeerLogin> StoredDirectoryLogin() {
  StoredSettings stored;
  if (Status loaded = LoadStoredSettings(GetSettingsFilePath(), &stored);
      !loaded.ok() && loaded.errorNumber() != ENOENT) {
    Error("não foi possível ler as configurações: " + loaded.ToString());
    return std::nullopt;
  }
  if (stored.directoryHost.empty()) {
    Error("nenhum Controlador de Domínio gravado (use trovactl apply-ad primeiro)");
    return std::nullopt;
  }
  return PeerLogin{WidenText(stored.directoryHost), WidenText(stored.directoryUser),
                   WidenText(UnprotectStoredPassword(stored.directoryPassword))};
}

// A listing that failed, as the dialog shows it, with its cause.
Message ListingFailure(const GroupListing& listing) {
  return Message{
      MessageIcon::kError, MessageButtons::kOk, listing.outcome.caption, listing.outcome.text,
      DecodeUtf8(DirectoryFailureCause(listing.outcome, CurrentDeployment().directoryCaFile))};
}

int ListGroupsCommand() {
  const std::optional<PeerLogin> login = StoredDirectoryLogin();
  if (!login) return kExitFailed;
  GroupListing listing = ListGroups(*login, CurrentDeployment(), GetSettingsFilePath());
  if (listing.refused) return Report(*listing.refused);
  SortGroupNames(&listing.groups);
  for (const auto& group : listing.groups) std::printf("%s\n", EncodeUtf8(group).c_str());
  if (!listing.outcome.ok) {
    PrintMessage(ListingFailure(listing));
    return kExitFailed;
  }
  return kExitOk;
}

int ApplyCredentials(const Invocation& inv, bool hsm) {
  const auto password = PasswordOf(inv);
  if (!password) return kExitUsage;
  const PeerLogin login{DecodeUtf8(inv.options.at("--host")), DecodeUtf8(inv.options.at("--user")),
                        DecodeUtf8(*password)};
  const std::string path = GetSettingsFilePath();
  return Report(hsm ? ProvisionHsm(login, CurrentDeployment(), path)
                    : ApplyDirectorySettings(login, CurrentDeployment(), path));
}

// A distinguished name folded for a case-blind comparison: the ASCII and
// Latin-1 capitals (the letters of Portuguese names) in lower case.
std::u16string FoldedName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 0x20;
  }
  return out;
}

constexpr char kNothingStored[] = "; nada foi gravado (--no-check grava sem essa verificação)";

// Looks `*group` up among the groups the stored directory account lists, as
// the dialog's list shows them. Found (whatever the case of its letters), it
// becomes the directory's own spelling; otherwise says why and returns false.
// A group the service would not find would make every managed user look as
// if they had left.
bool FindGroupInDirectory(std::u16string* group) {
  const std::optional<PeerLogin> login = StoredDirectoryLogin();
  if (!login) {
    Error(std::string("não foi possível verificar o grupo no AD") + kNothingStored);
    return false;
  }
  const GroupListing listing = ListGroups(*login, CurrentDeployment(), GetSettingsFilePath());
  if (listing.refused) {
    Report(*listing.refused);
    Error(std::string("não foi possível verificar o grupo no AD") + kNothingStored);
    return false;
  }
  const std::u16string wanted = FoldedName(*group);
  for (const std::u16string& listed : listing.groups) {
    if (FoldedName(listed) == wanted) {
      *group = listed;
      return true;
    }
  }
  if (!listing.outcome.ok) {
    // The listing was cut short: the group may be among the ones not seen.
    PrintMessage(ListingFailure(listing));
    Error(std::string("não foi possível verificar o grupo no AD") + kNothingStored);
    return false;
  }
  Error("o grupo " + EncodeUtf8(*group) +
        " não existe no AD (não está entre os grupos que a conta gravada lista; veja trovactl "
        "list-groups)" +
        kNothingStored);
  return false;
}

// The service's own dry run, `trovasync <switchWord>`, run as a child
// process with this program's output (the package installs trovactl and
// trovasync in the same folder, and so does the build); returns its exit
// code, or
// kExitFailed when it could not run or did not end normally. The dry run is
// the service's reads and decisions (its group query, HSM listing and
// decision table), which the manager may not include; a second copy of them
// here could come to disagree with what the service does.
int RunServiceDryRun(const char* switchWord) {
  std::fflush(stdout);
  std::fflush(stderr);
  const SiblingOutcome run = RunSiblingProgram("trovasync", {switchWord});
  if (!run.startFailure.empty()) {
    Error("não foi possível simular o próximo ciclo com " + run.program + ": " + run.startFailure);
    return kExitFailed;
  }
  if (!run.exited) {
    Error("a simulação do próximo ciclo (" + run.program + ") não terminou normalmente");
    return kExitFailed;
  }
  return run.exitCode;
}

// What the next cycle would do with the settings now stored, in totals. A
// cycle needs every key stored: until then there is nothing to simulate,
// and the keys still missing are named instead (the usual order of a first
// set-up writes the group before the HSM's login).
void ShowNextCycle() {
  std::printf(
      "\nO próximo ciclo, com as configurações gravadas (o serviço as lê quando é "
      "reinicializado):\n");
  StoredSettings stored;
  if (LoadStoredSettings(GetSettingsFilePath(), &stored).ok()) {
    const std::vector<SettingKey> missing = stored.MissingForCycle();
    if (!missing.empty()) {
      std::printf("ainda não pode ser simulado: faltam %s (apply-ad e apply-hsm os gravam).\n",
                  KeyList(missing).c_str());
      return;
    }
  }
  RunServiceDryRun("--plan-totals");
}

int ApplyGroupCommand(const Invocation& inv) {
  const std::string& policy = inv.options.at("--policy");
  if (!IsPolicyValue(policy)) {
    Error("política inválida: " + policy + " (use block, no ou yes)");
    return kExitUsage;
  }
  const std::u16string given = DecodeUtf8(inv.options.at("--group"));
  std::u16string group = given;
  if (!group.empty() && inv.options.count("--no-check") == 0 && !FindGroupInDirectory(&group)) {
    return kExitFailed;
  }
  const int applied = Report(ApplyGroupAndPolicy(
      group.empty() ? std::nullopt : std::optional(group), policy, GetSettingsFilePath()));
  if (applied != kExitOk) return applied;
  if (group != given) {
    std::printf("Grupo gravado como o AD o escreve: %s\n", EncodeUtf8(group).c_str());
  }
  ShowNextCycle();
  return kExitOk;
}

// Copies the log to standard output, each byte as the character of that
// code point (the log is one byte per character), and with --follow keeps
// copying what is appended until Ctrl+C or a request to terminate.
int ShowLog(bool follow) {
  const std::string path = PathBelowBaseFolder(kLogRelativePath);
  std::optional<InterruptWatch> interrupts;
  if (follow) interrupts.emplace();
  auto file = std::make_unique<LogTailFile>();
  int error = 0;
  const LogTailState opened = file->Open(path, &error);
  if (opened != LogTailState::kShown) {
    if (!follow) {
      // The service makes the log at its first start: no file is the usual
      // state before that, and says so in words rather than as a system error.
      Error(opened == LogTailState::kMissing
                ? "o log " + NarrowToUtf8(path) +
                      " ainda não existe (o serviço ainda não gravou nenhuma linha)"
                : "não foi possível abrir o log " + NarrowToUtf8(path) + ": " +
                      std::strerror(error));
      return kExitFailed;
    }
    file.reset();
  }
  uint64_t offset = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    LogTailFile::Facts facts;
    if (file != nullptr && file->Stat(&facts, &error)) {
      // A log that was replaced or cut is read again from its start.
      if (facts.size < offset) offset = 0;
      int64_t n;
      while ((n = file->ReadAt(offset, buffer.data(), buffer.size())) > 0) {
        offset += static_cast<uint64_t>(n);
        const std::string text =
            NarrowToUtf8(std::string_view(buffer.data(), static_cast<size_t>(n)));
        std::fwrite(text.data(), 1, text.size(), stdout);
      }
      std::fflush(stdout);
    } else if (file != nullptr && !follow) {
      Error("não foi possível ler o log " + NarrowToUtf8(path) + ": " +
            (error == 0 ? std::string("não é um arquivo comum") : std::strerror(error)));
      return kExitFailed;
    }
    if (!follow) break;
    if (interrupts->Wait(std::chrono::milliseconds(500))) break;
    if (file == nullptr) {
      file = std::make_unique<LogTailFile>();
      if (file->Open(path, &error) != LogTailState::kShown) file.reset();
    }
  }
  return kExitOk;
}

// The service's removal guard holds back a cycle that would block or remove
// more managed users than the deployment allows; this lets the next cycle
// through, once. The flag file is root's (the service takes only a regular
// file of its own user); whatever else is in its place is refused here, as
// the service would ignore it.
int AllowRemovals() {
  const Status granted = GrantRemovalAllowance(GetRemovalAllowancePath());
  if (!granted.ok()) {
    Error("não foi possível liberar as remoções: " + granted.ToString());
    return kExitFailed;
  }
  std::printf(
      "Liberação única concedida: o próximo ciclo do serviço aplicará os bloqueios e remoções\n"
      "mesmo acima dos limites de remoções (%d usuário(s) ou %d%% dos usuários criados pelo\n"
      "serviço) e a consome, passe ou não dos limites.\n"
      "Liberação única de remoções: %s.\n"
      "Confira antes o Grupo no AD.\n",
      CurrentDeployment().removalThreshold, CurrentDeployment().removalPercent,
      DescribeRemovalAllowance(CurrentAllowance()).c_str());
  return kExitOk;
}

// The CA files the programs trust. Each file given is read once, taken only
// as X.509 certificates and copied, re-encoded, into the programs' own CA
// folder (/etc/trovasync, root's); the deployment file, which only root may
// change, then names the copy. So nobody who can write the original file or
// a folder above it can later swap the CA the programs trust. Nothing is
// copied or stored unless every file given is accepted. Both programs read
// the keys at start: the service must be restarted.
int SetCaFiles(const Invocation& inv) {
  struct Target {
    const char* option;
    const char* key;
    const char* copyName;
  };
  static constexpr Target kTargets[] = {
      {"--directory", "directorycafile", kDirectoryCaCopyName},
      {"--hsm", "hsmcafile", kHsmCaCopyName},
  };
  struct Accepted {
    const Target* target;
    std::string source;
    std::string pem;
    int count = 0;
  };
  std::vector<Accepted> accepted;
  for (const Target& t : kTargets) {
    auto it = inv.options.find(t.option);
    if (it == inv.options.end()) continue;
    Accepted a{&t, it->second, {}, 0};
    std::string bytes;
    const Status read = ReadFileBytes(FilePathOfArgument(a.source), &bytes);
    if (!read.ok()) {
      Error("não foi possível ler o certificado " + a.source + ": " + read.Reason());
      return kExitFailed;
    }
    const Status parsed = ParseCaCertificates(bytes, &a.pem, &a.count);
    if (!parsed.ok()) {
      Error("o arquivo " + a.source + " foi recusado: " + parsed.Reason());
      return kExitFailed;
    }
    accepted.push_back(std::move(a));
  }
  if (accepted.empty()) {
    Error("set-ca exige --directory ou --hsm (veja trovactl --help)");
    return kExitUsage;
  }
  // The settings reader keeps 255 bytes of a value: a longer path would be
  // read back as another one.
  const std::string folder = ResolveCaCopyFolder();
  if (folder.size() + 1 + (sizeof kDirectoryCaCopyName - 1) > kMaxIniValueLength) {
    Error("a pasta " + folder + " tem um caminho longo demais (no máximo 255 caracteres)");
    return kExitFailed;
  }
  std::vector<std::pair<const char*, std::string>> writes;
  for (const Accepted& a : accepted) {
    std::string copy;
    const Status installed = InstallCaCopy(a.target->copyName, a.pem, &copy);
    if (!installed.ok()) {
      Error("não foi possível copiar o certificado: " + installed.ToString());
      return kExitFailed;
    }
    std::printf("%d certificado(s) de %s copiado(s) para %s\n", a.count, a.source.c_str(),
                copy.c_str());
    writes.emplace_back(a.target->key, copy);
  }
  for (const auto& [key, path] : writes) {
    const Status written = WriteIniValue(GetDeploymentFilePath(), "deployment", key, path);
    if (!written.ok()) {
      Error("não foi possível gravar " + std::string(key) + ": " + written.ToString());
      return kExitFailed;
    }
    std::printf("%s=%s\n", key, path.c_str());
  }
  std::printf(
      "Certificados gravados. O Serviço de Integração deve ser reinicializado para que as "
      "alterações tenham efeito.\n");
  return kExitOk;
}

}  // namespace

int RunTrovactl(int argc, char** argv) {
  // Passwords and the deployment's key pass through this process.
  KeepSecretsOutOfCoreDumps();
  // --help wherever it stands (an option's value never starts with "--"),
  // --version only in place of a command; any other word starting with '-'
  // where the command belongs is refused, never taken for a command.
  bool help = argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "help") == 0);
  for (int i = 1; i < argc && !help; ++i) help = std::strcmp(argv[i], "--help") == 0;
  if (help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(VersionLine("trovactl").c_str(), stdout);
    return kExitOk;
  }
  if (argc >= 2 && argv[1][0] == '-') {
    Error(std::strcmp(argv[1], "--version") == 0
              ? std::string("--version não recebe outros argumentos")
              : std::string("opção desconhecida: ") + argv[1]);
    std::fputs(kUsageLine, stderr);
    return kExitUsage;
  }
  Invocation inv;
  if (!Parse(argc, argv, &inv)) {
    std::fputs(kUsageLine, stderr);
    return kExitUsage;
  }
  const std::string name = inv.command->name;
  if (name == "log") return ShowLog(inv.options.count("--follow") != 0);
  if (name == "plan") return RunServiceDryRun("--plan");

  Deployment deployment;
  DeploymentError error;
  if (!LoadDeploymentFile(GetDeploymentFilePath(), &deployment, &error)) {
    std::fprintf(stderr, "%s\n", error.ForConsole().c_str());
    return kExitDeployment;
  }
  SetCurrentDeployment(deployment);

  std::unique_ptr<ServiceManager> services = NewPlatformServiceManager();
  const std::map<std::string, std::function<int()>> handlers = {
      {"status", [&] { return ServiceStatus(*services); }},
      {"start", [&] { return ServiceChange(*services, ServiceState::kStopped); }},
      {"stop", [&] { return ServiceChange(*services, ServiceState::kRunning); }},
      {"show", [&] { return Show(); }},
      {"list-groups", [&] { return ListGroupsCommand(); }},
      {"apply-ad", [&] { return ApplyCredentials(inv, false); }},
      {"apply-hsm", [&] { return ApplyCredentials(inv, true); }},
      {"apply-group", [&] { return ApplyGroupCommand(inv); }},
      {"allow-removals", [&] { return AllowRemovals(); }},
      {"set-ca", [&] { return SetCaFiles(inv); }},
  };
  return handlers.at(name)();
}

}  // namespace trova
