/*
 * Keeps one stop flag for the whole process and wraps it as a pair of callbacks, so every
 * StopRequest made here reads and sets the same flag.
 */
#include "service/host/stop_event.h"

#include <mutex>

#include "service/log/service_log.h"

namespace trova {

StopRequest HostStopRequest() {
  return StopRequest{[] { return StopEvent::IsSet(); }, [] { StopEvent::Notify(true); }};
}

}  // namespace trova

namespace trova::StopEvent {
namespace {

// Built on first use, which makes the lock usable during another file's static initialisation.
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}
bool g_stop = false;

}  // namespace

bool IsSet() {
  std::lock_guard<std::mutex> guard(StateLock());
  return g_stop;
}

void Notify(bool stop) {
  if (stop) {
    ServiceLog::Write(LogLevel::Info, "Notificacao de 'shutdown' recebida");
  } else {
    ServiceLog::Write(LogLevel::Info, "Notificacao para continuar o servico recebida");
  }
  SetQuietly(stop);
}

void SetQuietly(bool stop) {
  std::lock_guard<std::mutex> guard(StateLock());
  g_stop = stop;
}

}  // namespace trova::StopEvent
