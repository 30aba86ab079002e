/*
 * Blocks, removes and creates HSM users for the synchronisation, and lets a stop request interrupt
 * the client library's waits. Each user operation loads the login into its own member and gives up
 * before contacting the HSM if that fails. Codes from the library become log lines and a plain
 * bool for the caller. HsmCycleScope brackets a cycle: while it lives, the library fails fast and
 * polls the stop request through StopAsked.
 */
#include "service/hsmusers/hsm_operations.h"

#include <cstring>

#include "common/deployment.h"
#include "common/os_basics.h"
#include "common/text.h"
#include "service/log/service_log.h"

namespace trova {
// Once the session is open, both outcomes close it before returning. The success line is written
// only after the library has accepted the change.
bool HsmUserOperations::SetUserBlocked(const std::string& id, bool block) {
  HsmSettings& login = blockLogin_;
  if (!LoadHsmSettings(login)) return false;
  OrvSession session = nullptr;
  int32_t code = OpenHsmSession(login, &session);
  if (code != 0) {
    ServiceLog::Write(LogLevel::Error,
                      "Nao foi possivel fazer a operacao de %s do usuario. Procure o atendimento "
                      "de Suporte. Codigo %d.",
                      std::u16string(block ? u"bloqueio" : u"desbloqueio"), code);
    return false;
  }
  code = OrvSetUserParam(session, block ? ORV_PARAM_BLOCK : ORV_PARAM_UNBLOCK, id.data(),
                         static_cast<uint32_t>(id.size()), 0);
  if (code != 0) {
    CloseHsmSession(&session);
    return false;
  }
  ServiceLog::Write(LogLevel::Info, "O usuario [%s] foi %s no HSM/Brivet", WidenText(id),
                    std::u16string(block ? u"bloqueado" : u"desbloqueado"));
  CloseHsmSession(&session);
  return true;
}

bool HsmUserOperations::RemoveManagedUser(const std::string& id) {
  HsmSettings& login = removeLogin_;
  if (!LoadHsmSettings(login)) return false;
  int32_t code = RemoveHsmUser(login, id);
  if (code == 0) {
    ServiceLog::Write(LogLevel::Info,
                      "O usuario [%s] foi removido do HSM/Brivet. Essa operacao nao poderah ser "
                      "desfeita",
                      WidenText(id));
    return true;
  }
  ServiceLog::Write(LogLevel::Error,
                    "Nao foi possivel remover o usuario [%s] do HSM/Brivet. Procure o atendimento "
                    "de Suporte. Codigo %d.",
                    WidenText(id), code);
  return false;
}

// The initial password is derived from the user's HSM id by rule_. It is wiped on every path: when
// the login cannot be loaded, when the session cannot be opened, and straight after the create
// call, before the result is logged.
bool HsmUserOperations::CreateMissingUser(const DirectoryMember& member) {
  std::string password = ApplyInitialPasswordRule(member.hsmUserId, rule_);
  HsmSettings& login = createLogin_;
  if (!LoadHsmSettings(login)) {
    SecureZero(password.data(), password.size());
    return false;
  }
  OrvSession session = nullptr;
  int32_t code = OpenHsmSession(login, &session);
  if (code != 0) {
    SecureZero(password.data(), password.size());
    ServiceLog::Write(LogLevel::Error,
                      "Nao foi possivel conectar com o HSM/Brivet. Procure o atendimento de "
                      "Suporte. Codigo %d.",
                      code);
    return false;
  }
  code = CreateHsmUser(session, kCreatedUserPermissions, member.hsmUserId, password);
  SecureZero(password.data(), password.size());
  CloseHsmSession(&session);

  const std::u16string commonName = WidenText(member.commonName);
  const std::u16string id = WidenText(member.hsmUserId);
  switch (code) {
    case 0:
      ServiceLog::Write(LogLevel::Info, "Usuario criado no HSM/Brivet [%s] [%s]", commonName, id);
      return true;
    case ORV_E_INVALID_NAME:
      ServiceLog::Write(LogLevel::Error, "ID do usuario [%s] [%s] invalido para o HSM/Brivet",
                        commonName, id);
      return false;
    case ORV_E_USER_EXISTS:
      ServiceLog::Write(LogLevel::Warning, "O usuario [%s] [%s] jah existe dentro do HSM/Brivet",
                        commonName, id);
      // An existing user counts as success only if the unblocking works. SetUserBlocked opens a
      // session of its own with blockLogin_; the one used for creating is already closed here.
      return SetUserBlocked(member.hsmUserId, false);
    default:
      ServiceLog::Write(LogLevel::Error,
                        "Nao foi possivel criar o usuario no HSM/Brivet [%s] [%s] codigo %d",
                        commonName, id, code);
      return false;
  }
}

// The length of 15 is the 'A' plus 14 digits. "A0123456789abcd" passes; "A0123456789ABCD" does
// not, because upper-case digits are refused.
bool IsManagedIdentifier(std::string_view name) {
  if (name.size() != 15 || name[0] != 'A') return false;
  for (char c : name.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {
// The stop ends the one wait under way when it arrives; the steps the cycle
// still takes after a stop (the save of the state) then run as usual,
// bounded by their time limits.
struct StopLatch {
  const StopRequest* stop = nullptr;
  bool fired = false;
};
// The library is given this object's address. Being thread-local, it outlasts any scope on its
// thread, and each thread has its own.
thread_local StopLatch t_latch;

int32_t StopAsked(void* context) {
  auto* latch = static_cast<StopLatch*>(context);
  // Answers 1 once per latch: the first call that sees the stop sets `fired`, and later calls
  // return 0 so that the remaining steps are not cancelled.
  if (latch->fired || !latch->stop->IsSet()) return 0;
  latch->fired = true;
  return 1;
}
}  // namespace

HsmCycleScope::HsmCycleScope(const StopRequest& stop) : stop_(stop) {
  // A new cycle tries an HSM that the previous one gave up on.
  OrvSetFailFast(1);
  // Re-armed before the library gets the callback, so a stop answered in an earlier cycle does not
  // mute this one. The latch points at stop_, which StopAsked reads until the destructor removes
  // the callback.
  t_latch = StopLatch{&stop_, false};
  OrvSetCancelCheck(StopAsked, &t_latch);
}

// The callback must go before stop_ does, or the library could still reach it through the latch.
// Fail-fast is switched off too, so it applies only within a cycle.
HsmCycleScope::~HsmCycleScope() {
  OrvSetCancelCheck(nullptr, nullptr);
  OrvSetFailFast(0);
}

}  // namespace trova
