/*
 * Deletes a flag file only after the facts of the path itself, not of a link's target, pass each
 * check.
 */
#include "common/atomic_file.h"

#include <cerrno>

namespace trova {

Status RemoveOwnFlagFile(const std::string& path, bool* existed) {
  *existed = false;
  FileFacts facts;
  Status found = FileFactsOf(path, &facts);
  // No file there counts as success, with `*existed` still false.
  if (!found.ok()) return found.errorNumber() == ENOENT ? Status::Ok() : found;
  if (facts.symlink) return Status::Invalid(path, "é um link simbólico");
  if (!facts.regular) return Status::Invalid(path, "não é um arquivo comum");
  if (!facts.ownedBySelf) return Status::Invalid(path, "pertence a outro usuário");
  // On failure `*existed` stays false although the file was found, so check the status first.
  if (Status removed = RemoveFile(path); !removed.ok()) return removed;
  *existed = true;
  return Status::Ok();
}

}  // namespace trova
