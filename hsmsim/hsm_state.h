// The simulated HSM's state and every rule the callers rely on.
//
// State: users (name, salted password hash, permission word, blocked flag),
// objects per account, and grants between accounts, in one SQLite database
// (DIR/state.db). Every operation is one transaction; the database runs in
// WAL mode with synchronous=NORMAL, so whatever an operation has answered is
// already handed to the operating system and survives the process being
// killed (not a power cut of the machine). An unblock of a user that is not
// blocked (and a block of a blocked one) answers 0 without writing.
//
// Rules:
//   - "master" is built in, may do everything, and cannot be removed, blocked
//     or given grants by others' rules; its password is set by `init`.
//   - Permission bit 0x80 (Operator) is needed to list, create, remove, block
//     and unblock users and to read another user's permission word. Every
//     user may read its own word. Other bits of the word are stored and
//     reported but mean nothing to this HSM.
//   - A blocked user cannot open a session; a session whose user is blocked,
//     removed or re-created meanwhile is refused at its next request (6005,
//     6004).
//   - Objects: each account owns its objects; "name" means the session's own
//     account, "account/name" any account. The owner may do everything with
//     its objects; another user needs the owner's grant word for it, set in
//     the owner's session with parameter 2 (a UserRecord naming the grantee):
//         0x1 read, 0x2 write (create or replace), 0x4 rename and remove,
//         0x8 list (reserved: no operation lists objects yet).
//     Higher bits of a grant word are stored and ignored; a word without any
//     of the four low bits removes the grant.
//   - Codes: 5004 missing object or user, 5013 existing user, 5014 invalid
//     name, 6004 login refused, 6005 blocked, 6006 permission missing, 6008
//     too long (password over 16, object over the size limit), 6009 bad
//     argument (unknown parameter, rename across accounts), 6013 storage
//     failure, 6014 rename target exists.
//
// Thread-safe: one lock serialises the database; password hashing runs
// outside it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hsmsim/names.h"
#include "hsmsim/password_hash.h"
#include "orvclient/orvclient.h"

namespace orvsim {

inline constexpr uint32_t kOperatorBit = 0x80;
inline constexpr uint32_t kMasterAcl = 0xFF;
inline constexpr uint32_t kGrantRead = ORV_GRANT_READ;
inline constexpr uint32_t kGrantWrite = ORV_GRANT_WRITE;
inline constexpr uint32_t kGrantRenameRemove = ORV_GRANT_RENAME_REMOVE;
inline constexpr uint32_t kGrantList = ORV_GRANT_LIST;
inline constexpr uint32_t kGrantBits = 0xF;
inline constexpr uint32_t kMaxPassword = 16;
inline constexpr uint32_t kMaxObjectBytes = 16u << 20;

struct Session {
  std::string user;
  std::string hash;  // the stored hash the login was checked against
};

class HsmState {
 public:
  // Opens an existing state (create = false) or creates a new one with the
  // master password (create = true; fails when the file exists).
  static std::unique_ptr<HsmState> Open(const std::string& path, std::string* error);
  static std::unique_ptr<HsmState> Create(const std::string& path, std::string_view masterPassword,
                                          std::string* error);
  ~HsmState();

  int32_t Login(std::string_view user, std::string_view password, Session* out);
  int32_t ListUsers(const Session& s, std::vector<std::pair<std::string, uint32_t>>* users);
  int32_t CreateUser(const Session& s, std::string_view name, std::string_view password,
                     uint32_t acl);
  int32_t RemoveUser(const Session& s, std::string_view name);
  int32_t SetParam(const Session& s, uint32_t parameter, std::string_view data);
  int32_t GetAcl(const Session& s, std::string_view name, uint32_t* acl);
  int32_t ReadObject(const Session& s, std::string_view name, std::string* data);
  // First half of a write: name, rights and size are checked before the
  // bytes travel; CommitWrite checks again and stores them.
  int32_t CheckWrite(const Session& s, std::string_view name, uint32_t size, ObjectRef* target);
  int32_t CommitWrite(const Session& s, const ObjectRef& target, std::string_view data);
  int32_t RemoveObject(const Session& s, std::string_view name);
  int32_t RenameObject(const Session& s, std::string_view oldName, std::string_view newName);

  // The whole state as JSON: users, objects (with sizes, not contents) and
  // grants, read in one snapshot.
  bool Dump(std::string* json);

 private:
  struct Caller {
    uint32_t acl = 0;
    bool master = false;
    bool operatorRights() const { return master || (acl & kOperatorBit) != 0; }
  };
  class Statement;

  explicit HsmState(sqlite3* db);
  bool Prepare(std::string* error);
  int32_t LoadCaller(const Session& s, Caller* c);
  int32_t CheckObjectRight(const Session& s, const Caller& c, const std::string& account,
                           uint32_t bit);
  bool UserExists(std::string_view name);
  bool Begin();
  int32_t Commit();
  void Rollback();

  sqlite3* db_;
  std::mutex mu_;
  LoginCache logins_;
  std::vector<std::unique_ptr<Statement>> statements_;
};

}  // namespace orvsim
