// The fixture of tests that run trovasync.exe under the Windows service
// control manager: TrovasyncUnderTest prepared before each case, the case
// skipped when the machine has a trovasync of its own. A derived SetUp
// calls this one first and returns if it skipped or failed. Test-only.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/windows_service.h"

namespace trova::testkit {

class TrovasyncServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    switch (trovasync_.Prepare(TROVASYNC_PATH)) {
      case TrovasyncUnderTest::Prepared::kReady:
        break;
      case TrovasyncUnderTest::Prepared::kOccupied:
        GTEST_SKIP() << trovasync_.why();
      case TrovasyncUnderTest::Prepared::kFailed:
        FAIL() << trovasync_.why();
    }
  }

  TrovasyncUnderTest trovasync_;
};

}  // namespace trova::testkit
