#include "service/host/entry.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/deployment.h"
#include "common/folder.h"
#include "common/process_privacy.h"
#include "common/program_version.h"
#include "common/settings.h"
#include "common/text.h"
#include "service/engine/service_context.h"
#include "service/engine/sync_cycle.h"
#include "service/host/install.h"
#include "service/host/plan_mode.h"
#include "service/host/platform.h"
#include "service/host/readiness.h"
#include "service/host/service_control.h"
#include "service/host/stop_event.h"
#include "service/host/switches.h"
#include "service/host/worker.h"
#include "service/log/service_log.h"

namespace trova {
namespace {

constexpr int kExitUsage = 2;

// The usage, naming what runs the program as a service and what -i and -d
// change on this platform.
std::string UsageText() {
  const ServiceManagerNames names = PlatformServiceManagerNames();
  std::string text =
      "uso: trovasync [-c | -i | -d | --plan | --plan-totals | --check | --help | --version]\n";
  text += std::string("  (sem opção)  roda como ") + names.service + "\n";
  text += "  -c           modo console: o log também no terminal; segure ESC para parar\n";
  text += std::string("  -i           instala ") + names.registration + "\n";
  text += std::string("  -d           remove ") + names.registration + "\n";
  text +=
      "  --plan       mostra o que o próximo ciclo faria, sem alterar nada no HSM\n"
      "  --plan-totals  o mesmo, só com os totais (sem uma linha por usuário)\n"
      "  --check      confere se a configuração está completa para o serviço\n"
      "  --help       esta ajuda\n"
      "  --version    a versão do programa\n";
  return text;
}

void OnTerminationSignal(ServiceStatus& status, const char* name) {
  if (CurrentRunMode() == RunMode::Service) {
    status.DeliverStopControl();
    return;
  }
  ServiceLog::Write(LogLevel::Info, "Sinal de interrupcao recebido (%s)", WidenText(name));
  StopEvent::Notify(true);
}

// Loads the deployment values the run needs (support contact, password key,
// CA files). A deployment file that is missing, readable by others or
// malformed ends the run: the service must not work with guessed secrets.
// The settings helpers take the password key from the process's copy.
std::optional<Deployment> LoadDeploymentForRun() {
  Deployment deployment;
  DeploymentError error;
  if (!LoadDeploymentFile(GetDeploymentFilePath(), &deployment, &error)) {
    ServiceLog::Write(LogLevel::Error, "%s", WidenText(error.ForLog()));
    return std::nullopt;
  }
  SetCurrentDeployment(deployment);
  return deployment;
}

// The service procedure: the cycle outcomes for the status text, then the
// start-up reports, the host loop and the stopped report. `link` outlives
// the procedure: the signal thread may still report through it.
void ServiceMain(ServiceContext& context, ServiceStatus& status, ServiceManagerLink& link) {
  context.cycleObserver = [&status](const CycleOutcome& outcome) {
    status.RecordCycleOutcome(outcome);
  };
  status.RunServiceMain(link, [&context, &status] { RunUntilStopped(context, &status); });
  context.cycleObserver = nullptr;
}

// The dry run: the same folder, log and deployment as a run, then the plan
// instead of the host loop. No signal thread: nothing is changed, so an
// interrupted plan leaves nothing half done.
int RunPlanProgram(bool listUsers) {
  ServiceLog::SetBaseFolder(ResolveProgramFilesFolder());
  if (const Status log = ServiceLog::Probe(); !log.ok()) {
    std::fprintf(stderr, "trovasync: Não foi possível abrir o log %s\n", log.ToString().c_str());
    return kPlanReadFailed;
  }
  const std::optional<Deployment> deployment = LoadDeploymentForRun();
  if (!deployment) {
    std::fprintf(stderr, "trovasync: o arquivo de implantação não pôde ser lido (veja o log)\n");
    return kPlanReadFailed;
  }
  ServiceContext context(*deployment, GetRemovalAllowancePath());
  return RunPlan(context, listUsers);
}

}  // namespace

void RunUntilStopped(ServiceContext& context, ServiceStatus* status) {
  std::thread worker;
  try {
    worker = std::thread([&context] { WorkerThread(context); });
  } catch (const std::system_error&) {
    // Without a worker the host still waits for the stop request.
  }
  while (!StopEvent::IsSet()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (status != nullptr) status->Tick();
    if (host::EscapeKeyHeld()) {
      ServiceLog::Write(LogLevel::Info, "A tecla ESC foi pressionada");
      StopEvent::Notify(true);
    }
  }
  ServiceLog::Write(LogLevel::Info, "Servico em modo de encerramento");
  if (worker.joinable()) worker.join();
}

int RunServiceProgram(int argc, const char* const* argv) {
  SetRunMode(RunMode::Service);
  host::IgnoreBrokenPipe();
  // Before any secret is read (deployment file, settings), so no copy of
  // one can end up in a core file.
  KeepSecretsOutOfCoreDumps();
  // Only the forms the program knows: -i, -d, -c (letters of that set may
  // share one argument) and the word switches. Anything else is refused
  // before anything is installed, removed or run.
  static constexpr const char* kWords[] = {kPlanSwitch, kPlanTotalsSwitch, kCheckSwitch,
                                           kHelpSwitch, kVersionSwitch,    nullptr};
  if (const char* unknown = FirstUnknownSwitch(argc, argv, "idc", kWords)) {
    std::fprintf(stderr, "trovasync: opção desconhecida: %s\n%s", unknown, UsageText().c_str());
    return kExitUsage;
  }
  if (HasWordSwitch(argc, argv, kHelpSwitch)) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (HasWordSwitch(argc, argv, kVersionSwitch)) {
    std::fputs(VersionLine("trovasync").c_str(), stdout);
    return 0;
  }
  bool install = false, remove = false, console = false;
  ParseSwitches(argc, argv, "i", &install);
  if (install) {
    InstallService();
    return 0;
  }
  ParseSwitches(argc, argv, "d", &remove);
  if (remove) {
    UninstallService();
    return 0;
  }
  // The word switches are asked after i and d, as those letters always
  // came first, and before c: "--plan", "--plan-totals" and "--check" hold
  // neither i nor d, but "--check" holds a c.
  if (HasWordSwitch(argc, argv, kPlanSwitch)) return RunPlanProgram(true);
  if (HasWordSwitch(argc, argv, kPlanTotalsSwitch)) return RunPlanProgram(false);
  if (HasWordSwitch(argc, argv, kCheckSwitch)) return RunReadinessCheck();
  ParseSwitches(argc, argv, "c", &console);
  if (console) {
    SetRunMode(RunMode::Console);
    host::SetUpConsole();
  }

  const std::u16string programFilesFolder = ResolveProgramFilesFolder();
  ServiceLog::SetBaseFolder(programFilesFolder);
  if (const Status log = ServiceLog::Probe(); !log.ok()) {
    // Nothing can be logged, so the reason goes where an administrator
    // looks instead: standard error (the journal, under systemd) and the
    // service manager (the unit's status; on Windows the event log).
    const std::string text = "Não foi possível abrir o log " + log.ToString();
    std::fprintf(stderr, "trovasync: %s\n", text.c_str());
    ReportEarlyFailure(text);
    return 0;
  }
  // The service manager's side of this run, and the link it reports
  // through: both outlive the signal thread, which may deliver a stop at
  // any moment until it is stopped below.
  ServiceStatus status;
  const std::unique_ptr<ServiceManagerLink> link = MakePlatformServiceLink(status);
  // Signals are blocked before any other thread exists and are received by
  // one thread of their own, from here to the closing lines.
  host::StartSignalThread([&status](const char* name) { OnTerminationSignal(status, name); });

  ServiceLog::Write(LogLevel::Info, "Log iniciado");
  // The line names three numbers of the four-part version: major, minor and
  // the revision (the fourth part); the third is left out on purpose, so
  // 1.0.0.5 is logged as 1.0.5.
  ServiceLog::Write(LogLevel::Info, "Versao deste servico %d.%d.%d (maior, menor, revisao)",
                    TROVA_VERSION_MAJOR, TROVA_VERSION_MINOR, TROVA_VERSION_TWEAK);
  if (host::LowerProcessPriority()) {
    ServiceLog::Write(LogLevel::Info, "Esse processo estah executando com baixa prioridade de CPU");
  } else {
    ServiceLog::Write(LogLevel::Warning, "Nao foi possivel diminuir a prioridade deste processo");
    ServiceLog::Write(LogLevel::Info, "Esse processo estah executando com prioridade normal");
  }
  if (console) {
    ServiceLog::Write(LogLevel::Info,
                      "Modo console. Pressione e segure a tecla ESC para cancelar a execucao");
  } else {
    ServiceLog::Write(LogLevel::Info, "Servico iniciado");
  }
  if (const std::optional<Deployment> deployment = LoadDeploymentForRun()) {
    ServiceLog::Write(LogLevel::Info, "Para atendimento de suporte envie e-mail para %s",
                      WidenText(deployment->SupportContact()));
    ServiceLog::Write(LogLevel::Info, "Variaveis inicializadas");
    // Everything the run keeps, for as long as it lasts.
    ServiceContext context(*deployment, GetRemovalAllowancePath());
    if (console) {
      if (!StopEvent::IsSet()) RunUntilStopped(context, nullptr);
    } else if (!StartServiceDispatcher(
                   [&context, &status, &link] { ServiceMain(context, status, *link); }) &&
               isatty(STDERR_FILENO)) {
      // The dispatcher refuses a program started from a shell, and the run
      // ends as it always did; someone who typed it (or --help) at a
      // terminal is told how the program is meant to run.
      std::fprintf(stderr,
                   "trovasync: este programa roda como %s; use -c para o modo console, -i para "
                   "instalar o serviço, -d para removê-lo, --plan para ver o que o próximo ciclo "
                   "faria ou --check para conferir se a configuração está completa.\n",
                   PlatformServiceManagerNames().service);
    }
  }
  host::StopSignalThread();

  ServiceLog::Write(LogLevel::Info, "Servico parado");
  ServiceLog::Write(LogLevel::Info, "Variaveis finalizadas");
  ServiceLog::Write(LogLevel::Info, "Log parado");
  if (console) host::RestoreConsole();
  return 0;
}

}  // namespace trova
