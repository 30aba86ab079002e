/*
 * Checks that StopEvent::Notify changes the stop flag and logs one line, while SetQuietly changes
 * the same flag and logs nothing. The flag belongs to the process, not to a test, so the fixture
 * clears it before and after each one.
 */
#include "service/host/stop_event.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "service/log/run_mode.h"
#include "service/log/service_log.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

class StopEventTest : public ::testing::Test {
 protected:
  StopEventTest() {
    base_.UseForServiceLog();
    SetRunMode(RunMode::Service);
    StopEvent::SetQuietly(false);
  }
  ~StopEventTest() override { StopEvent::SetQuietly(false); }

  std::string Log() const { return base_.LogText(); }

  testkit::ProductBase base_;
};

// The size test comes first because the subtraction is unsigned: 2 - 3 would wrap.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(StopEventTest, NotifyStopLogsAndSets) {
  EXPECT_FALSE(StopEvent::IsSet());
  StopEvent::Notify(true);
  EXPECT_TRUE(StopEvent::IsSet());
  EXPECT_TRUE(EndsWith(Log(), "] [Info] Notificacao de 'shutdown' recebida\r\n")) << Log();
  // The first newline is also the last character, so exactly one line was written.
  EXPECT_EQ(Log().find('\n'), Log().size() - 1);
}

TEST_F(StopEventTest, NotifyContinueLogsAndClears) {
  // Set beforehand, so that the cleared flag can only come from Notify.
  StopEvent::SetQuietly(true);
  StopEvent::Notify(false);
  EXPECT_FALSE(StopEvent::IsSet());
  EXPECT_TRUE(EndsWith(Log(), "] [Info] Notificacao para continuar o servico recebida\r\n"))
      << Log();
}

TEST_F(StopEventTest, SetQuietlyWritesNothing) {
  StopEvent::SetQuietly(true);
  EXPECT_TRUE(StopEvent::IsSet());
  StopEvent::SetQuietly(false);
  EXPECT_FALSE(StopEvent::IsSet());
  EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace trova
