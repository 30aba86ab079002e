// The service manager on Linux: systemd over D-Bus (sd-bus). Each call opens
// its own bus connection and closes it, and every method call has a time
// limit, so a stuck bus cannot hold the dialog for ever.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "manager/core/service_manager.h"

namespace trova {
namespace {

constexpr char kUnit[] = "trovasync.service";
constexpr char kDestination[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
constexpr uint64_t kCallTimeoutUsec = 25ull * 1000 * 1000;

struct ActiveStateRow {
  const char* activeState;
  ServiceState state;
};
// Every other ActiveState (activating, deactivating, reloading, ...) is the
// undefined state: the service is on its way somewhere.
constexpr ActiveStateRow kActiveStates[] = {
    {"active", ServiceState::kRunning},
    {"inactive", ServiceState::kStopped},
    {"failed", ServiceState::kStopped},
};

// Owns one bus connection and the error and reply of the last call.
class Bus {
 public:
  Bus() = default;
  ~Bus() {
    sd_bus_message_unref(reply_);
    sd_bus_error_free(&error_);
    sd_bus_flush_close_unref(bus_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The user scope first tries the manager's private socket, which needs no
  // message bus daemon (a user manager started without a session bus has
  // only that), then the session bus.
  int Open() {
    const char* scope = std::getenv("TROVA_SYSTEMD_SCOPE");
    if (scope == nullptr || std::strcmp(scope, "user") != 0) return sd_bus_open_system(&bus_);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
      const std::string address = std::string("unix:path=") + runtime + "/systemd/private";
      if (sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
          sd_bus_start(bus_) >= 0) {
        return 0;
      }
      bus_ = sd_bus_flush_close_unref(bus_);
    }
    return sd_bus_open_user(&bus_);
  }

  // Calls a method whose arguments are all strings; <0 (an -errno) on failure.
  int Call(const char* path, const char* interface, const char* member,
           std::initializer_list<const char*> args) {
    sd_bus_message* call = nullptr;
    reply_ = sd_bus_message_unref(reply_);
    sd_bus_error_free(&error_);
    int r = sd_bus_message_new_method_call(bus_, &call, kDestination, path, interface, member);
    for (const char* arg : args) {
      if (r >= 0) r = sd_bus_message_append_basic(call, 's', arg);
    }
    if (r >= 0) r = sd_bus_call(bus_, call, kCallTimeoutUsec, &error_, &reply_);
    sd_bus_message_unref(call);
    return r;
  }

  // The errno of the last failed call, never 0.
  int ErrorNumber(int r) const {
    int err = sd_bus_error_is_set(&error_) ? sd_bus_error_get_errno(&error_) : -r;
    return err > 0 ? err : EIO;
  }

  sd_bus_message* reply() { return reply_; }

 private:
  sd_bus* bus_ = nullptr;
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
  sd_bus_message* reply_ = nullptr;
};

bool ReadStringProperty(Bus& bus, const char* path, const char* name, std::string* value) {
  if (bus.Call(path, "org.freedesktop.DBus.Properties", "Get", {kUnitInterface, name}) < 0) {
    return false;
  }
  const char* text = nullptr;
  if (sd_bus_message_enter_container(bus.reply(), 'v', "s") < 0 ||
      sd_bus_message_read_basic(bus.reply(), 's', &text) < 0 || text == nullptr) {
    return false;
  }
  *value = text;
  return true;
}

// Why a query failed, in words.
struct QueryProblemRow {
  ServiceQuery query;
  const char* text;
};
constexpr QueryProblemRow kQueryProblems[] = {
    {ServiceQuery::kNotInstalled,
     "o serviço trovasync não está instalado (o systemd não tem a unidade trovasync.service)"},
    {ServiceQuery::kNoManager,
     "nenhum gerenciador de serviços responde: o barramento do sistema não está acessível ou o "
     "systemd não é o PID 1 deste sistema; sem ele, rode o serviço em primeiro plano com "
     "trovasync -c"},
};

class SystemdServiceManager : public ServiceManager {
 public:
  ServiceQuery Query(ServiceState* state) override {
    last_ = Ask(state);
    return last_;
  }

  std::string QueryProblem() const override {
    for (const QueryProblemRow& row : kQueryProblems) {
      if (row.query == last_) return row.text;
    }
    return "";
  }

  int Start() override { return Request("StartUnit"); }
  int Stop() override { return Request("StopUnit"); }

 private:
  static ServiceQuery Ask(ServiceState* state) {
    // No bus to connect to, or a bus where nobody owns systemd's name
    // (systemd is not PID 1), or no answer in time: no manager to ask.
    Bus bus;
    if (bus.Open() < 0) return ServiceQuery::kNoManager;
    if (bus.Call(kManagerPath, kManagerInterface, "LoadUnit", {kUnit}) < 0) {
      return ServiceQuery::kNoManager;
    }
    const char* object = nullptr;
    if (sd_bus_message_read_basic(bus.reply(), 'o', &object) < 0 || object == nullptr) {
      return ServiceQuery::kNoManager;
    }
    // LoadUnit answers for a unit that is not installed too (LoadState
    // "not-found", or "masked" after the package was removed); such a unit
    // has no state to show.
    const std::string path = object;
    std::string loadState, activeState;
    if (!ReadStringProperty(bus, path.c_str(), "LoadState", &loadState)) {
      return ServiceQuery::kNoManager;
    }
    if (loadState != "loaded") return ServiceQuery::kNotInstalled;
    if (!ReadStringProperty(bus, path.c_str(), "ActiveState", &activeState)) {
      return ServiceQuery::kNoManager;
    }
    *state = ServiceState::kUndefined;
    for (const ActiveStateRow& row : kActiveStates) {
      if (activeState == row.activeState) *state = row.state;
    }
    return ServiceQuery::kKnown;
  }

  // The job is queued ("replace") and not waited for.
  static int Request(const char* method) {
    Bus bus;
    if (const int r = bus.Open(); r < 0) return -r;
    const int r = bus.Call(kManagerPath, kManagerInterface, method, {kUnit, "replace"});
    return r < 0 ? bus.ErrorNumber(r) : 0;
  }

  ServiceQuery last_ = ServiceQuery::kKnown;
};

}  // namespace

std::unique_ptr<ServiceManager> NewPlatformServiceManager() {
  return std::make_unique<SystemdServiceManager>();
}

}  // namespace trova
