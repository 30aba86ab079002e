// Test doubles of the manager's screen that need no toolkit: a service
// manager with a settable state, and message-box answers from a queue that
// record every box. The Qt dialog's, the Win32 dialog's and the model's
// tests share them. Test-only; single-threaded.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "manager/core/messages.h"
#include "manager/core/service_manager.h"

namespace trova::testkit {

class FakeServiceManager : public ServiceManager {
 public:
  bool reachable = true;
  ServiceState state = ServiceState::kStopped;
  int startError = 0;
  int stopError = 0;
  int starts = 0;
  int stops = 0;
  int queries = 0;

  ServiceQuery Query(ServiceState* out) override {
    ++queries;
    if (!reachable) return ServiceQuery::kNoManager;
    *out = state;
    return ServiceQuery::kKnown;
  }
  std::string QueryProblem() const override { return reachable ? "" : "unreachable"; }
  int Start() override {
    ++starts;
    return startError;
  }
  int Stop() override {
    ++stops;
    return stopError;
  }
};

// What a message-box seam of a test answers: the queued answers in turn,
// then "No" to questions and "OK" to the rest; every box is kept.
class ScriptedAnswers {
 public:
  std::vector<Message> shown;
  std::deque<MessageAnswer> answers;

  MessageAnswer Answer(const Message& message) {
    shown.push_back(message);
    if (!answers.empty()) {
      const MessageAnswer a = answers.front();
      answers.pop_front();
      return a;
    }
    return message.buttons == MessageButtons::kYesNo ? MessageAnswer::kNo : MessageAnswer::kOk;
  }
};

}  // namespace trova::testkit
