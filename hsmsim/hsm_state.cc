/*
 * Keeps the simulated HSM's users, objects and grants in one SQLite database and applies the
 * access rules to every session's request. Open or Create yields a state whose statements are
 * prepared once and shared, so the request methods take mu_ before using them. A typical request
 * reloads its caller with LoadCaller, checks rights and names, and then reads, or writes between
 * Begin and Commit. Login fills the Session with the user's name and stored hash, which later
 * requests compare with the database again.
 */
#include "hsmsim/hsm_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "orvclient/orvclient.h"

namespace orvsim {

// A prepared statement, reset and cleared after every use.
class HsmState::Statement {
 public:
  // On failure the object still exists, with a null statement and the reason in `error`, so ok()
  // must be asked before anything else is called.
  Statement(sqlite3* db, const char* sql, std::string* error) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  bool ok() const { return stmt_ != nullptr; }

  // Parameters count from 1, while the columns read below count from 0. SQLITE_TRANSIENT makes
  // SQLite copy the bytes, so the view need not outlive the call. Binding works only on a
  // statement that has been reset.
  Statement& Text(int i, std::string_view v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Blob(int i, std::string_view v) {
    sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Int(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(stmt_); }
  // Runs to completion; true on SQLITE_DONE.
  bool Exec() {
    // Meant for statements that yield no rows: a SELECT that finds one gives SQLITE_ROW and so
    // counts as false. The reset follows on failure as well, leaving the statement ready for its
    // next user.
    int rc = Step();
    Reset();
    return rc == SQLITE_DONE;
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(stmt_, i); }
  // SQLite gives a null pointer for NULL and for a zero-length blob, and both become an empty
  // string. The length comes from SQLite, so zero bytes inside the data are kept. The copy stays
  // valid after Reset.
  std::string ColBytes(int i) {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  // A statement left on a row keeps its read open and refuses new bindings, so each path that
  // stops at a row has to come through here.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

namespace {

// Statement indices; the SQL is in kSql in the same order.
enum Sql {
  kSelectUser,      // name -> salt, hash, iterations, acl, blocked
  kSelectUserAcl,   // name -> acl, blocked, hash
  kListUsers,       // -> name
  kInsertUser,      // name, salt, hash, iterations, acl
  kDeleteUser,      // name
  kDeleteUserObjs,  // account
  kDeleteGrants,    // name (as owner or grantee)
  kSetBlocked,      // blocked, name
  kSelectGrant,     // owner, grantee -> word
  kUpsertGrant,     // owner, grantee, word
  kDeleteGrant,     // owner, grantee
  kSelectObject,    // account, name -> data
  kObjectExists,    // account, name
  kUpsertObject,    // account, name, data
  kDeleteObject,    // account, name
  kRenameObject,    // new name, account, old name
  kBegin,
  kCommit,
  kRollback,
  kSqlCount
};

// The array's size is fixed by the enum, so a surplus text does not compile, but a missing one
// does and leaves a null pointer at the end. A new statement needs its index and its text at the
// same position.
constexpr const char* kSql[kSqlCount] = {
    "SELECT salt, hash, iterations, acl, blocked FROM users WHERE name = ?1",
    "SELECT acl, blocked, hash FROM users WHERE name = ?1",
    "SELECT name FROM users ORDER BY id",
    "INSERT INTO users(name, salt, hash, iterations, acl, blocked) VALUES(?1, ?2, ?3, ?4, ?5, 0)",
    "DELETE FROM users WHERE name = ?1",
    "DELETE FROM objects WHERE account = ?1",
    "DELETE FROM grants WHERE owner = ?1 OR grantee = ?1",
    "UPDATE users SET blocked = ?1 WHERE name = ?2",
    "SELECT word FROM grants WHERE owner = ?1 AND grantee = ?2",
    "INSERT INTO grants(owner, grantee, word) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(owner, grantee) DO UPDATE SET word = excluded.word",
    "DELETE FROM grants WHERE owner = ?1 AND grantee = ?2",
    "SELECT data FROM objects WHERE account = ?1 AND name = ?2",
    "SELECT 1 FROM objects WHERE account = ?1 AND name = ?2",
    "INSERT INTO objects(account, name, data) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(account, name) DO UPDATE SET data = excluded.data",
    "DELETE FROM objects WHERE account = ?1 AND name = ?2",
    "UPDATE objects SET name = ?1 WHERE account = ?2 AND name = ?3",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

// A new user gets an id one above the largest, so ordering by id lists users in order of creation.
// The pairs (account, name) and (owner, grantee) are primary keys because the upserts name them as
// their conflict targets. No table refers to another: removing a user's objects and grants is
// RemoveUser's work.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS users("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE,"
    "  salt BLOB NOT NULL,"
    "  hash BLOB NOT NULL,"
    "  iterations INTEGER NOT NULL,"
    "  acl INTEGER NOT NULL,"
    "  blocked INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS objects("
    "  account TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(account, name));"
    "CREATE TABLE IF NOT EXISTS grants("
    "  owner TEXT NOT NULL,"
    "  grantee TEXT NOT NULL,"
    "  word INTEGER NOT NULL,"
    "  PRIMARY KEY(owner, grantee));";

bool Pragmas(sqlite3* db, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                   "PRAGMA foreign_keys=OFF;",
                   nullptr, nullptr, &msg) != SQLITE_OK) {
    *error = msg ? msg : "pragma failed";
    // The message belongs to SQLite and is freed only after `error` has its copy.
    sqlite3_free(msg);
    return false;
  }
  // A statement that meets another connection's lock retries for up to 5000 ms before it fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  return true;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

HsmState::HsmState(sqlite3* db) : db_(db) {}

HsmState::~HsmState() {
  // The statements must go first: sqlite3_close refuses a connection that still has unfinalized
  // ones and would leave it open.
  statements_.clear();
  sqlite3_close(db_);
}

// The position in `statements_` is the Sql index, so the texts are prepared strictly in order. The
// tables must exist already, since SQLite resolves their names while preparing; Create therefore
// runs kSchema first, and Open fails on a database without them.
bool HsmState::Prepare(std::string* error) {
  for (const char* sql : kSql) {
    auto st = std::make_unique<Statement>(db_, sql, error);
    if (!st->ok()) return false;
    statements_.push_back(std::move(st));
  }
  return true;
}

// Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty state. Null is returned
// on any failure, with the reason in `error`.
std::unique_ptr<HsmState> HsmState::Open(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "cannot open";
    // SQLite can hand out a connection even when opening fails. It has to be closed, but only
    // after its message was copied; closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  // From here the state owns the connection, so the early returns below close it through the
  // destructor.
  std::unique_ptr<HsmState> state(new HsmState(db));
  if (!Pragmas(db, error) || !state->Prepare(error)) return nullptr;
  return state;
}

std::unique_ptr<HsmState> HsmState::Create(const std::string& path, std::string_view masterPassword,
                                           std::string* error) {
  if (access(path.c_str(), F_OK) == 0) {
    *error = "state exists already";
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "cannot create";
    sqlite3_close(db);
    return nullptr;
  }
  // Narrowed to the owner before the schema and the master's hash are written.
  chmod(path.c_str(), 0600);
  std::unique_ptr<HsmState> state(new HsmState(db));
  char* msg = nullptr;
  if (!Pragmas(db, error)) return nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    *error = msg ? msg : "schema failed";
    sqlite3_free(msg);
    return nullptr;
  }
  if (!state->Prepare(error)) return nullptr;
  StoredPassword stored;
  if (!HashPassword(masterPassword, &stored)) {
    *error = "random source failed";
    return nullptr;
  }
  // The insert sets blocked to 0 itself. It runs without Begin, so SQLite commits this single row
  // on its own.
  Statement& ins = *state->statements_[kInsertUser];
  if (!ins.Text(1, kMasterUser)
           .Blob(2, stored.salt)
           .Blob(3, stored.hash)
           .Int(4, stored.iterations)
           .Int(5, kMasterAcl)
           .Exec()) {
    *error = sqlite3_errmsg(db);
    return nullptr;
  }
  return state;
}

// BEGIN IMMEDIATE takes the write lock at once, so a competing writer shows up here and not
// halfway through the changes. The caller must hold mu_, and must end with Commit or Rollback.
bool HsmState::Begin() {
  return statements_[kBegin]->Exec();
}

// A COMMIT that fails can leave the transaction open, which would make the next Begin fail; hence
// the rollback before the error is returned.
int32_t HsmState::Commit() {
  if (statements_[kCommit]->Exec()) return ORV_OK;
  Rollback();
  return ORV_E_INTERNAL;
}

void HsmState::Rollback() {
  // Some SQLite errors roll back by themselves. Autocommit is then on again, and a second ROLLBACK
  // would be an error.
  if (!sqlite3_get_autocommit(db_)) statements_[kRollback]->Exec();
}

// Takes no lock, so the caller must hold mu_. It shares its statement with LoadCaller, GetAcl and
// SetParam, so none of them may be standing on a row of it at the time.
bool HsmState::UserExists(std::string_view name) {
  Statement& q = *statements_[kSelectUserAcl];
  bool found = q.Text(1, name).Step() == SQLITE_ROW;
  q.Reset();
  return found;
}

// Checks a session against the current users table; the caller holds mu_. If the user was removed,
// or the name now has another hash, the session is answered with ORV_E_LOGIN, and a block takes
// effect at the next request. The values are copied out before Reset, which ends access to the
// row.
int32_t HsmState::LoadCaller(const Session& s, Caller* c) {
  Statement& q = *statements_[kSelectUserAcl];
  q.Text(1, s.user);
  if (q.Step() != SQLITE_ROW) {
    q.Reset();
    return ORV_E_LOGIN;
  }
  c->acl = static_cast<uint32_t>(q.ColInt(0));
  const bool blocked = q.ColInt(1) != 0;
  const bool sameUser = q.ColBytes(2) == s.hash;
  q.Reset();
  if (!sameUser) return ORV_E_LOGIN;
  if (blocked) return ORV_E_BLOCKED;
  c->master = s.user == kMasterUser;
  return ORV_OK;
}

// The master and the account's own user pass without a lookup. Anyone else needs `bit` in the word
// the account's owner granted; no row counts as word 0 and is refused. A grant names no object, so
// it covers the whole account.
int32_t HsmState::CheckObjectRight(const Session& s, const Caller& c, const std::string& account,
                                   uint32_t bit) {
  if (c.master || account == s.user) return ORV_OK;
  Statement& q = *statements_[kSelectGrant];
  q.Text(1, account).Text(2, s.user);
  uint32_t word = q.Step() == SQLITE_ROW ? static_cast<uint32_t>(q.ColInt(0)) : 0;
  q.Reset();
  return (word & bit) ? ORV_OK : ORV_E_PERMISSION;
}

int32_t HsmState::Login(std::string_view user, std::string_view password, Session* out) {
  // A malformed name or an overlong password gets the same code as an unknown user or a wrong
  // password.
  if (!IsValidUserName(user) || password.size() > kMaxPassword) return ORV_E_LOGIN;
  StoredPassword stored;
  bool blocked;
  {
    std::lock_guard lock(mu_);
    Statement& q = *statements_[kSelectUser];
    q.Text(1, user);
    if (q.Step() != SQLITE_ROW) {
      q.Reset();
      return ORV_E_LOGIN;
    }
    stored.salt = q.ColBytes(0);
    stored.hash = q.ColBytes(1);
    stored.iterations = static_cast<uint32_t>(q.ColInt(2));
    blocked = q.ColInt(4) != 0;
    q.Reset();
  }
  // The slow check runs outside the lock, and only once per user and password.
  if (!logins_.Known(user, password, stored.hash)) {
    if (!VerifyPassword(stored, password)) return ORV_E_LOGIN;
    logins_.Remember(user, password, stored.hash);
  }
  // Told only after the password proved right: a wrong password for a blocked user gives
  // ORV_E_LOGIN.
  if (blocked) return ORV_E_BLOCKED;
  out->user = std::string(user);
  out->hash = stored.hash;
  return ORV_OK;
}

// The number beside each name is 0 throughout. `users` is emptied only once the caller has passed
// the rights check, and after an internal error it may hold part of the list.
int32_t HsmState::ListUsers(const Session& s,
                            std::vector<std::pair<std::string, uint32_t>>* users) {
  std::lock_guard lock(mu_);
  Caller c;
  if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
  if (!c.operatorRights()) return ORV_E_PERMISSION;
  users->clear();
  Statement& q = *statements_[kListUsers];
  int step;
  while ((step = q.Step()) == SQLITE_ROW) users->emplace_back(q.ColBytes(0), 0u);
  q.Reset();
  return step == SQLITE_DONE ? ORV_OK : ORV_E_INTERNAL;
}

// The caller is checked twice. The first check spares the slow hashing for someone without rights;
// the lock is then released so that other requests can run meanwhile. The second check is needed
// because the caller may have been removed or blocked in that time. The name is looked up only
// under the second lock, which holds until the insert is committed.
int32_t HsmState::CreateUser(const Session& s, std::string_view name, std::string_view password,
                             uint32_t acl) {
  {
    std::lock_guard lock(mu_);
    Caller c;
    if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
    if (!c.operatorRights()) return ORV_E_PERMISSION;
  }
  if (!IsValidUserName(name)) return ORV_E_INVALID_NAME;
  if (password.size() > kMaxPassword) return ORV_E_TOO_LONG;
  StoredPassword stored;
  if (!HashPassword(password, &stored)) return ORV_E_INTERNAL;
  std::lock_guard lock(mu_);
  Caller c;
  if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
  if (!c.operatorRights()) return ORV_E_PERMISSION;
  if (UserExists(name)) return ORV_E_USER_EXISTS;
  if (!Begin()) return ORV_E_INTERNAL;
  Statement& ins = *statements_[kInsertUser];
  if (!ins.Text(1, name)
           .Blob(2, stored.salt)
           .Blob(3, stored.hash)
           .Int(4, stored.iterations)
           .Int(5, acl)
           .Exec()) {
    Rollback();
    return ORV_E_INTERNAL;
  }
  return Commit();
}

// The user, its objects and the grants it gave or received go in one transaction. Anything left
// behind would pass to a later user created with the same name. The master cannot be removed, even
// by itself.
int32_t HsmState::RemoveUser(const Session& s, std::string_view name) {
  std::lock_guard lock(mu_);
  Caller c;
  if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
  if (!c.operatorRights()) return ORV_E_PERMISSION;
  if (!IsValidUserName(name)) return ORV_E_INVALID_NAME;
  if (name == kMasterUser) return ORV_E_PERMISSION;
  if (!UserExists(name)) return ORV_E_NO_OBJECT;
  if (!Begin()) return ORV_E_INTERNAL;
  bool ok = statements_[kDeleteUser]->Text(1, name).Exec() &&
            statements_[kDeleteUserObjs]->Text(1, name).Exec() &&
            statements_[kDeleteGrants]->Text(1, name).Exec();
  if (!ok) {
    Rollback();
    return ORV_E_INTERNAL;
  }
  return Commit();
}

int32_t HsmState::SetParam(const Session& s, uint32_t parameter, std::string_view data) {
  std::lock_guard lock(mu_);
  Caller c;
  if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
  // Blocking and unblocking need operator rights, and `data` is the bare user name. The master is
  // refused in both cases.
  if (parameter == ORV_PARAM_BLOCK || parameter == ORV_PARAM_UNBLOCK) {
    if (!c.operatorRights()) return ORV_E_PERMISSION;
    if (!IsValidUserName(data)) return ORV_E_INVALID_NAME;
    if (data == kMasterUser) return ORV_E_PERMISSION;
    const int64_t wanted = parameter == ORV_PARAM_BLOCK ? 1 : 0;
    Statement& q = *statements_[kSelectUserAcl];
    q.Text(1, data);
    if (q.Step() != SQLITE_ROW) {
      q.Reset();
      return ORV_E_NO_OBJECT;
    }
    const int64_t current = q.ColInt(1) != 0 ? 1 : 0;
    q.Reset();
    if (current == wanted) return ORV_OK;  // already so: nothing to write
    if (!Begin()) return ORV_E_INTERNAL;
    if (!statements_[kSetBlocked]->Int(1, wanted).Text(2, data).Exec()) {
      Rollback();
      return ORV_E_INTERNAL;
    }
    return Commit();
  }
  // Here `data` is a whole UserRecord, and the grant concerns the caller's own objects: the owner
  // is s.user, so no operator right is asked for.
  if (parameter == ORV_PARAM_GRANT) {
    if (data.size() != sizeof(UserRecord)) return ORV_E_ARGUMENT;
    UserRecord record;
    memcpy(&record, data.data(), sizeof record);
    // strnlen stops at the field's end, so a name that fills it without a zero is still read
    // within bounds.
    const std::string grantee(record.name, strnlen(record.name, sizeof record.name));
    const uint8_t* w = reinterpret_cast<const uint8_t*>(data.data()) + 34;
    // Joined from bytes, lowest first, so the result does not depend on the host's byte order: 4F
    // 00 00 00 gives 79.
    const uint32_t word = w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<uint32_t>(w[3]) << 24);
    if (!IsValidUserName(grantee)) return ORV_E_INVALID_NAME;
    if (!UserExists(grantee)) return ORV_E_NO_OBJECT;
    if (grantee == s.user) return ORV_OK;  // the owner needs no grant on its own objects
    if (!Begin()) return ORV_E_INTERNAL;
    // A word with none of the grant bits withdraws the grant; deleting one that never existed
    // succeeds as well. Otherwise the whole word is stored, replacing an earlier one instead of
    // adding to it.
    bool ok = (word & kGrantBits)
                  ? statements_[kUpsertGrant]->Text(1, s.user).Text(2, grantee).Int(3, word).Exec()
                  : statements_[kDeleteGrant]->Text(1, s.user).Text(2, grantee).Exec();
    if (!ok) {
      Rollback();
      return ORV_E_INTERNAL;
    }
    return Commit();
  }
  return ORV_E_ARGUMENT;
}

// Users may ask for their own permission word, while another's takes operator rights. Rights are
// tested before the name's form, so a caller without them gets ORV_E_PERMISSION even for a
// malformed name.
int32_t HsmState::GetAcl(const Session& s, std::string_view name, uint32_t* acl) {
  std::lock_guard lock(mu_);
  Caller c;
  if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
  if (name != s.user && !c.operatorRights()) return ORV_E_PERMISSION;
  if (!IsValidUserName(name)) return ORV_E_INVALID_NAME;
  Statement& q = *statements_[kSelectUserAcl];
  q.Text(1, name);
  if (q.Step() != SQLITE_ROW) {
    q.Reset();
    return ORV_E_NO_OBJECT;
  }
  *acl = static_cast<uint32_t>(q.ColInt(0));
  q.Reset();
  return ORV_OK;
}

int32_t HsmState::ReadObject(const Session& s, std::string_view name, std::string* data) {
  std::lock_guard lock(mu_);
  Caller c;
  if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
  ObjectRef ref;
  // The session's user is passed along to resolve the name into an account and an object. Rights
  // are then judged on that account, before the lookup, so a caller without them cannot learn
  // whether the object exists.
  if (!ParseObjectName(name, s.user, &ref)) return ORV_E_INVALID_NAME;
  if (int32_t rc = CheckObjectRight(s, c, ref.account, kGrantRead); rc != ORV_OK) return rc;
  Statement& q = *statements_[kSelectObject];
  q.Text(1, ref.account).Text(2, ref.name);
  if (q.Step() != SQLITE_ROW) {
    q.Reset();
    return ORV_E_NO_OBJECT;
  }
  *data = q.ColBytes(0);
  q.Reset();
  return ORV_OK;
}

// Answers whether a write may start and resolves its target, without storing anything. The size
// limit is tested here and not in CommitWrite, so the data passed there must keep to the size
// announced here.
int32_t HsmState::CheckWrite(const Session& s, std::string_view name, uint32_t size,
                             ObjectRef* target) {
  std::lock_guard lock(mu_);
  Caller c;
  if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
  if (!ParseObjectName(name, s.user, target)) return ORV_E_INVALID_NAME;
  if (int32_t rc = CheckObjectRight(s, c, target->account, kGrantWrite); rc != ORV_OK) return rc;
  // Needed because the master passes the rights check for any account name, and the table itself
  // would accept an object for a user that does not exist.
  if (!UserExists(target->account)) return ORV_E_NO_OBJECT;
  if (size > kMaxObjectBytes) return ORV_E_TOO_LONG;
  return ORV_OK;
}

// The lock is not held between CheckWrite and this call, so the caller, the grant and the account
// are checked again. An object of the same name is replaced.
int32_t HsmState::CommitWrite(const Session& s, const ObjectRef& target, std::string_view data) {
  std::lock_guard lock(mu_);
  Caller c;
  if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
  if (int32_t rc = CheckObjectRight(s, c, target.account, kGrantWrite); rc != ORV_OK) return rc;
  if (!UserExists(target.account)) return ORV_E_NO_OBJECT;
  if (!Begin()) return ORV_E_INTERNAL;
  if (!statements_[kUpsertObject]
           ->Text(1, target.account)
           .Text(2, target.name)
           .Blob(3, data)
           .Exec()) {
    Rollback();
    return ORV_E_INTERNAL;
  }
  return Commit();
}

int32_t HsmState::RemoveObject(const Session& s, std::string_view name) {
  std::lock_guard lock(mu_);
  Caller c;
  if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
  ObjectRef ref;
  if (!ParseObjectName(name, s.user, &ref)) return ORV_E_INVALID_NAME;
  if (int32_t rc = CheckObjectRight(s, c, ref.account, kGrantRenameRemove); rc != ORV_OK) {
    return rc;
  }
  if (!Begin()) return ORV_E_INTERNAL;
  Statement& del = *statements_[kDeleteObject];
  bool ok = del.Text(1, ref.account).Text(2, ref.name).Exec();
  // Read right after the DELETE, while the count is still that statement's. Zero rows means there
  // was no such object; this is reported after the transaction has ended, and a failed commit
  // takes precedence.
  const int changed = sqlite3_changes(db_);
  if (!ok) {
    Rollback();
    return ORV_E_INTERNAL;
  }
  int32_t rc = Commit();
  return rc == ORV_OK && changed == 0 ? ORV_E_NO_OBJECT : rc;
}

int32_t HsmState::RenameObject(const Session& s, std::string_view oldName,
                               std::string_view newName) {
  std::lock_guard lock(mu_);
  Caller c;
  if (int32_t rc = LoadCaller(s, &c); rc != ORV_OK) return rc;
  ObjectRef from, to;
  if (!ParseObjectName(oldName, s.user, &from) || !ParseObjectName(newName, s.user, &to)) {
    return ORV_E_INVALID_NAME;
  }
  // A rename stays within one account, which is why a single rights check covers both names.
  if (from.account != to.account) return ORV_E_ARGUMENT;
  if (int32_t rc = CheckObjectRight(s, c, from.account, kGrantRenameRemove); rc != ORV_OK) {
    return rc;
  }
  Statement& exists = *statements_[kObjectExists];
  bool fromExists = exists.Text(1, from.account).Text(2, from.name).Step() == SQLITE_ROW;
  // The same statement is bound again for the new name, so it has to be reset in between.
  exists.Reset();
  if (!fromExists) return ORV_E_NO_OBJECT;
  // Comes after the existence check, so renaming a missing object to itself still gives
  // ORV_E_NO_OBJECT. It must come before the next lookup, which would find the object itself and
  // report a clash.
  if (from.name == to.name) return ORV_OK;
  bool toExists = exists.Text(1, to.account).Text(2, to.name).Step() == SQLITE_ROW;
  exists.Reset();
  // Without this test the UPDATE would break the primary key and the clash would come back as
  // ORV_E_INTERNAL.
  if (toExists) return ORV_E_OBJECT_EXISTS;
  if (!Begin()) return ORV_E_INTERNAL;
  if (!statements_[kRenameObject]
           ->Text(1, to.name)
           .Text(2, from.account)
           .Text(3, from.name)
           .Exec()) {
    Rollback();
    return ORV_E_INTERNAL;
  }
  return Commit();
}

// Writes users, objects and grants as one JSON object; objects appear with their size only, and
// salts and hashes are left out. When a query fails the later ones are skipped, but the closing
// brackets are still appended, so the text counts only if the result is true.
bool HsmState::Dump(std::string* json) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* st = nullptr;
  auto query = [&](const char* sql, auto&& row) {
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    int rc;
    bool first = true;
    // The separator goes in front of every row but the first, so an empty table gives [].
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!first) *json += ", ";
      first = false;
      row(st);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
  };
  auto text = [](sqlite3_stmt* q, int i) {
    const void* p = sqlite3_column_blob(q, i);
    return p ? std::string(static_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(q, i)))
             : std::string();
  };
  // One read transaction around the three queries makes them see the same snapshot, even if
  // another connection writes in between. If it cannot start, `json` is left untouched.
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  json->clear();
  *json += "{\"users\": [";
  bool ok = query("SELECT name, acl, blocked FROM users ORDER BY id", [&](sqlite3_stmt* q) {
    *json += "{\"name\": " + JsonString(text(q, 0)) +
             ", \"acl\": " + std::to_string(static_cast<uint32_t>(sqlite3_column_int64(q, 1))) +
             ", \"blocked\": " + (sqlite3_column_int64(q, 2) ? "true" : "false") + "}";
  });
  *json += "], \"objects\": [";
  ok = ok && query("SELECT account, name, length(data) FROM objects ORDER BY account, name",
                   [&](sqlite3_stmt* q) {
                     *json += "{\"account\": " + JsonString(text(q, 0)) +
                              ", \"name\": " + JsonString(text(q, 1)) +
                              ", \"size\": " + std::to_string(sqlite3_column_int64(q, 2)) + "}";
                   });
  *json += "], \"grants\": [";
  ok = ok && query("SELECT owner, grantee, word FROM grants ORDER BY owner, grantee",
                   [&](sqlite3_stmt* q) {
                     *json += "{\"owner\": " + JsonString(text(q, 0)) +
                              ", \"grantee\": " + JsonString(text(q, 1)) + ", \"word\": " +
                              std::to_string(static_cast<uint32_t>(sqlite3_column_int64(q, 2))) +
                              "}";
                   });
  *json += "]}\n";
  // Ends the transaction after a failed query too; left open, it would make the next Begin fail.
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return ok;
}

}  // namespace orvsim
