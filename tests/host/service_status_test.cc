// The status record, ReportStatus, ControlHandler and ServiceMain's sequence,
// with a recording link in place of the service manager (the notification
// socket itself is exercised in notify_link_test.cc).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "service/host/service_control.h"
#include "service/host/stop_event.h"
#include "service/log/run_mode.h"
#include "service/log/service_log.h"
#include "tests/host/notify_socket.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

using testkit::LogMessages;
using testkit::TempDir;

struct Report {
  uint32_t state;
  uint32_t checkpoint;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.state << "," << r.checkpoint << "}";
}

// Records every report the logic makes; refuses those `accept` says no to.
class RecordingLink : public ServiceManagerLink {
 public:
  bool registers = true;
  std::function<bool(size_t index)> accept = [](size_t) { return true; };

  bool Register() override { return registers; }
  bool Publish(const ServiceStatusRecord& record, const std::string& text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.push_back(record);
    texts_.push_back(text);
    return accept(records_.size() - 1);
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Report> out;
    for (const auto& r : records_) out.push_back({r.currentState, r.checkPoint});
    return out;
  }
  std::vector<ServiceStatusRecord> Records() {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<ServiceStatusRecord> records_;
  std::vector<std::string> texts_;
};

constexpr uint32_t S = kServiceStopped, P = kServiceStartPending, E = kServiceStopPending,
                   R = kServiceRunning;

class ServiceStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::MakeProductFolders(base_.path(), true);
    ServiceLog::SetBaseFolder(WidenText(base_.path()));
    SetRunMode(RunMode::Service);
    StopEvent::SetQuietly(false);
  }
  void TearDown() override { StopEvent::SetQuietly(false); }
  std::vector<std::string> Log() { return LogMessages(testkit::LogPathBelow(base_.path())); }

  TempDir base_;
  // A fresh object per test, as a run of the program has; a case that needs
  // another fresh one replaces it.
  std::unique_ptr<ServiceStatus> status_ = std::make_unique<ServiceStatus>();
};

// The stop and the shutdown control end the run the same way: three lines
// from the handler, two stop-pending reports, the host loop's last poll, and
// stopped with checkpoint 0 and no failure code.
TEST_F(ServiceStatusTest, StopAndShutdownControlsEndTheRun) {
  for (uint32_t control : {kServiceControlStop, kServiceControlShutdown}) {
    SCOPED_TRACE(control);
    status_ = std::make_unique<ServiceStatus>();
    StopEvent::SetQuietly(false);
    std::remove(testkit::LogPathBelow(base_.path()).c_str());
    RecordingLink link;
    int loops = 0;
    status_->RunServiceMain(link, [&] {
      ++loops;
      status_->Report(kKeepState, kNextCheckpoint);  // one poll of the host loop
      status_->HandleControl(control);
      EXPECT_TRUE(StopEvent::IsSet());
      status_->Report(kKeepState, kNextCheckpoint);  // the poll that sees the stop
    });
    EXPECT_EQ(loops, 1);
    EXPECT_EQ(link.Reports(),
              (std::vector<Report>{
                  {P, 0}, {P, 1}, {R, 2}, {R, 3}, {R, 4}, {E, 5}, {E, 6}, {E, 7}, {S, 0}}));
    const ServiceStatusRecord last = link.Records().back();
    EXPECT_EQ(last.win32ExitCode, 0u);
    EXPECT_EQ(last.serviceSpecificExitCode, 0u);
    EXPECT_EQ(last.serviceType, kServiceWin32OwnProcess);
    EXPECT_EQ(last.controlsAccepted, 5u);
    EXPECT_EQ(last.waitHint, 2000u);
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "Info|Notificacao para continuar o servico recebida",
                         "Info|Inicio da requisicao para termino do servico",
                         "Info|Notificacao de 'shutdown' recebida",
                         "Info|Todas as funcoes foram notificadas para termino do servico",
                     }));
    const auto texts = link.Texts();
    EXPECT_EQ(texts.front(), "Iniciando");
    EXPECT_EQ(texts[2], "Em execução");
    EXPECT_EQ(texts[5], "Encerrando");
    EXPECT_EQ(texts.back(), "Parado");
  }
}

// A stop that arrives before ServiceMain has registered its handler (and
// so before the stop request is cleared) is not lost: the host loop never
// runs and the service goes straight to stopped.
TEST_F(ServiceStatusTest, StopBeforeRegistrationIsKept) {
  status_->DeliverStopControl();
  EXPECT_TRUE(Log().empty());  // nothing handled yet
  RecordingLink link;
  bool looped = false;
  status_->RunServiceMain(link, [&] { looped = true; });
  EXPECT_FALSE(looped);
  EXPECT_TRUE(StopEvent::IsSet());
  EXPECT_EQ(link.Reports(), (std::vector<Report>{{P, 0}, {E, 1}, {E, 2}, {E, 3}, {R, 4}, {S, 0}}));
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "Info|Inicio da requisicao para termino do servico",
                       "Info|Notificacao de 'shutdown' recebida",
                       "Info|Todas as funcoes foram notificadas para termino do servico",
                       "Info|Notificacao para continuar o servico recebida",
                   }));
}

// Controls as the Windows handler delivers them, at each point of the run:
// before registration a shutdown is kept like a stop and an interrogate is
// dropped (nothing could be reported yet); while registered each is
// handled; after the stopped report none is.
TEST_F(ServiceStatusTest, DeliveredControlsFollowTheRegistration) {
  status_->DeliverControl(kServiceControlInterrogate);
  status_->DeliverControl(kServiceControlShutdown);
  EXPECT_TRUE(Log().empty());
  RecordingLink early;
  status_->RunServiceMain(early, [] { ADD_FAILURE() << "the host loop ran after a shutdown"; });
  EXPECT_EQ(early.Reports(), (std::vector<Report>{{P, 0}, {E, 1}, {E, 2}, {E, 3}, {R, 4}, {S, 0}}));

  status_ = std::make_unique<ServiceStatus>();
  StopEvent::SetQuietly(false);
  RecordingLink link;
  std::vector<Report> interrogated;
  status_->RunServiceMain(link, [&] {
    const size_t before = link.Reports().size();
    status_->DeliverControl(kServiceControlInterrogate);
    const auto reports = link.Reports();
    interrogated.assign(reports.begin() + static_cast<long>(before), reports.end());
    status_->DeliverControl(kServiceControlShutdown);
    EXPECT_TRUE(StopEvent::IsSet());
  });
  EXPECT_EQ(interrogated, (std::vector<Report>{{R, 4}}));
  const size_t reports = link.Reports().size();
  EXPECT_EQ(link.Reports().back(), (Report{S, 0}));
  const size_t lines = Log().size();
  for (uint32_t control :
       {kServiceControlStop, kServiceControlShutdown, kServiceControlInterrogate}) {
    status_->DeliverControl(control);
  }
  EXPECT_EQ(link.Reports().size(), reports);
  EXPECT_EQ(Log().size(), lines);
}

// Once the stopped state has been reported, a late stop is ignored.
TEST_F(ServiceStatusTest, StopAfterTheEndIsIgnored) {
  RecordingLink link;
  status_->RunServiceMain(link, [] { StopEvent::SetQuietly(true); });
  const size_t reports = link.Reports().size();
  const size_t lines = Log().size();
  status_->DeliverStopControl();
  EXPECT_EQ(link.Reports().size(), reports);
  EXPECT_EQ(Log().size(), lines);
}

// Without a registered handler nothing can be reported: the error line, the
// failure codes, bounded attempts, and no host loop.
TEST_F(ServiceStatusTest, HandlerNotRegistered) {
  RecordingLink link;
  link.registers = false;
  bool looped = false;
  status_->RunServiceMain(link, [&] { looped = true; });
  EXPECT_FALSE(looped);
  EXPECT_TRUE(link.Reports().empty());
  const ServiceStatusRecord record = status_->Current();
  EXPECT_EQ(record.currentState, S);
  EXPECT_EQ(record.win32ExitCode, 1066u);
  // The refused report overwrites the registration's code 1 with 2.
  EXPECT_EQ(record.serviceSpecificExitCode, 2u);
  std::vector<std::string> expected = {"Erro|Nao foi possivel registar Service Controle Handler"};
  for (int i = 0; i < kMaxReportAttempts; ++i) {
    expected.push_back("Erro|Impossivel setar o status do servico");
  }
  EXPECT_EQ(Log(), expected);
  status_->DeliverStopControl();  // the run is over: ignored
  EXPECT_EQ(Log().size(), expected.size());
}

// A refused report: error line, failure codes 1066/2, and the repeat
// announces the stopped state with the next checkpoint. The codes stay on
// the record up to the last report.
TEST_F(ServiceStatusTest, RefusedReportIsRepeatedAsStopped) {
  RecordingLink link;
  link.accept = [](size_t index) { return index != 2; };  // step 7, running
  status_->RunServiceMain(link, [&] { status_->HandleControl(kServiceControlStop); });
  EXPECT_EQ(link.Reports(),
            (std::vector<Report>{{P, 0}, {P, 1}, {R, 2}, {S, 3}, {S, 4}, {E, 5}, {E, 6}, {S, 0}}));
  const ServiceStatusRecord last = link.Records().back();
  EXPECT_EQ(last.win32ExitCode, 1066u);
  EXPECT_EQ(last.serviceSpecificExitCode, 2u);
  EXPECT_EQ(link.Texts().back(), "Parado com falha (código 1066, código específico 2)");
  EXPECT_EQ(Log()[1], "Erro|Impossivel setar o status do servico");
}

// A manager that refuses everything: each ReportStatus gives up after the
// bounded number of attempts.
TEST_F(ServiceStatusTest, RepeatedRefusalIsBounded) {
  RecordingLink link;
  link.accept = [](size_t) { return false; };
  size_t attemptsOfOneCall = 0, errorsOfOneCall = 0;
  std::vector<Report> oneCall;
  status_->RunServiceMain(link, [&] {
    const size_t before = link.Reports().size(), linesBefore = Log().size();
    status_->Report(kKeepState, kNextCheckpoint);
    const auto reports = link.Reports();
    oneCall.assign(reports.begin() + static_cast<long>(before), reports.end());
    attemptsOfOneCall = reports.size() - before;
    errorsOfOneCall = Log().size() - linesBefore;
    StopEvent::SetQuietly(true);
  });
  EXPECT_EQ(attemptsOfOneCall, static_cast<size_t>(kMaxReportAttempts));
  EXPECT_EQ(errorsOfOneCall, static_cast<size_t>(kMaxReportAttempts));
  ASSERT_EQ(oneCall.size(), 3u);
  // Every attempt after the first announces stopped, checkpoints in a row.
  EXPECT_EQ(oneCall[1].state, S);
  EXPECT_EQ(oneCall[2].state, S);
  EXPECT_EQ(oneCall[1].checkpoint, oneCall[0].checkpoint + 1);
  EXPECT_EQ(oneCall[2].checkpoint, oneCall[1].checkpoint + 1);
}

// Any other control only advances the checkpoint and re-reports the state.
TEST_F(ServiceStatusTest, InterrogateAdvancesTheCheckpointOnly) {
  RecordingLink link;
  std::vector<Report> during;
  size_t linesBefore = 0, linesAfter = 0;
  status_->RunServiceMain(link, [&] {
    linesBefore = Log().size();
    const size_t before = link.Reports().size();
    status_->HandleControl(kServiceControlInterrogate);
    const auto reports = link.Reports();
    during.assign(reports.begin() + static_cast<long>(before), reports.end());
    linesAfter = Log().size();
    StopEvent::SetQuietly(true);
  });
  EXPECT_EQ(during, (std::vector<Report>{{R, 4}}));
  EXPECT_EQ(linesAfter, linesBefore);
}

// Reports are made only in service mode; in console mode the record still
// changes but nobody is told, not even of a missing handler.
TEST_F(ServiceStatusTest, ConsoleModeUpdatesTheRecordOnly) {
  SetRunMode(RunMode::Console);
  status_->Report(static_cast<int32_t>(kServiceRunning), 5);
  status_->Report(kKeepState, kNextCheckpoint);
  ServiceStatusRecord record = status_->Current();
  EXPECT_EQ(record.currentState, R);
  EXPECT_EQ(record.checkPoint, 6u);
  EXPECT_EQ(record.win32ExitCode, 0u);
  EXPECT_TRUE(Log().empty());

  SetRunMode(RunMode::Service);  // no handler registered: refused
  status_->Report(kKeepState, kNextCheckpoint);
  record = status_->Current();
  EXPECT_EQ(record.currentState, S);
  EXPECT_EQ(record.win32ExitCode, 1066u);
  EXPECT_EQ(Log().size(), static_cast<size_t>(kMaxReportAttempts));
}

// Reports from the handler's thread and the service thread never interleave
// their record updates: every checkpoint is reported exactly once.
TEST_F(ServiceStatusTest, ConcurrentReportsAreSerialised) {
  RecordingLink link;
  status_->RunServiceMain(link, [&] {
    std::thread other([this] {
      for (int i = 0; i < 200; ++i) status_->HandleControl(kServiceControlInterrogate);
    });
    for (int i = 0; i < 200; ++i) status_->Report(kKeepState, kNextCheckpoint);
    other.join();
    StopEvent::SetQuietly(true);
  });
  const auto reports = link.Reports();
  ASSERT_EQ(reports.size(), 4u + 400u + 1u);
  for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i].checkpoint, i);
}

// The last cycle's outcome reaches the next report's text.
TEST_F(ServiceStatusTest, CycleOutcomeShowsInTheNextReport) {
  RecordingLink link;
  status_->RunServiceMain(link, [&] {
    CycleOutcome outcome;
    outcome.finishedAt = static_cast<int64_t>(std::time(nullptr));
    outcome.directoryRead = outcome.hsmReached = outcome.reconciled = true;
    outcome.members = 2;
    outcome.created = 2;
    status_->RecordCycleOutcome(outcome);
    status_->Report(kKeepState, kNextCheckpoint);
    StopEvent::SetQuietly(true);
  });
  const auto texts = link.Texts();
  ASSERT_GE(texts.size(), 6u);
  EXPECT_EQ(texts[3], "Em execução");
  EXPECT_EQ(texts[4].rfind("Em execução. Último ciclo ", 0), 0u) << texts[4];
  EXPECT_NE(texts[4].find(": 2 membros, 2 criados, 0 desbloqueados, 0 bloqueados, 0 removidos, "
                          "0 falhas"),
            std::string::npos)
      << texts[4];
}

class ScopedUtc {
 public:
  ScopedUtc() : env_("TZ", "UTC") { tzset(); }
  ~ScopedUtc() { tzset(); }

 private:
  testkit::ScopedEnv env_;
};

TEST(ComposeStatusTextTest, StatesFailuresAndOutcomes) {
  ScopedUtc utc;
  constexpr int64_t kAt = 1797330662;  // 15/12/2026 10:31:02 UTC
  auto outcome = [](bool dir, bool hsm, bool rec, int32_t m, int32_t c, int32_t u, int32_t b,
                    int32_t r, int32_t f) {
    CycleOutcome o;
    o.finishedAt = kAt;
    o.directoryRead = dir;
    o.hsmReached = hsm;
    o.reconciled = rec;
    o.members = m;
    o.created = c;
    o.unblocked = u;
    o.blocked = b;
    o.removed = r;
    o.failures = f;
    return o;
  };
  struct Case {
    uint32_t state;
    uint32_t exitCode, specific;
    std::optional<CycleOutcome> cycle;
    std::string text;
    bool logFailing = false;
  };
  const Case cases[] = {
      {S, 0, 0, std::nullopt, "Parado"},
      {P, 0, 0, std::nullopt, "Iniciando"},
      {E, 0, 0, std::nullopt, "Encerrando"},
      {R, 0, 0, std::nullopt, "Em execução"},
      {7, 0, 0, std::nullopt, "Estado 7"},
      {S, 1066, 1, std::nullopt, "Parado com falha (código 1066, código específico 1)"},
      {R, 0, 0, outcome(true, true, true, 12, 3, 9, 0, 0, 0),
       "Em execução. Último ciclo 15/12/2026 10:31:02: 12 membros, 3 criados, 9 desbloqueados, "
       "0 bloqueados, 0 removidos, 0 falhas"},
      {E, 0, 0, outcome(true, true, true, 1, 1, 1, 1, 1, 1),
       "Encerrando. Último ciclo 15/12/2026 10:31:02: 1 membro, 1 criado, 1 desbloqueado, "
       "1 bloqueado, 1 removido, 1 falha"},
      {R, 0, 0, outcome(false, false, false, 0, 0, 0, 0, 0, 0),
       "Em execução. Último ciclo 15/12/2026 10:31:02: falha na consulta ao grupo do Active "
       "Directory"},
      {R, 0, 0, outcome(true, false, false, 5, 0, 0, 0, 0, 0),
       "Em execução. Último ciclo 15/12/2026 10:31:02: 5 membros; falha no acesso ao HSM"},
      {R, 0, 0, outcome(true, true, false, 0, 0, 0, 0, 0, 0),
       "Em execução. Último ciclo 15/12/2026 10:31:02: 0 membros; reconciliação interrompida"},
      // Lines that miss the log file go to the journal, and the status says so.
      {R, 0, 0, std::nullopt,
       "Em execução; o log não está sendo gravado (as linhas vão para o journal)", true},
      {R, 0, 0, outcome(true, true, true, 2, 2, 0, 0, 0, 0),
       "Em execução; o log não está sendo gravado (as linhas vão para o journal). Último ciclo "
       "15/12/2026 10:31:02: 2 membros, 2 criados, 0 desbloqueados, 0 bloqueados, 0 removidos, "
       "0 falhas",
       true},
      {S, 1066, 2, std::nullopt,
       "Parado com falha (código 1066, código específico 2); o log não está sendo gravado (as "
       "linhas vão para o journal)",
       true},
  };
  for (const Case& c : cases) {
    ServiceStatusRecord record;
    record.currentState = c.state;
    record.win32ExitCode = c.exitCode;
    record.serviceSpecificExitCode = c.specific;
    EXPECT_EQ(ComposeStatusText(record, c.cycle, c.logFailing), c.text);
  }
}

}  // namespace
}  // namespace trova
