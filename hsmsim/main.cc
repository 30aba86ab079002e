// orvhsmd: the HSM simulator.
//
//   orvhsmd init  --data DIR --master-password-env VAR
//   orvhsmd serve --data DIR --address A [--port 4433] [--cert-address B] [--cert-expired]
//                 [--verbose]
//   orvhsmd dump  --data DIR
//
// `serve` logs "pronto em A:PORT" once it accepts connections (with --port 0
// the system picks the port and the line names it) and ends cleanly on
// SIGTERM or SIGINT. --cert-address and --cert-expired issue a certificate for
// another address or one that has already expired, for fault tests;
// --verbose logs the start and end of every session.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hsmsim/hsm_state.h"
#include "hsmsim/pki.h"
#include "hsmsim/server.h"
#include "hsmsim/sim_log.h"

namespace {

constexpr char kUsage[] =
    "uso:\n"
    "  orvhsmd init  --data DIR --master-password-env VARIAVEL\n"
    "  orvhsmd serve --data DIR --address ENDERECO [--port 4433] [--cert-address ENDERECO]"
    " [--cert-expired] [--verbose]\n"
    "  orvhsmd dump  --data DIR\n";

// Options with a value sit in `values` under their full spelling, dashes included. The two flags
// take no value, so they have fields of their own.
struct Args {
  std::string command;
  std::map<std::string, std::string> values;
  bool certExpired = false;
  bool verbose = false;
};

// Options that take a value, per command.
const std::map<std::string, std::vector<std::string>> kOptions = {
    {"init", {"--data", "--master-password-env"}},
    {"serve", {"--data", "--address", "--port", "--cert-address"}},
    {"dump", {"--data"}},
};

// Only --data is required here; Init and Serve look for the other options they need. An option
// that belongs to another command is refused, so `dump --port 1` gives the usage text. When an
// option is repeated, the last value wins.
bool Parse(int argc, char** argv, Args* a) {
  if (argc < 2) return false;
  a->command = argv[1];
  auto it = kOptions.find(a->command);
  if (it == kOptions.end()) return false;
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--cert-expired" && a->command == "serve") {
      a->certExpired = true;
      continue;
    }
    if (opt == "--verbose" && a->command == "serve") {
      a->verbose = true;
      continue;
    }
    bool known = false;
    for (const auto& o : it->second) known = known || o == opt;
    // The bound is tested before argv[++i] is read, so an option standing last without a value is
    // refused. The next word is taken as it is: `--data --port` stores "--port" as the folder.
    if (!known || i + 1 >= argc) return false;
    a->values[opt] = argv[++i];
  }
  return a->values.count("--data") == 1;
}

// Returns 1 so that a command can end with `return Fail(...)`; main keeps 2 for a command line
// that does not parse.
int Fail(const std::string& message) {
  fprintf(stderr, "orvhsmd: %s\n", message.c_str());
  return 1;
}

int Init(const Args& a) {
  const std::string dir = a.values.at("--data");
  auto var = a.values.find("--master-password-env");
  if (var == a.values.end()) return Fail("falta --master-password-env");
  const char* password = getenv(var->second.c_str());
  // strlen counts bytes, so an accented letter in UTF-8 uses two of the sixteen.
  if (!password || !*password || strlen(password) > orvsim::kMaxPassword) {
    return Fail("a variável " + var->second + " deve conter a senha de master (1 a 16 caracteres)");
  }
  // mkdir makes only the last part of the path, so the parent folder must exist. A folder that is
  // already there is accepted.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("não foi possível criar a pasta " + dir + ": " + strerror(errno));
  }
  if (access((dir + "/state.db").c_str(), F_OK) == 0) {
    return Fail("já existe um estado em " + dir);
  }
  std::string error;
  if (!orvsim::CreateAuthority(dir, &error)) return Fail(error);
  auto state = orvsim::HsmState::Create(dir + "/state.db", password, &error);
  if (!state) return Fail("não foi possível criar o estado: " + error);
  printf("estado criado em %s; certificado da CA: %s/ca.pem\n", dir.c_str(), dir.c_str());
  return 0;
}

int Dump(const Args& a) {
  std::string error;
  auto state = orvsim::HsmState::Open(a.values.at("--data") + "/state.db", &error);
  if (!state) return Fail("não foi possível abrir o estado: " + error);
  std::string json;
  if (!state->Dump(&json)) return Fail("não foi possível ler o estado");
  fputs(json.c_str(), stdout);
  return 0;
}

int Serve(const Args& a) {
  const std::string dir = a.values.at("--data");
  auto addr = a.values.find("--address");
  if (addr == a.values.end()) return Fail("falta --address");
  long port = 4433;  // NOLINT(runtime/int)
  if (auto p = a.values.find("--port"); p != a.values.end()) {
    char* end = nullptr;
    port = strtol(p->second.c_str(), &end, 10);
    // Each test catches a different input: strtol reads "" as 0 with *end at the terminator, "44x"
    // leaves *end at 'x', and a number too big for long is clamped to a limit that the range test
    // refuses.
    if (p->second.empty() || *end || port < 0 || port > 65535) return Fail("porta inválida");
  }

  // Signals are taken by one thread with sigwait; every other thread blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Threads inherit the mask of the thread that starts them, so this must run before any thread
  // exists. A thread with these signals unblocked could take one and end the process at once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a connection the peer has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  const std::string lockPath = dir + "/serve.lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock lasts as long as lockFd stays open, which is until the process ends, however it ends.
  // The file itself stays behind, and its presence alone blocks nobody. LOCK_NB makes a second
  // server fail at once instead of waiting.
  if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    return Fail("outro orvhsmd já serve o estado em " + dir);
  }
  std::string error;
  auto state = orvsim::HsmState::Open(dir + "/state.db", &error);
  if (!state) return Fail("não foi possível abrir o estado: " + error);
  orvsim::CertificateOptions cert;
  cert.address = addr->second;
  // Changes only the address written into the certificate; Listen still gets --address.
  if (auto c = a.values.find("--cert-address"); c != a.values.end()) cert.address = c->second;
  cert.expired = a.certExpired;
  SSL_CTX* ctx = orvsim::NewServerContext(dir, cert, &error);
  if (!ctx) return Fail(error);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return Fail("pipe falhou");
  // Turns the signal into a byte on the pipe whose read end Run receives. It starts after the last
  // early return, because destroying a std::thread that was not joined terminates the process.
  std::thread signalThread([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    char b = 1;
    (void)!write(pipeFds[1], &b, 1);
  });

  int rc = 0;
  {
    // The inner block destroys the server before the context is freed below and before `state`
    // goes out of scope.
    orvsim::Server server(state.get(), ctx, a.verbose);
    if (!server.Listen(addr->second, static_cast<uint16_t>(port), &error)) {
      orvsim::LogLine(error);
      rc = 1;
      // The signal is blocked in every thread, so sigwait consumes it and the process lives on to
      // return 1. Without it the join below would wait for a signal from outside.
      kill(getpid(), SIGTERM);  // releases the signal thread
    } else {
      orvsim::LogLine("pronto em " + addr->second + ":" + std::to_string(server.port()));
      server.Run(pipeFds[0]);
    }
  }
  signalThread.join();
  SSL_CTX_free(ctx);
  if (rc == 0) orvsim::LogLine("encerrado");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, &a)) {
    fputs(kUsage, stderr);
    return 2;
  }
  // Parse accepts only the three keys of kOptions, so what is neither init nor serve is dump.
  if (a.command == "init") return Init(a);
  if (a.command == "serve") return Serve(a);
  return Dump(a);
}
