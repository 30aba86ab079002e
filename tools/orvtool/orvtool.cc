/*
 * Turns one command line into one HSM session and a single operation inside it. Run reads the
 * options, checks the command name and its argument count, settles the CA file and the password,
 * and opens the session. Execute then carries out the command, and Run closes the session and
 * finalizes the library whatever the result was. Usage returns 2 and Failed returns 1 after
 * printing, so a caller can return their result directly as the exit code.
 */
#include "tools/orvtool/orvtool.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/deployment.h"
#include "common/program_version.h"
#include "common/trusted_file.h"
#include "hsmsession/hsm_session.h"
#include "orvclient/orvclient.h"
#include "tools/common/console.h"

namespace orvtool {
namespace {

constexpr char kUsage[] =
    "uso: orvtool --host ENDERECO [--port 4433] [--ca ARQUIVO] --user USUARIO\n"
    "             [--password-env VARIAVEL] [--new-password-env VARIAVEL] COMANDO\n"
    "comandos:\n"
    "  list-users\n"
    "  create-user NOME PERMISSOES\n"
    "  remove-user NOME\n"
    "  block NOME\n"
    "  unblock NOME\n"
    "  get-acl NOME\n"
    "  grant NOME PALAVRA\n"
    "  read OBJETO\n"
    "  write OBJETO ARQUIVO\n"
    "  rm OBJETO\n"
    "  mv ANTIGO NOVO\n"
    "       orvtool --help | --version\n";

struct CodeText {
  int32_t code;
  const char* text;
};

constexpr CodeText kCodeTexts[] = {
    {ORV_E_NO_OBJECT, "objeto ou usuário inexistente"},
    {ORV_E_USER_EXISTS, "o usuário já existe"},
    {ORV_E_INVALID_NAME, "nome inválido"},
    {ORV_E_CONNECT, "conexão recusada ou HSM inacessível"},
    {ORV_E_TLS, "falha de TLS ou certificado não confiável"},
    {ORV_E_TIMEOUT, "tempo esgotado"},
    {ORV_E_LOGIN, "login recusado"},
    {ORV_E_BLOCKED, "usuário bloqueado"},
    {ORV_E_PERMISSION, "permissão insuficiente"},
    {ORV_E_MALFORMED, "resposta malformada do HSM"},
    {ORV_E_TOO_LONG, "argumento longo demais"},
    {ORV_E_ARGUMENT, "argumento inválido"},
    {ORV_E_NOT_INITIALIZED, "biblioteca não inicializada"},
    {ORV_E_CONNECTION_LOST, "conexão perdida"},
    {ORV_E_CALLBACK, "leitura ou escrita local interrompida"},
    {ORV_E_INTERNAL, "falha interna do HSM"},
    {ORV_E_OBJECT_EXISTS, "já existe um objeto com o novo nome"},
};

// Linear search of the table. A code without a row still gets a text, so Failed has a string to
// print and the number beside it identifies the code.
const char* TextOf(int32_t code) {
  for (const auto& c : kCodeTexts) {
    if (c.code == code) return c.text;
  }
  return "código desconhecido";
}

int Failed(const std::string& operation, int32_t code) {
  fprintf(stderr, "orvtool: %s falhou: código %d (%s)\n", operation.c_str(), code, TextOf(code));
  return 1;
}

int Usage(const std::string& problem) {
  if (!problem.empty()) fprintf(stderr, "orvtool: %s\n", problem.c_str());
  fputs(kUsage, stderr);
  return 2;
}

// Number of arguments per command.
const std::map<std::string, int> kCommands = {
    {"list-users", 0}, {"create-user", 2}, {"remove-user", 1}, {"block", 1},
    {"unblock", 1},    {"get-acl", 1},     {"grant", 2},       {"read", 1},
    {"write", 2},      {"rm", 1},          {"mv", 2},
};

bool ParseWord(const std::string& text, uint32_t* out) {
  // strtoull would read empty text as 0 and would accept a sign: "-18446744073709551615" wraps
  // around to 1. Both are refused before it runs.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "10" is 10, "0x10" is 16 and "010" is 8.
  unsigned long long v = strtoull(text.c_str(), &end, 0);  // NOLINT(runtime/int)
  // A character left at *end means trailing text, as in "12x". The value is held in a wider type
  // so that 4294967296 is seen as too large instead of being cut to 0.
  if (errno || *end || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A secret from the environment variable named by `var`, or asked.
std::optional<std::string> Secret(const std::string& var, const std::string& question, bool confirm,
                                  std::string* problem) {
  // A named variable settles the matter: when it is unset the call fails and does not fall back to
  // the terminal, and `confirm` has no effect on its value. When the result is empty, *problem
  // says why.
  if (!var.empty()) {
    std::optional<std::string> value = trova::EnvironmentText(var);
    if (!value) *problem = "a variável de ambiente " + var + " não está definida";
    return value;
  }
  auto first = trova::ReadHiddenLine(question);
  if (!first) {
    *problem = "sem terminal para pedir a senha; use a opção de variável de ambiente";
    return std::nullopt;
  }
  if (confirm) {
    auto second = trova::ReadHiddenLine("Repita a senha: ");
    // A second reading that fails counts as a mismatch, so a new password is not accepted on one
    // typing alone.
    if (!second || *second != *first) {
      *problem = "as senhas digitadas não conferem";
      return std::nullopt;
    }
  }
  return first;
}

// Callback of OrvListUsers: names whose flag is not 0 are skipped silently, and the return value
// is 0 either way.
int32_t PrintName(const char* name, void*, uint32_t flag) {
  if (flag == 0) printf("%s\n", name);
  return 0;
}

// Callback of OrvReadFile. The bytes go out unchanged, and a short write is reported as 1.
int32_t WriteOut(const uint8_t* bytes, uint32_t count, void*, int32_t) {
  return fwrite(bytes, 1, count, stdout) == count ? 0 : 1;
}

// Read position in a string that Execute owns; the string must outlive the OrvWriteFile call that
// uses it. `pos` runs from 0 to the string's size.
struct Source {
  const std::string* data;
  size_t pos;
};

// Callback of OrvWriteFile: *count comes in as the room at `dest` and goes out as the bytes
// copied. *last turns 1 together with the final bytes, not on a later empty call. With 10 bytes of
// data and room for 4, the calls give 4, 4 and 2, and the third sets *last. Empty data gives 0
// bytes and *last 1 at once.
int32_t ReadIn(uint8_t* dest, uint32_t* count, void* context, int32_t* last) {
  auto* s = static_cast<Source*>(context);
  size_t n = std::min<size_t>(*count, s->data->size() - s->pos);
  memcpy(dest, s->data->data() + s->pos, n);
  s->pos += n;
  *count = static_cast<uint32_t>(n);
  *last = s->pos == s->data->size() ? 1 : 0;
  return 0;
}

// The command line after parsing. When --ca is absent, Run fills `ca` from the deployment file
// before using it.
struct Options {
  std::string host, ca, user, passwordEnv, newPasswordEnv;
  uint32_t port = 4433;
  std::string command;
  std::vector<std::string> args;
};

// Relies on Run having matched the command and its argument count against kCommands, so a[0] and
// a[1] are read without a check. The last command, mv, has no test of its own: a name added to
// kCommands without a branch here would end up renaming.
int Execute(OrvSession s, const Options& o) {
  const std::string& cmd = o.command;
  const auto& a = o.args;
  // The operation's name in error messages: the command and its first argument, such as
  // "create-user ana".
  const std::string what = a.empty() ? cmd : cmd + " " + a[0];
  if (cmd == "list-users") {
    int32_t rc = OrvListUsers(s, PrintName, nullptr);
    return rc == ORV_OK ? 0 : Failed(what, rc);
  }
  if (cmd == "create-user") {
    uint32_t acl;
    if (!ParseWord(a[1], &acl)) return Usage("permissões inválidas: " + a[1]);
    std::string problem;
    auto password =
        Secret(o.newPasswordEnv, "Senha do novo usuário " + a[0] + ": ", true, &problem);
    if (!password) return Usage(problem);
    // size() counts bytes, so an accented letter in UTF-8 takes two of the 16. The check comes
    // before the record is built from these strings.
    if (a[0].size() > sizeof(UserRecord::name) || password->size() > 16) {
      return Failed(what, ORV_E_TOO_LONG);
    }
    UserRecord r = trova::MakeUserRecord(a[0], *password, acl);
    int32_t rc = OrvCreateUser(s, r);
    memset(&r, 0, sizeof r);
    return rc == ORV_OK ? 0 : Failed(what, rc);
  }
  if (cmd == "remove-user") {
    int32_t rc = OrvRemoveUser(s, a[0].c_str());
    return rc == ORV_OK ? 0 : Failed(what, rc);
  }
  if (cmd == "block" || cmd == "unblock") {
    int32_t rc = OrvSetUserParam(s, cmd == "block" ? ORV_PARAM_BLOCK : ORV_PARAM_UNBLOCK,
                                 a[0].data(), static_cast<uint32_t>(a[0].size()), 0);
    return rc == ORV_OK ? 0 : Failed(what, rc);
  }
  if (cmd == "get-acl") {
    uint32_t acl = 0;
    int32_t rc = OrvGetUserAcl(s, a[0].c_str(), &acl);
    if (rc != ORV_OK) return Failed(what, rc);
    // The same word twice, in decimal and in hexadecimal: 10 prints as "10 0xA".
    printf("%u 0x%X\n", acl, acl);
    return 0;
  }
  if (cmd == "grant") {
    uint32_t word;
    if (!ParseWord(a[1], &word)) return Usage("palavra de permissão inválida: " + a[1]);
    if (a[0].size() > sizeof(UserRecord::name)) return Failed(what, ORV_E_TOO_LONG);
    // The grant travels in a user record: the word takes the place where create-user passes the
    // ACL, and the password is empty.
    UserRecord r = trova::MakeUserRecord(a[0], "", word);
    int32_t rc = OrvSetUserParam(s, ORV_PARAM_GRANT, &r, sizeof r, 0);
    return rc == ORV_OK ? 0 : Failed(what, rc);
  }
  if (cmd == "read") {
    int32_t rc = OrvReadFile(s, a[0].c_str(), WriteOut, nullptr);
    // Done on failure too, so that the bytes already received leave the buffer before Failed
    // writes its message.
    fflush(stdout);
    return rc == ORV_OK ? 0 : Failed(what, rc);
  }
  if (cmd == "write") {
    std::string data;
    if (a[1] == "-") {
      data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      // Binary mode keeps the bytes as they are, with no line-end translation on platforms that do
      // one.
      std::ifstream in(trova::FileSystemPathOfArgument(a[1]), std::ios::binary);
      if (!in) {
        fprintf(stderr, "orvtool: não foi possível ler %s\n", a[1].c_str());
        return 1;
      }
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The size is passed to the library in 32 bits. Without this check, 4294967297 bytes would be
    // announced as 1.
    if (data.size() > UINT32_MAX) return Failed(what, ORV_E_TOO_LONG);
    Source src{&data, 0};
    int32_t rc = OrvWriteFile(s, a[0].c_str(), static_cast<uint32_t>(data.size()), ReadIn, &src);
    return rc == ORV_OK ? 0 : Failed(what, rc);
  }
  if (cmd == "rm") {
    int32_t rc = OrvRemoveObj(s, a[0].c_str());
    return rc == ORV_OK ? 0 : Failed(what, rc);
  }
  // mv
  int32_t rc = OrvRenameObj(s, a[0].c_str(), a[1].c_str(), 0);
  return rc == ORV_OK ? 0 : Failed(what, rc);
}

}  // namespace

int Run(int argc, char** argv) {
  Options o;
  // Options whose value is stored as plain text, each with the field it fills. --port is handled
  // apart because it is parsed and range-checked.
  const std::map<std::string, std::string*> valued = {
      {"--host", &o.host},
      {"--ca", &o.ca},
      {"--user", &o.user},
      {"--password-env", &o.passwordEnv},
      {"--new-password-env", &o.newPasswordEnv},
  };
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    fputs(trova::VersionLine("orvtool").c_str(), stdout);
    return 0;
  }
  int i = 1;
  // Every argument before the command that starts with '-' is an option:
  // one the program does not know is refused, never taken for the command.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    // A lone --version was answered above, so here it stands among other arguments.
    if (opt == "--version") return Usage("--version não recebe outros argumentos");
    // These two would be refused as unknown anyway; the separate test lets the message point to
    // the -env option. Command-line arguments can show up in process listings and shell history.
    if (opt == "--password" || opt == "--new-password") {
      return Usage("senhas não são aceitas na linha de comando; use " + opt + "-env");
    }
    // Also guarantees that valued.at below finds the option and does not throw.
    if (opt != "--port" && valued.count(opt) == 0) return Usage("opção desconhecida: " + opt);
    if (i + 1 >= argc) return Usage("falta o valor de " + opt);
    if (opt == "--port") {
      uint32_t port;
      // ParseWord's notations hold here too: "0x1151" is port 4433.
      if (!ParseWord(argv[++i], &port) || port == 0 || port > 65535) {
        return Usage("porta inválida");
      }
      o.port = port;
      continue;
    }
    *valued.at(opt) = argv[++i];
  }
  if (i >= argc) return Usage("falta o comando");
  o.command = argv[i++];
  auto cmd = kCommands.find(o.command);
  if (cmd == kCommands.end()) return Usage("comando desconhecido: " + o.command);
  // Everything after the command is an argument, even a word starting with '-', so options must
  // come first. "list-users --port 4433" counts two arguments where none is allowed and is
  // refused.
  o.args.assign(argv + i, argv + argc);
  if (static_cast<int>(o.args.size()) != cmd->second) {
    return Usage("número de argumentos errado para " + o.command);
  }
  if (o.host.empty() || o.user.empty()) return Usage("--host e --user são obrigatórios");
  // The memcpy calls into the session record check no size themselves, so the limits on host, user
  // and password must be applied before them.
  if (o.host.size() > 127) return Failed("abrir sessão", ORV_E_TOO_LONG);
  if (o.user.size() > 16) return Failed("abrir sessão", ORV_E_TOO_LONG);

  if (o.ca.empty()) {
    trova::Deployment d;
    trova::DeploymentError error;
    if (!trova::LoadDeploymentFile(trova::GetDeploymentFilePath(), &d, &error) ||
        d.hsmCaFile.empty()) {
      return Usage("informe --ca (sem arquivo de implantação utilizável: " + error.ForConsole() +
                   ")");
    }
    // The stored CA file is taken only when nobody but root can swap it (an
    // --ca given on the command line is the caller's own choice, now).
    const trova::Status trusted = trova::CheckTrustedFile(d.hsmCaFile);
    if (!trusted.ok()) return Usage("o arquivo da CA não é seguro: " + trusted.ToString());
    o.ca = d.hsmCaFile;
  }
  std::string problem;
  // Asked for only after the command line and the CA path are settled, so that nobody types a
  // password for a command that those checks refuse.
  auto password = Secret(o.passwordEnv, "Senha de " + o.user + ": ", false, &problem);
  if (!password) return Usage(problem);
  if (password->size() > 16) return Failed("abrir sessão", ORV_E_TOO_LONG);

  // From here on, each return must be preceded by OrvFinalize, and once the session is open by
  // OrvCloseSession as well.
  OrvInitialize(0);
  int32_t rc = OrvSetTrustFile(o.ca.c_str());
  if (rc != ORV_OK) {
    OrvFinalize();
    return Failed("carregar a CA " + o.ca, rc);
  }
  SessionOpenRecord record;
  // The copies below bring no terminator; zeroing first leaves the rest of each field as zeros.
  memset(&record, 0, sizeof record);
  memcpy(record.address, o.host.data(), o.host.size());
  record.port = o.port;
  memcpy(record.user, o.user.data(), o.user.size());
  memcpy(record.password, password->data(), password->size());
  OrvSession session = nullptr;
  rc = OrvOpenSession(&session, 16, &record, sizeof record, 9);
  memset(&record, 0, sizeof record);
  if (rc != ORV_OK) {
    OrvFinalize();
    return Failed("abrir sessão", rc);
  }
  // The result is held, not returned at once, so that the session is closed and the library
  // finalized after a failed command too.
  int result = Execute(session, o);
  OrvCloseSession(&session, 0);
  OrvFinalize();
  return result;
}

}  // namespace orvtool
