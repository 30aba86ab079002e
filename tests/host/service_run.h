// Running trovasync as a process in the host tests: a base folder of its own,
// a notification socket read on a thread of its own (systemd reads its socket
// at once; an unread socket would hold the service up after ten datagrams),
// waiting with a deadline, and the check that a log tail is an interleaving
// of several threads' line sequences. Test-only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/notify_socket.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/product_base.h"
#include "tests/support/wait.h"

namespace trova::testkit {

// Every datagram that reaches the socket, as fields, in arrival order.
class NotifyCollector {
 public:
  explicit NotifyCollector(const std::string& path) : receiver_(path) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (auto datagram = receiver_.Next(std::chrono::milliseconds(100))) {
          std::lock_guard<std::mutex> guard(mutex_);
          reports_.push_back(NotifyFields(*datagram));
        }
      }
    });
  }
  ~NotifyCollector() {
    stop_ = true;
    thread_.join();
  }
  NotifyCollector(const NotifyCollector&) = delete;
  NotifyCollector& operator=(const NotifyCollector&) = delete;

  const std::string& path() const { return receiver_.path(); }

  std::vector<std::map<std::string, std::string>> Reports() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reports_;
  }

  // "4/2" (state/checkpoint) per report.
  std::vector<std::string> StatesAndCheckpoints() {
    std::vector<std::string> out;
    for (auto& r : Reports()) out.push_back(r["X_TROVA_STATE"] + "/" + r["X_TROVA_CHECKPOINT"]);
    return out;
  }

 private:
  NotifyReceiver receiver_;
  std::mutex mutex_;
  std::vector<std::map<std::string, std::string>> reports_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A base folder with the product's folders, the deployment file and, when
// given, the settings file.
class ServiceBase : public ProductBase {
 public:
  explicit ServiceBase(const std::string& settings = "") {
    WriteDeployment();
    if (!settings.empty()) WriteSettings(settings);
  }
};

// The start-up lines of a service-mode run, up to "Variaveis inicializadas".
inline std::vector<std::string> ServiceStartLines() {
  return {
      "Info|Log iniciado",
      "Info|Versao deste servico 1.0.5 (maior, menor, revisao)",
      "Info|Esse processo estah executando com baixa prioridade de CPU",
      "Info|Servico iniciado",
      std::string("Info|Para atendimento de suporte envie e-mail para ") + kTestSupportContact,
      "Info|Variaveis inicializadas",
  };
}

inline std::vector<std::string> ClosingLines() {
  return {"Info|Servico parado", "Info|Variaveis finalizadas", "Info|Log parado"};
}

// True when `lines` is exactly a merge of `sequences`, each kept in its own
// order (lines written by different threads interleave freely).
inline bool IsInterleaving(const std::vector<std::string>& lines,
                           const std::vector<std::vector<std::string>>& sequences) {
  std::vector<size_t> next(sequences.size(), 0);
  std::function<bool(size_t)> from = [&](size_t at) {
    if (at == lines.size()) {
      for (size_t s = 0; s < sequences.size(); ++s) {
        if (next[s] != sequences[s].size()) return false;
      }
      return true;
    }
    for (size_t s = 0; s < sequences.size(); ++s) {
      if (next[s] < sequences[s].size() && sequences[s][next[s]] == lines[at]) {
        ++next[s];
        if (from(at + 1)) return true;
        --next[s];
      }
    }
    return false;
  };
  return from(0);
}

}  // namespace trova::testkit
