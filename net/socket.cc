// The connect of socket.h, the same on every platform: the steps that
// differ are in socket_<platform>.cc (socket_platform.h).
#include "net/socket.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "net/socket_platform.h"

namespace trova::net {
namespace {

ConnectStatus Failure(ConnectOutcome outcome, int error) {
  ConnectStatus status;
  status.outcome = outcome;
  status.error = error;
  if (error != 0) status.detail = ErrorText(error);
  return status;
}

// What a failed connect's error code stands for; anything but a refusal or
// the system's time limit is an unreachable peer.
ConnectOutcome OutcomeOfError(int error) {
  const std::pair<int, ConnectOutcome> kOutcomes[] = {
      {platform::kRefusedError, ConnectOutcome::kRefused},
      {platform::kTimedOutError, ConnectOutcome::kTimedOut},
  };
  for (const auto& [code, outcome] : kOutcomes) {
    if (code == error) return outcome;
  }
  return ConnectOutcome::kUnreachable;
}

// Rounded up: a connect never gives up before its deadline.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

ConnectStatus Connect(const std::string& host, std::uint16_t port, const ConnectOptions& options,
                      Socket* out) {
  *out = kNoSocket;
  if (!StartSockets()) return Failure(ConnectOutcome::kUnreachable, LastError());
  std::vector<platform::Endpoint> endpoints;
  if (const int rc = platform::Resolve(host, port, &endpoints); rc != 0) {
    return Failure(ConnectOutcome::kNotResolved, rc);
  }
  const int slice = static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(options.slice.count(), 1, INT_MAX));
  ConnectStatus last = Failure(ConnectOutcome::kUnreachable, 0);
  for (const platform::Endpoint& endpoint : endpoints) {
    const Socket s = platform::OpenNonBlocking(endpoint);
    if (s == kNoSocket) {
      last = Failure(ConnectOutcome::kUnreachable, LastError());
      continue;
    }
    int error = platform::StartConnect(s, endpoint);
    while (error == platform::kInProgress) {
      const int left = MillisecondsLeft(options.deadline);
      if (left <= 0) {
        Close(s);
        return Failure(ConnectOutcome::kTimedOut, 0);
      }
      switch (platform::WaitConnectEnded(s, std::min(left, slice))) {
        case WaitResult::kReady:
          error = platform::ConnectResult(s);
          break;
        case WaitResult::kFailed:
          error = LastError();
          break;
        case WaitResult::kTimedOut:
          // Asked only once a slice has passed without the peer.
          if (options.cancel && options.cancel()) {
            Close(s);
            return Failure(ConnectOutcome::kCancelled, 0);
          }
          break;
      }
    }
    if (error != platform::kConnectedNow) {
      Close(s);
      last = Failure(OutcomeOfError(error), error);
      continue;
    }
    if (options.blocking) SetBlocking(s, true);
    if (options.keepAlive) SetKeepAlive(s, true);
    *out = s;
    return {};
  }
  return last;
}

}  // namespace trova::net
