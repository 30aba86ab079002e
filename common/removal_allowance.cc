/*
 * Decides from a flag file's type, owner and modification time whether a removal allowance counts,
 * and deletes it as it is taken. TakeRemovalAllowance inspects first, goes on only with an armed
 * or expired file, and reports a use only after the removal succeeded. The two wording functions
 * work from a state already found and touch no file; both look up refused states in one table.
 */
#include "common/removal_allowance.h"

#include <cerrno>

#include "common/atomic_file.h"
#include "common/text.h"
#include "common/text_table.h"

namespace trova {
namespace {

// Why the service ignores what is in the allowance's place: for a terminal
// (an unreadable file says its own failure there) and for the log.
constexpr PairedText<AllowanceState> kRefusals[] = {
    {AllowanceState::kSymlink, "eh um link simbolico", "o arquivo é um link simbólico"},
    {AllowanceState::kNotRegular, "nao eh um arquivo comum", "não é um arquivo comum"},
    {AllowanceState::kForeign, "pertence a outro usuario", "o arquivo pertence a outro usuário"},
    {AllowanceState::kUnreadable, "nao pode ser lido", nullptr},
};

}  // namespace

RemovalAllowance InspectRemovalAllowance(const std::string& path, int64_t now) {
  RemovalAllowance found;
  FileFacts facts;
  const Status looked = FileFactsOf(path, &facts);
  if (!looked.ok()) {
    // ENOENT leaves the default state, kAbsent. Every other failure is kept with its cause, so
    // that a file that cannot be looked at is not mistaken for no file.
    if (looked.errorNumber() != ENOENT) {
      found.state = AllowanceState::kUnreadable;
      found.failure = looked;
    }
    return found;
  }
  // The order picks the reason when several apply: another user's symlink is reported as a
  // symlink.
  if (facts.symlink) {
    found.state = AllowanceState::kSymlink;
  } else if (!facts.regular) {
    found.state = AllowanceState::kNotRegular;
  } else if (!facts.ownedBySelf) {
    found.state = AllowanceState::kForeign;
  } else {
    found.grantedAt = facts.modifiedAt;
    // Granted at 1000, an allowance expires at 87400: it is armed at 87399 and expired at 87400.
    // With the clock at 940 the grant is exactly 60 seconds ahead and still armed; at 939 it
    // counts as expired.
    const bool fresh =
        now < found.expiresAt() && found.grantedAt <= now + kRemovalAllowanceClockSlackSeconds;
    found.state = fresh ? AllowanceState::kArmed : AllowanceState::kExpired;
  }
  return found;
}

Status GrantRemovalAllowance(const std::string& path) {
  return CreateOwnFlagFile(path);
}

AllowanceTaking TakeRemovalAllowance(const std::string& path, int64_t now) {
  AllowanceTaking taking;
  taking.found = InspectRemovalAllowance(path, now);
  if (taking.found.state != AllowanceState::kArmed &&
      taking.found.state != AllowanceState::kExpired) {
    return taking;
  }
  bool existed = false;
  // `existed` tells a file removed here from one that vanished after the inspection.
  taking.removal = RemoveOwnFlagFile(path, &existed);
  // An allowance that stays on disk would be taken again by the next cycle:
  // it is used only once it is gone.
  if (taking.removal.ok() && !existed) taking.removal = Status::Invalid(path, "desapareceu");
  taking.used = taking.found.state == AllowanceState::kArmed && taking.removal.ok();
  return taking;
}

const char* IgnoredAllowanceLogWords(AllowanceState state) {
  const PairedText<AllowanceState>* row = FindPairedText(kRefusals, state);
  return row != nullptr ? row->log : nullptr;
}

std::string DescribeRemovalAllowance(const RemovalAllowance& allowance) {
  switch (allowance.state) {
    case AllowanceState::kAbsent:
      return "nenhuma";
    case AllowanceState::kArmed:
      return "armada até " + LocalDateTimeText(allowance.expiresAt()) +
             " (o próximo ciclo do serviço a usa, passe ou não do limite de remoções)";
    case AllowanceState::kExpired:
      return "expirada (concedida em " + LocalDateTimeText(allowance.grantedAt) +
             "); o próximo ciclo do serviço a descarta sem usá-la";
    case AllowanceState::kUnreadable:
      return "ignorada pelo serviço: " + allowance.failure.ToString();
    case AllowanceState::kSymlink:
    case AllowanceState::kNotRegular:
    case AllowanceState::kForeign:
      break;
  }
  // The states that left the switch by `break` take their words from the table. A row without
  // console text falls through to the plain wording, since appending a null pointer to a string is
  // undefined.
  const PairedText<AllowanceState>* row = FindPairedText(kRefusals, allowance.state);
  if (row != nullptr && row->console != nullptr) {
    return std::string("ignorada pelo serviço: ") + row->console;
  }
  return "ignorada pelo serviço";
}

}  // namespace trova
