// Every message box of the manager: its icon, caption, text and buttons, in
// one table (messages.cc). The dialog shows them in boxes and trovactl prints
// them; both take them from here, so the two never say different things.
//
// Texts are UTF-16 as the dialog's controls take them; they carry accents.
// Four placeholders are filled by BuildMessage: "%s" is the support e-mail
// address of the deployment, "%x" an error code in lower-case hexadecimal
// without leading zeros, "%f" a file's path and "%r" the reason a file was
// refused.
//
// Pure data and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trova {

enum class MessageIcon { kInformation, kQuestion, kWarning, kError };
enum class MessageButtons { kOk, kYesNo };
enum class MessageAnswer { kOk, kYes, kNo };

enum class MessageId {
  kCloseWithChanges,     // "Fechar" while a change flag is set
  kStartRefused,         // the service manager refused the start
  kStopRefused,          // the service manager refused the stop
  kNoHsm,                // the operator could not log in to the HSM
  kNoOperator,           // the operator lacks the Operator permission
  kHsmPasswordTooLong,   // HSM password over 16 characters
  kAdPasswordTooLong,    // AD password over 31 bytes once narrowed
  kApplied,              // every write of an Apply succeeded
  kNotApplied,           // an Apply failed or was refused
  kNoGroup,              // Apply group without a selected group
  kNoDomainController,   // the typed AD account could not bind
  kBadAddress,           // the HSM address is neither IPv4 nor a host name
  kBadDirectoryAddress,  // the AD address is none of the forms the directory path takes
  kMissingCaFile,        // the CA file the deployment names cannot be read
  kUnsafeCaFile,         // someone other than root could change or replace that CA file
};

struct Message {
  MessageIcon icon = MessageIcon::kInformation;
  MessageButtons buttons = MessageButtons::kOk;
  std::u16string caption;
  std::u16string text;
  // Why it happened, when more is known than the text says (the peer's
  // refusal, the step that failed): shown apart from the text, which stays
  // word for word the table's. Empty for none.
  std::u16string detail;
};

// The message of `id` with its placeholders filled: "%s" by `supportEmail`
// (widened byte by byte, as the deployment file stores it), "%x" by `code`,
// "%f" by `file` and "%r" by `reason` (both UTF-8).
Message BuildMessage(MessageId id, std::string_view supportEmail, uint32_t code = 0,
                     std::string_view file = {}, std::string_view reason = {});

// The short name of a message ("applied", "no-HSM", ...), for tests and for
// diagnostics; never shown to the administrator.
std::string_view MessageName(MessageId id);

}  // namespace trova
