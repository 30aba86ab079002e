// The manager's operations without a screen: what the dialog's three Apply
// buttons and its group list do with the domain controller, the HSM and the
// settings file, and the service's start and stop. The dialog's model and
// trovactl both call these; neither repeats a step of them.
//
// Every operation takes its inputs as values (what was checked is what is
// stored: a field edited while an operation runs changes nothing) and
// returns an OperationOutcome naming its cause and the message the dialog
// shows for it, or no message where the dialog stays silent.
//
// Settings are written to `settingsPath` (GetSettingsFilePath() in the
// programs) key by key in the order each operation names; a value the file
// could not give back whole is refused before any key is written.
//
// Thread safety: one operation at a time per process (the HSM library and
// the directory code use the process's deployment, CurrentDeployment(),
// which is set before any operation runs). Any one thread may call them:
// the dialog runs the slow ones on a worker thread.
// Blocking: the directory and HSM operations wait for the network, each peer
// within its own time limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/deployment.h"
#include "common/settings_schema.h"
#include "common/status.h"
#include "manager/core/messages.h"
#include "manager/core/service_manager.h"
#include "manager/directory/directory_access.h"

namespace trova {

enum class OperationResult {
  kApplied,                 // checked, and every key written
  kPasswordTooLong,         // refused before any contact
  kBadAddress,              // neither an IPv4 address nor a host name
  kCaFileMissing,           // the deployment's CA file for this peer cannot be read
  kCaFileUnsafe,            // someone other than root could change or replace that CA file
  kNoDomainController,      // the account could not bind
  kNoHsm,                   // the operator could not log in to the HSM
  kNoOperator,              // the operator lacks the Operator permission
  kIntegrationLoginFailed,  // IntegracaoAD could not log in after it was made
  kNoPolicy,                // no removal policy given
  kNoGroup,                 // the policy was stored, but no group was given
  kNotApplied,              // a value was refused or a write failed
  kServiceUndefined,        // the service is neither stopped nor running
  kServiceStartRequested,   // the service manager took the start
  kServiceStopRequested,    // the service manager took the stop
  kServiceRefused,          // the service manager refused (code in `code`)
};

struct OperationOutcome {
  OperationResult result = OperationResult::kApplied;
  // The message box of this outcome; none where the dialog says nothing.
  std::optional<MessageId> message;
  // Why it failed, for kNotApplied (the refused value or the file's error);
  // ok otherwise.
  Status cause;
  // kCaFileMissing, kCaFileUnsafe: the file (and for the latter, which part
  // of its path is at fault, in `reason`); kServiceRefused: the service
  // manager's code.
  std::string file;
  std::string reason;
  uint32_t code = 0;
  // Why the peer check failed, in words for the administrator (UTF-8, with
  // accents; failure_causes.h): the dialog shows it as the message box's
  // details, trovactl on a line of its own. Empty when nothing more is
  // known than the message says.
  std::string detail;
  // The settings file and the keys written to it, in order; on a failure
  // part way, the keys written before it. Never their values.
  std::string writtenFile;
  std::vector<SettingKey> writtenKeys;

  bool ok() const {
    return result == OperationResult::kApplied ||
           result == OperationResult::kServiceStartRequested ||
           result == OperationResult::kServiceStopRequested;
  }
  // The message filled for `supportEmail`, when there is one.
  std::optional<Message> BuildFor(std::string_view supportEmail) const;
  // The cause in one line for a terminal (UTF-8, with accents), including
  // the causes the dialog keeps to itself.
  std::string Explain() const;
};

// An address, account and password as the administrator typed them.
struct PeerLogin {
  std::u16string address;
  std::u16string user;
  std::u16string password;
};

// The checks made before any contact: the password's length (at most
// kMaxPlainPasswordLength bytes once narrowed), the address and the CA file.
// None when all pass.
std::optional<OperationOutcome> CheckDirectoryInput(const PeerLogin& login,
                                                    const Deployment& deployment);

// CheckDirectoryInput, then binds to the domain controller, then writes `usr`, `pwd` (protected
// with the deployment's key) and `host` of [activedirectory].
OperationOutcome ApplyDirectorySettings(const PeerLogin& login, const Deployment& deployment,
                                        const std::string& settingsPath);

// The domain's groups (distinguished names, in the directory's order) with
// the account given, and the stored group and policy that the list shows
// selected.
struct GroupListing {
  // Set when the directory's CA file cannot be used: nothing was listed and
  // nobody was contacted (the stored password is never sent to a
  // controller that a swapped CA file would vouch for).
  std::optional<OperationOutcome> refused;
  DirectoryOutcome outcome;
  std::vector<std::u16string> groups;
  std::u16string storedGroup;
  std::string storedPolicy;
};
GroupListing ListGroups(const PeerLogin& login, const Deployment& deployment,
                        const std::string& settingsPath);

// The checks made before any contact: the password's length (at most
// kMaxHsmPasswordLength characters), the address and the CA file.
inline constexpr size_t kMaxHsmPasswordLength = 16;
std::optional<OperationOutcome> CheckHsmInput(const PeerLogin& login, const Deployment& deployment);

// CheckHsmInput, then logs in as the operator and reads its
// permission word; when it holds the Operator bit, creates IntegracaoAD (it
// may exist already) and logs in as it to grant the operator access to its
// objects; then writes `usr`, `pwd` and `host` of [hsm].
OperationOutcome ProvisionHsm(const PeerLogin& login, const Deployment& deployment,
                              const std::string& settingsPath);

// Writes `removeusers` = `policyValue` (empty: none chosen), then, when a
// group is given, `group` of [activedirectory]. A group name the file
// could not keep whole is refused before the policy is written.
OperationOutcome ApplyGroupAndPolicy(const std::optional<std::u16string>& group,
                                     std::string_view policyValue, const std::string& settingsPath);

// Acts on a service known to be in `current`: starts a stopped one, stops a
// running one; in any other state nothing is asked of the service manager
// (kServiceUndefined).
OperationOutcome ChangeServiceFrom(ServiceManager& services, ServiceState current);

// What the dialog shows for a service state: the title's suffix, the status
// label and the service button.
struct ServiceStateTexts {
  std::u16string_view titleSuffix;
  std::u16string_view label;
  std::u16string_view button;
  bool buttonEnabled;
};
const ServiceStateTexts& TextsForServiceState(ServiceState state);

// The removal policies as the dialog lists them: each entry's text and the
// value stored for it in `removeusers` ("block", "no", "yes", in this
// order, which is also the list's alphabetical order). A stored value
// selects its entry byte-exactly; anything else selects "no".
std::vector<std::u16string> PolicyTexts();
std::string_view PolicyValue(int index);  // empty for an index out of range
int PolicyIndexFor(std::string_view stored);
bool IsPolicyValue(std::string_view value);

// Group names in the list's order: sorted without regard to case (ASCII
// and Latin-1 letters), names equal but for case in a fixed order.
void SortGroupNames(std::vector<std::u16string>* names);
// Whether `name` begins with `prefix`, without regard to case.
bool GroupNameStartsWith(const std::u16string& name, const std::u16string& prefix);

// Starts the HSM library once per process and points its trust anchor at
// `hsmCaFile` whenever that changes, only when nobody but root could change
// that file; otherwise the anchor stays unset (every HSM contact then fails
// before anything is sent) and is tried again at the next call. A library
// that failed to start shows up later as a failed login.
void EnsureHsmLibrary(const std::string& hsmCaFile);

}  // namespace trova
