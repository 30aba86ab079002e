// How a long step learns that it should stop, and how it asks for a stop.
// The owner of the stop (the service host) hands one of these down to the
// steps that must honour it (the group query, the reconciliation, the
// cycle), so that those layers never reach up into the host; tests hand
// down their own.
//
// Both functions may be empty: an empty `isSet` never asks to stop, an empty
// `request` ignores the request. The functions must be callable from the
// thread that runs the step; the host's are thread-safe.
#pragma once

#include <functional>

namespace trova {

struct StopRequest {
  std::function<bool()> isSet;
  std::function<void()> request;

  bool IsSet() const { return isSet && isSet(); }
  void Request() const {
    if (request) request();
  }
};

}  // namespace trova
