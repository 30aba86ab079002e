// orvclient against a running orvhsmd: records, codes, the HSM's rules on
// users, permissions, objects and grants, and the callbacks' contracts.
#include "orvclient/orvclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hsmsession/hsm_session.h"
#include "tests/support/hsm_sim.h"

namespace trova::testkit {
namespace {

// These offsets pin the login record byte by byte, since it is handed to OrvOpenSession as a raw
// address and size. They leave 128 bytes for the address (0 to 127) and exactly 16 each for user
// (132 to 147) and password (148 to 163), so a 16-character value fills its field with no
// terminator.
static_assert(offsetof(SessionOpenRecord, address) == 0);
static_assert(offsetof(SessionOpenRecord, port) == 128);
static_assert(offsetof(SessionOpenRecord, user) == 132);
static_assert(offsetof(SessionOpenRecord, password) == 148);
static_assert(offsetof(SessionOpenRecord, reserved1) == 164);
static_assert(offsetof(SessionOpenRecord, reserved3) == 172);
// Name and password take 17 bytes each here, one more than in the login record, so 16 characters
// still leave room for a terminator. The permissions at 34 are not on a four-byte boundary, so the
// record must stay packed; natural alignment would move them to 36.
static_assert(offsetof(UserRecord, name) == 0);
static_assert(offsetof(UserRecord, password) == 17);
static_assert(offsetof(UserRecord, permissions) == 34);

constexpr char kOperator[] = "operador";
constexpr char kOperatorPassword[] = "Senha-Op-1";
constexpr char kIntegration[] = "IntegracaoAD";
constexpr char kIntegrationPassword[] = "Integr01";

// The context must be a vector of name and flag pairs. The name is copied into a std::string, so
// the result does not depend on the caller's buffer, and returning 0 asks for the next user.
int32_t Collect(const char* name, void* context, uint32_t flag) {
  auto* out = static_cast<std::vector<std::pair<std::string, uint32_t>>*>(context);
  out->emplace_back(name, flag);
  return 0;
}

// One delivery of a read, with the last flag kept as received so tests can check both where it is
// raised and its value.
struct Chunk {
  std::string bytes;
  int32_t last;
};

// Copies each chunk by its count, not up to a zero byte, because objects may hold arbitrary binary
// data.
int32_t CollectChunks(const uint8_t* bytes, uint32_t count, void* context, int32_t last) {
  static_cast<std::vector<Chunk>*>(context)->push_back(
      {std::string(reinterpret_cast<const char*>(bytes), count), last});
  return 0;
}

// Supplies `text` the way the service's state writer does: copies what is
// asked (at most what remains), leaves the count as asked, and raises the
// last flag once everything was handed over.
struct Supplier {
  std::string text;
  size_t pos = 0;
  int calls = 0;
};

// Because the count stays as asked even when fewer bytes remain, pos may run past the end of the
// text. With 8 bytes of text and a request for 8, the first call copies all 8 and leaves last at
// 0; a further call finds pos 8 >= 8, copies nothing and raises last.
int32_t Supply(uint8_t* dest, uint32_t* count, void* context, int32_t* last) {
  auto* s = static_cast<Supplier*>(context);
  ++s->calls;
  *last = 0;
  if (s->pos >= s->text.size()) {
    *last = 1;
    // Rewinding lets the same Supplier serve another write from the start of its text.
    s->pos = 0;
    return 0;
  }
  // Limits the copy to what is left of the text; the earlier check guarantees that pos is below
  // the size, so the subtraction cannot wrap.
  size_t n = std::min<size_t>(*count, s->text.size() - s->pos);
  memcpy(dest, s->text.data() + s->pos, n);
  s->pos += *count;
  return 0;
}

class OrvClientTest : public ::testing::Test {
 protected:
  // The order matters: the HSM must be running before a user can be created, and the client must
  // be initialized and know the HSM's CA file before the first session is opened. The ASSERT forms
  // stop a test here instead of letting it run on a half-built setup.
  void SetUp() override {
    ASSERT_TRUE(hsm_.initialized());
    ASSERT_TRUE(hsm_.Start({"--verbose"})) << hsm_.Log();
    OrvInitialize(0);
    ASSERT_EQ(OrvSetTrustFile(hsm_.caFile().c_str()), ORV_OK);
    ASSERT_EQ(hsm_.CreateUser(kOperator, kOperatorPassword, ORV_ACL_OPERATOR | 0x4F), ORV_OK);
  }
  // Runs before hsm_ is destroyed, so the client library is shut down while the simulator object
  // still exists.
  void TearDown() override { OrvFinalize(); }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // failed login is therefore recorded but the caller goes on, with a null session unless Open set
  // one.
  OrvSession OpenOk(const std::string& user, const std::string& password) {
    OrvSession s = nullptr;
    EXPECT_EQ(hsm_.Open(user, password, &s), ORV_OK) << user;
    return s;
  }

  // Announces the whole text's size up front and lets Supply hand the bytes over. The Supplier
  // lives on this stack frame, which is enough because its address is used for this one call.
  int32_t Write(OrvSession s, const std::string& object, const std::string& text) {
    Supplier sup{text};
    return OrvWriteFile(s, object.c_str(), static_cast<uint32_t>(text.size()), Supply, &sup);
  }

  // Joins the chunks in the order they arrived. The text is cleared whatever the result, so a
  // failed read never leaves the content of an earlier one behind to satisfy a later comparison.
  int32_t Read(OrvSession s, const std::string& object, std::string* text) {
    std::vector<Chunk> chunks;
    int32_t rc = OrvReadFile(s, object.c_str(), CollectChunks, &chunks);
    text->clear();
    for (const auto& c : chunks) *text += c.bytes;
    return rc;
  }

  // A member of the fixture, so gtest's fresh fixture per test gives every test its own HSM, with
  // no users or objects left from another.
  SimulatedHsm hsm_;
};

TEST_F(OrvClientTest, OperatorManagesUsersAndBlockedUsersCannotLogIn) {
  OrvSession op = OpenOk(kOperator, kOperatorPassword);
  ASSERT_NE(op, nullptr);
  const std::string id = "A0123456789abcd";
  EXPECT_EQ(OrvCreateUser(op, MakeUserRecord(id, "Inicial-1", 79)), ORV_OK);
  EXPECT_EQ(OrvCreateUser(op, MakeUserRecord(id, "outra", 79)), ORV_E_USER_EXISTS);

  std::vector<std::pair<std::string, uint32_t>> users;
  ASSERT_EQ(OrvListUsers(op, Collect, &users), ORV_OK);
  // The vectors are compared whole, so the order counts too: the built-in master first, then the
  // users in the order they were created.
  std::vector<std::pair<std::string, uint32_t>> expected = {{"master", 0}, {kOperator, 0}, {id, 0}};
  EXPECT_EQ(users, expected);

  uint32_t acl = 0;
  EXPECT_EQ(OrvGetUserAcl(op, id.c_str(), &acl), ORV_OK);
  EXPECT_EQ(acl, 79u);

  // Blocking takes the name's bytes without a terminator.
  EXPECT_EQ(OrvSetUserParam(op, ORV_PARAM_BLOCK, id.data(), 15, 0), ORV_OK);
  EXPECT_NE(hsm_.Dump().find("{\"name\": \"A0123456789abcd\", \"acl\": 79, \"blocked\": true}"),
            std::string::npos);
  OrvSession user = nullptr;
  // The correct password gets the blocked code while a wrong one gets the plain login error, so
  // the blocked state is told only to someone who knows the password.
  EXPECT_EQ(hsm_.Open(id, "Inicial-1", &user), ORV_E_BLOCKED);
  EXPECT_EQ(hsm_.Open(id, "errada", &user), ORV_E_LOGIN) << "a wrong password says nothing more";
  EXPECT_EQ(OrvSetUserParam(op, ORV_PARAM_BLOCK, id.data(), 15, 0), ORV_OK) << "already blocked";
  EXPECT_EQ(OrvSetUserParam(op, ORV_PARAM_UNBLOCK, id.data(), 15, 0), ORV_OK);
  user = OpenOk(id, "Inicial-1");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(OrvCloseSession(&user, 0), ORV_OK);
  // Closing also clears the caller's handle, which is why the function takes the session by
  // address.
  EXPECT_EQ(user, nullptr);

  EXPECT_EQ(OrvRemoveUser(op, id.c_str()), ORV_OK);
  EXPECT_EQ(OrvRemoveUser(op, id.c_str()), ORV_E_NO_OBJECT);
  EXPECT_EQ(OrvSetUserParam(op, ORV_PARAM_UNBLOCK, id.data(), 15, 0), ORV_E_NO_OBJECT);
  EXPECT_EQ(hsm_.Open(id, "Inicial-1", &user), ORV_E_LOGIN);
  // The master account can be neither removed nor blocked, even by a user who holds the operator
  // bit.
  EXPECT_EQ(OrvRemoveUser(op, "master"), ORV_E_PERMISSION);
  EXPECT_EQ(OrvSetUserParam(op, ORV_PARAM_BLOCK, "master", 6, 0), ORV_E_PERMISSION);
  EXPECT_EQ(OrvCloseSession(&op, 0), ORV_OK);
}

TEST_F(OrvClientTest, RefusedLogins) {
  OrvSession s = nullptr;
  EXPECT_EQ(hsm_.Open(kOperator, "errada", &s), ORV_E_LOGIN);
  EXPECT_EQ(hsm_.Open("ninguem", kOperatorPassword, &s), ORV_E_LOGIN);
  EXPECT_EQ(hsm_.Open("Operador", kOperatorPassword, &s), ORV_E_LOGIN)
      << "names are case-sensitive";
  EXPECT_EQ(hsm_.Open("", "", &s), ORV_E_LOGIN);
  // None of the refused attempts may have stored a handle.
  EXPECT_EQ(s, nullptr);
  // A refused login leaves the pooled connection usable.
  s = OpenOk(kOperator, kOperatorPassword);
  EXPECT_EQ(OrvCloseSession(&s, 0), ORV_OK);
}

TEST_F(OrvClientTest, UserWithoutOperatorBitIsRefusedUserManagement) {
  // 0x4F is the same word the operator has in SetUp, less ORV_ACL_OPERATOR, so the refusals below
  // come from that one bit. The second user gives the requests an existing target, so a missing
  // user cannot be the cause.
  ASSERT_EQ(hsm_.CreateUser("comum", "Senha-Comum", 0x4F), ORV_OK);
  ASSERT_EQ(hsm_.CreateUser("outro", "Senha-Outro", 0x4F), ORV_OK);
  OrvSession s = OpenOk("comum", "Senha-Comum");
  std::vector<std::pair<std::string, uint32_t>> users;
  EXPECT_EQ(OrvListUsers(s, Collect, &users), ORV_E_PERMISSION);
  // The refusal must come before the callback is first called, so no name leaks out of a refused
  // listing.
  EXPECT_TRUE(users.empty());
  EXPECT_EQ(OrvCreateUser(s, MakeUserRecord("novo", "x", 0)), ORV_E_PERMISSION);
  EXPECT_EQ(OrvRemoveUser(s, "outro"), ORV_E_PERMISSION);
  EXPECT_EQ(OrvSetUserParam(s, ORV_PARAM_BLOCK, "outro", 5, 0), ORV_E_PERMISSION);
  EXPECT_EQ(OrvSetUserParam(s, ORV_PARAM_UNBLOCK, "outro", 5, 0), ORV_E_PERMISSION);
  // An arbitrary non-zero start value, so that an overwrite with zero or with the real word 0x4F
  // would show.
  uint32_t acl = 12345;
  EXPECT_EQ(OrvGetUserAcl(s, "outro", &acl), ORV_E_PERMISSION);
  EXPECT_EQ(acl, 12345u) << "a refused read leaves the word alone";
  EXPECT_EQ(OrvGetUserAcl(s, "comum", &acl), ORV_OK) << "own word is readable";
  EXPECT_EQ(acl, 0x4Fu);
  OrvCloseSession(&s, 0);
  // Checks the HSM's own state as well as the return code: the refused creation must not have
  // stored the user.
  EXPECT_EQ(hsm_.Dump().find("\"novo\""), std::string::npos);
}

TEST_F(OrvClientTest, UserNamesOutsideTheDocumentedSetAreInvalid) {
  OrvSession op = OpenOk(kOperator, kOperatorPassword);
  struct Case {
    std::string name;
    int32_t code;
  };
  // The cases cover both length limits and the character set: letters, digits, underscore, dot and
  // hyphen pass, while a space, a slash and bytes above 0x7F do not. The slash matters because
  // object names use it to separate account from object.
  const Case cases[] = {
      {"", ORV_E_INVALID_NAME},
      {"a", ORV_OK},
      {"Abc_def.ghi-1234", ORV_OK},               // 16 characters
      {"Abc_def.ghi-12345", ORV_E_INVALID_NAME},  // 17: fills the field, no terminator
      {"com espaco", ORV_E_INVALID_NAME},
      {"barra/nome", ORV_E_INVALID_NAME},
      {"acentua\xE7\xE3o", ORV_E_INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OrvCreateUser(op, MakeUserRecord(c.name, "Senha-1", 79)), c.code)
        << "[" << c.name << "]";
  }
  // The same rules for the names that block, unblock and remove.
  const std::string longName(17, 'a');
  // At 200 characters the name breaks the 16-character rule but still gets the invalid-name code;
  // the 300-character names in the argument test get ORV_E_TOO_LONG instead. The two limits are
  // separate and have separate codes.
  const std::string veryLong(200, 'b');
  EXPECT_EQ(OrvSetUserParam(op, ORV_PARAM_BLOCK, "", 0, 0), ORV_E_INVALID_NAME);
  EXPECT_EQ(OrvSetUserParam(op, ORV_PARAM_BLOCK, longName.data(), 17, 0), ORV_E_INVALID_NAME);
  EXPECT_EQ(OrvSetUserParam(op, ORV_PARAM_UNBLOCK, veryLong.data(), 200, 0), ORV_E_INVALID_NAME);
  EXPECT_EQ(OrvRemoveUser(op, ""), ORV_E_INVALID_NAME);
  EXPECT_EQ(OrvRemoveUser(op, longName.c_str()), ORV_E_INVALID_NAME);
  uint32_t acl;
  EXPECT_EQ(OrvGetUserAcl(op, longName.c_str(), &acl), ORV_E_INVALID_NAME);
  OrvCloseSession(&op, 0);
}

TEST_F(OrvClientTest, SixteenCharacterPasswordFillsItsFieldAndIsReadWhole) {
  const std::string password = "0123456789abcdef";
  ASSERT_EQ(hsm_.CreateUser("dezesseis", password, 0), ORV_OK);
  // Built by hand instead of through Open so that the raw password field can be inspected before
  // it is sent.
  SessionOpenRecord r = hsm_.Record("dezesseis", password);
  ASSERT_EQ(memchr(r.password, 0, sizeof r.password), nullptr) << "no terminator in the field";
  OrvSession s = nullptr;
  EXPECT_EQ(OrvOpenSession(&s, 16, &r, sizeof r, 9), ORV_OK);
  OrvCloseSession(&s, 0);
  // Cutting the last character must not log in: nothing was silently cut.
  EXPECT_EQ(hsm_.Open("dezesseis", password.substr(0, 15), &s), ORV_E_LOGIN);
  // A 16-character user name fills its field the same way.
  ASSERT_EQ(hsm_.CreateUser("usuario-dezesse6", "p", 0), ORV_OK);
  EXPECT_EQ(hsm_.Open("usuario-dezesse6", "p", &s), ORV_OK);
  OrvCloseSession(&s, 0);
  // A 17-byte password cannot fit a login field and is refused before sending.
  OrvSession op = OpenOk(kOperator, kOperatorPassword);
  EXPECT_EQ(OrvCreateUser(op, MakeUserRecord("longa", std::string(17, 'x'), 0)), ORV_E_TOO_LONG);
  EXPECT_EQ(OrvCreateUser(op, MakeUserRecord("vazia", "", 0)), ORV_OK)
      << "empty passwords are allowed";
  OrvCloseSession(&op, 0);
  EXPECT_EQ(hsm_.Open("vazia", "", &s), ORV_OK);
  OrvCloseSession(&s, 0);
}

TEST_F(OrvClientTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
  SessionOpenRecord r = hsm_.Record(kOperator, kOperatorPassword);
  OrvSession s = nullptr;
  // A size other than that of the record is refused, which protects against a caller built with
  // another layout.
  EXPECT_EQ(OrvOpenSession(&s, 16, &r, 100, 9), ORV_E_ARGUMENT);
  EXPECT_EQ(OrvOpenSession(nullptr, 16, &r, sizeof r, 9), ORV_E_ARGUMENT);
  EXPECT_EQ(OrvOpenSession(&s, 16, nullptr, sizeof r, 9), ORV_E_ARGUMENT);
  SessionOpenRecord longAddress = r;
  // Fills all 128 bytes, leaving no terminator. Unlike user and password, the address may not fill
  // its field.
  memset(longAddress.address, '1', sizeof longAddress.address);
  EXPECT_EQ(OrvOpenSession(&s, 16, &longAddress, sizeof r, 9), ORV_E_TOO_LONG);
  // The handle is still null here because every open above was refused.
  EXPECT_EQ(OrvCloseSession(&s, 0), ORV_E_ARGUMENT) << "no session to close";
  EXPECT_EQ(OrvCloseSession(nullptr, 0), ORV_E_ARGUMENT);

  s = OpenOk(kOperator, kOperatorPassword);
  const std::string tooLong(300, 'n');
  EXPECT_EQ(OrvSetUserParam(s, ORV_PARAM_BLOCK, tooLong.data(), 300, 0), ORV_E_TOO_LONG);
  EXPECT_EQ(OrvRemoveUser(s, tooLong.c_str()), ORV_E_TOO_LONG);
  EXPECT_EQ(OrvRemoveUser(s, nullptr), ORV_E_ARGUMENT);
  EXPECT_EQ(OrvSetUserParam(s, 7, "x", 1, 0), ORV_E_ARGUMENT) << "unknown parameter";
  // A grant takes a whole UserRecord as its value, not a bare name as block and unblock do, so
  // five bytes are too few.
  EXPECT_EQ(OrvSetUserParam(s, ORV_PARAM_GRANT, "short", 5, 0), ORV_E_ARGUMENT);
  EXPECT_EQ(OrvListUsers(s, nullptr, nullptr), ORV_E_ARGUMENT);
  uint32_t acl = 0;
  EXPECT_EQ(OrvGetUserAcl(s, kOperator, nullptr), ORV_E_ARGUMENT);
  EXPECT_EQ(OrvGetUserAcl(s, kOperator, &acl), ORV_OK) << "the session survived all of that";
  OrvCloseSession(&s, 0);

  OrvFinalize();
  EXPECT_EQ(OrvOpenSession(&s, 16, &r, sizeof r, 9), ORV_E_NOT_INITIALIZED);
  // Initializes again so that the finalize in TearDown has a matching start.
  OrvInitialize(0);
}

TEST_F(OrvClientTest, ClosingASessionEndsItOnTheHsm) {
  OrvSession a = OpenOk(kOperator, kOperatorPassword);
  OrvSession b = OpenOk("master", kMasterPassword);
  ASSERT_EQ(OrvCloseSession(&a, 0), ORV_OK);
  // The HSM reports the end of the closed session; the other stays open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The close returns before the HSM is sure to have logged it, so the log is polled every 10 ms
  // for up to 20 seconds. Waiting here also keeps the count of open sessions at shutdown
  // predictable.
  while (CountOf(hsm_.Log(), "sessao encerrada pelo cliente: operador") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(CountOf(hsm_.Log(), "sessao encerrada pelo cliente: operador"), 1u);
  // A baseline taken before the stop, so earlier master sessions closed by the client do not
  // disturb the comparison below.
  const size_t masterEnds = CountOf(hsm_.Log(), "sessao encerrada pelo cliente: master");
  EXPECT_EQ(hsm_.Stop(), 0);
  const std::string log = hsm_.Log();
  // Only the master session is left, so exactly one is counted as open. It must be logged as ended
  // with the connection, not as closed by the client.
  EXPECT_NE(log.find("encerrando; sessoes abertas: 1"), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "sessao encerrada pelo cliente: master"), masterEnds);
  EXPECT_EQ(CountOf(log, "sessao encerrada com a conexao: master"), 1u);
  EXPECT_EQ(OrvCloseSession(&b, 0), ORV_OK) << "closing after the HSM went away still ends it";
}

TEST_F(OrvClientTest, ObjectsOfTheOwnAccount) {
  ASSERT_EQ(hsm_.CreateUser(kIntegration, kIntegrationPassword, 0x4F), ORV_OK);
  OrvSession s = OpenOk(kIntegration, kIntegrationPassword);
  std::string text;
  EXPECT_EQ(Read(s, "addb", &text), ORV_E_NO_OBJECT);
  EXPECT_EQ(OrvRenameObj(s, "addb", "addb_backup", 0), ORV_E_NO_OBJECT);
  EXPECT_EQ(OrvRemoveObj(s, "addb_backup"), ORV_E_NO_OBJECT);
  EXPECT_EQ(Write(s, "addb", "A0123456789abcd\r\nfulano\r\nFulano de Tal\r\n"), ORV_OK);
  EXPECT_EQ(Read(s, "addb", &text), ORV_OK);
  EXPECT_EQ(text, "A0123456789abcd\r\nfulano\r\nFulano de Tal\r\n");
  EXPECT_EQ(Read(s, "IntegracaoAD/addb", &text), ORV_OK) << "qualified by its own account";
  EXPECT_EQ(OrvRenameObj(s, "addb", "addb_backup", 0), ORV_OK);
  EXPECT_EQ(Read(s, "addb", &text), ORV_E_NO_OBJECT);
  EXPECT_EQ(Write(s, "addb", "novo"), ORV_OK);
  // Renaming never replaces an existing target, whereas writing to an existing name does, as the
  // next write shows. A caller that rotates backups must remove the old one first.
  EXPECT_EQ(OrvRenameObj(s, "addb", "addb_backup", 0), ORV_E_OBJECT_EXISTS);
  EXPECT_EQ(Write(s, "addb", "substituido"), ORV_OK);
  EXPECT_EQ(Read(s, "addb", &text), ORV_OK);
  EXPECT_EQ(text, "substituido");
  EXPECT_EQ(OrvRemoveObj(s, "addb_backup"), ORV_OK);
  EXPECT_EQ(Read(s, "addb_backup", &text), ORV_E_NO_OBJECT);
  EXPECT_EQ(Write(s, "nome invalido", "x"), ORV_E_INVALID_NAME);
  EXPECT_EQ(Write(s, "", "x"), ORV_E_INVALID_NAME);
  // An account that does not exist gives the same code as one without a grant, so the answer does
  // not reveal which accounts exist.
  EXPECT_EQ(Write(s, "ninguem/addb", "x"), ORV_E_PERMISSION);
  // A rename cannot move an object into another account.
  EXPECT_EQ(OrvRenameObj(s, "addb", "operador/addb", 0), ORV_E_ARGUMENT);
  OrvCloseSession(&s, 0);
  // The size 11 is the length of "substituido", which shows that the second write replaced the
  // first and was not appended to it.
  EXPECT_NE(hsm_.Dump().find("{\"account\": \"IntegracaoAD\", \"name\": \"addb\", \"size\": 11}"),
            std::string::npos);
}

// The manager's preparation and the service's use of the integration account:
// the grant set in the account's own session opens its objects to the
// operator without touching the operator's permission word.
TEST_F(OrvClientTest, GrantOpensAnAccountsObjectsToTheOperator) {
  OrvSession op = OpenOk(kOperator, kOperatorPassword);
  ASSERT_EQ(OrvCreateUser(op, MakeUserRecord(kIntegration, kIntegrationPassword, 0x4F)), ORV_OK);
  EXPECT_EQ(Write(op, "IntegracaoAD/addb", "antes"), ORV_E_PERMISSION) << "no grant yet";
  OrvCloseSession(&op, 0);

  OrvSession in = OpenOk(kIntegration, kIntegrationPassword);
  uint32_t word = 0;
  // The integration account has no operator bit, so it cannot read another user's word. The
  // refused call leaves word at 0, and the next steps build on that value.
  EXPECT_EQ(OrvGetUserAcl(in, kOperator, &word), ORV_E_PERMISSION);
  EXPECT_EQ(word, 0u);
  // Clears bits 0 to 3 and bit 10, then sets bits 0 to 3, keeping the rest. From 0 this gives 0xF,
  // the 15 expected in the dump; from 0x44F it would give 0x4F.
  word = (word & ~0x40Fu) | 0xFu;
  // In a grant the record's name is the user who receives access and its permissions are the grant
  // word; the password stays empty. The owner is not named, because it is the account of the
  // session that sets the grant.
  UserRecord grant = MakeUserRecord(kOperator, "", word);
  EXPECT_EQ(OrvSetUserParam(in, ORV_PARAM_GRANT, &grant, sizeof grant, 0), ORV_OK);
  OrvCloseSession(&in, 0);

  op = OpenOk(kOperator, kOperatorPassword);
  EXPECT_EQ(Write(op, "IntegracaoAD/addb", "membros"), ORV_OK);
  uint32_t acl = 0;
  EXPECT_EQ(OrvGetUserAcl(op, kOperator, &acl), ORV_OK);
  EXPECT_EQ(acl, ORV_ACL_OPERATOR | 0x4Fu) << "the grant is not the operator's own word";
  OrvCloseSession(&op, 0);

  in = OpenOk(kIntegration, kIntegrationPassword);
  // Removing the old backup comes before the rename, which would fail if the target existed. On a
  // first run there is none, so ORV_E_NO_OBJECT is the expected answer.
  EXPECT_EQ(OrvRemoveObj(in, "addb_backup"), ORV_E_NO_OBJECT);
  EXPECT_EQ(OrvRenameObj(in, "addb", "addb_backup", 0), ORV_OK);
  std::string text;
  EXPECT_EQ(Read(in, "IntegracaoAD/addb_backup", &text), ORV_OK);
  EXPECT_EQ(text, "membros");
  OrvCloseSession(&in, 0);
  EXPECT_NE(
      hsm_.Dump().find("{\"owner\": \"IntegracaoAD\", \"grantee\": \"operador\", \"word\": 15}"),
      std::string::npos);
}

TEST_F(OrvClientTest, EachGrantBitAllowsItsOwnOperations) {
  ASSERT_EQ(hsm_.CreateUser("dono", "Senha-Dono", 0), ORV_OK);
  ASSERT_EQ(hsm_.CreateUser("leitor", "Senha-Leitor", 0), ORV_OK);
  OrvSession owner = OpenOk("dono", "Senha-Dono");
  ASSERT_EQ(Write(owner, "obj", "conteudo"), ORV_OK);
  struct Case {
    uint32_t word;
    int32_t read, write, rename, remove;
  };
  // Bit 0x1 allows reading, 0x2 writing, and 0x4 both renaming and removing. Bits 0x8 and 0xF0
  // open none of these four operations.
  const Case cases[] = {
      {0x0, ORV_E_PERMISSION, ORV_E_PERMISSION, ORV_E_PERMISSION, ORV_E_PERMISSION},
      {0x1, ORV_OK, ORV_E_PERMISSION, ORV_E_PERMISSION, ORV_E_PERMISSION},
      {0x2, ORV_E_PERMISSION, ORV_OK, ORV_E_PERMISSION, ORV_E_PERMISSION},
      {0x4, ORV_E_PERMISSION, ORV_E_PERMISSION, ORV_OK, ORV_OK},
      {0x8, ORV_E_PERMISSION, ORV_E_PERMISSION, ORV_E_PERMISSION, ORV_E_PERMISSION},
      {0xF0, ORV_E_PERMISSION, ORV_E_PERMISSION, ORV_E_PERMISSION, ORV_E_PERMISSION},
      {0xF, ORV_OK, ORV_OK, ORV_OK, ORV_OK},
  };
  for (const auto& c : cases) {
    UserRecord grant = MakeUserRecord("leitor", "", c.word);
    // A new grant replaces the earlier one instead of adding to it: after 0x1, the word 0x2 must
    // refuse reading again.
    ASSERT_EQ(OrvSetUserParam(owner, ORV_PARAM_GRANT, &grant, sizeof grant, 0), ORV_OK);
    // Restores the object for each case, since the previous one may have overwritten, renamed or
    // removed it. The owner needs no grant for its own objects.
    ASSERT_EQ(Write(owner, "obj", "conteudo"), ORV_OK);
    OrvSession reader = OpenOk("leitor", "Senha-Leitor");
    std::string text;
    EXPECT_EQ(Read(reader, "dono/obj", &text), c.read) << c.word;
    EXPECT_EQ(Write(reader, "dono/obj", "escrito"), c.write) << c.word;
    EXPECT_EQ(OrvRenameObj(reader, "dono/obj", "dono/obj2", 0), c.rename) << c.word;
    // The removal must aim at the name the object has by now; after a permitted rename, "dono/obj"
    // no longer exists and would give the wrong error.
    const char* current = c.rename == ORV_OK ? "dono/obj2" : "dono/obj";
    EXPECT_EQ(OrvRemoveObj(reader, current), c.remove) << c.word;
    EXPECT_EQ(Read(reader, "obj", &text), ORV_E_NO_OBJECT) << "plain names are the reader's own";
    OrvCloseSession(&reader, 0);
    // Clears a renamed copy left by a failed removal, which would otherwise block the next rename.
    // The result is ignored because normally there is nothing to remove.
    OrvRemoveObj(owner, "obj2");
  }
  // A grant to a user that does not exist, or to oneself.
  UserRecord nobody = MakeUserRecord("ninguem", "", 0xF);
  EXPECT_EQ(OrvSetUserParam(owner, ORV_PARAM_GRANT, &nobody, sizeof nobody, 0), ORV_E_NO_OBJECT);
  UserRecord self = MakeUserRecord("dono", "", 0xF);
  EXPECT_EQ(OrvSetUserParam(owner, ORV_PARAM_GRANT, &self, sizeof self, 0), ORV_OK);
  OrvCloseSession(&owner, 0);
}

TEST_F(OrvClientTest, ReadDeliversChunksInOrderWithTheLastFlagOnTheFinalOne) {
  OrvSession s = OpenOk(kOperator, kOperatorPassword);
  // Several megabytes, not a multiple of any chunk size.
  std::string big(5 * 1024 * 1024 + 12345, '\0');
  // A varying pattern, so that chunks lost, repeated or out of order change the joined result,
  // which a constant fill could hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  Supplier sup{big};
  ASSERT_EQ(OrvWriteFile(s, "grande", static_cast<uint32_t>(big.size()), Supply, &sup), ORV_OK);
  EXPECT_GT(sup.calls, 1);
  std::vector<Chunk> chunks;
  ASSERT_EQ(OrvReadFile(s, "grande", CollectChunks, &chunks), ORV_OK);
  ASSERT_GT(chunks.size(), 1u);
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].last != 0, i + 1 == chunks.size()) << i;
    joined += chunks[i].bytes;
  }
  // Compared through EXPECT_TRUE so that a mismatch does not print two strings of over five
  // million bytes.
  EXPECT_TRUE(joined == big);

  // An empty object gives one empty final chunk.
  ASSERT_EQ(OrvWriteFile(s, "vazio", 0, Supply, &sup), ORV_OK);
  chunks.clear();
  ASSERT_EQ(OrvReadFile(s, "vazio", CollectChunks, &chunks), ORV_OK);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].bytes, "");
  EXPECT_EQ(chunks[0].last, 1);

  // Objects beyond the HSM's limit are refused before any byte travels.
  EXPECT_EQ(OrvWriteFile(s, "enorme", 17u << 20, Supply, &sup), ORV_E_TOO_LONG);
  OrvCloseSession(&s, 0);
}

// Write callbacks that break their contract abort the write: the object
// keeps its previous content and the session stays usable.
struct Faulty {
  // Four ways to break the contract: returning an error, claiming more bytes than asked, raising
  // last before the announced size is reached, and supplying nothing without raising last.
  enum Kind { kFails, kGivesMoreThanAsked, kEndsShort, kNoProgress } kind;
  int calls = 0;
};

// Every fault waits for the second call, so the write has already accepted some data when it
// breaks. This depends on the write being large enough to need two calls.
int32_t FaultySupply(uint8_t* dest, uint32_t* count, void* context, int32_t* last) {
  auto* f = static_cast<Faulty*>(context);
  ++f->calls;
  // Only the asked amount is filled, before the count is changed, so the over-long case lies about
  // the size without writing past the buffer.
  memset(dest, 'z', *count);
  switch (f->kind) {
    case Faulty::kFails:
      return f->calls == 2 ? 1 : 0;
    case Faulty::kGivesMoreThanAsked:
      if (f->calls == 2) *count += 1;
      return 0;
    case Faulty::kEndsShort:
      if (f->calls == 2) *last = 1;
      return 0;
    case Faulty::kNoProgress:
      if (f->calls == 2) *count = 0;
      return 0;
  }
  return 0;
}

TEST_F(OrvClientTest, WriteCallbackThatBreaksItsContractAbortsTheWrite) {
  OrvSession s = OpenOk(kOperator, kOperatorPassword);
  ASSERT_EQ(Write(s, "obj", "anterior"), ORV_OK);
  for (auto kind :
       {Faulty::kFails, Faulty::kGivesMoreThanAsked, Faulty::kEndsShort, Faulty::kNoProgress}) {
    Faulty f{kind};
    // Announces 1 MiB so that the callback is asked more than once. Whatever the fault, the caller
    // sees the same code.
    EXPECT_EQ(OrvWriteFile(s, "obj", 1 << 20, FaultySupply, &f), ORV_E_CALLBACK) << kind;
    std::string text;
    // Reading over the same session proves two things at once: the aborted write left the old
    // object in place, and the connection still answers properly.
    EXPECT_EQ(Read(s, "obj", &text), ORV_OK) << kind;
    EXPECT_EQ(text, "anterior") << kind;
  }
  OrvCloseSession(&s, 0);
}

TEST_F(OrvClientTest, ListAndReadCallbacksThatFailAreReported) {
  OrvSession s = OpenOk(kOperator, kOperatorPassword);
  ASSERT_EQ(Write(s, "obj", std::string(600000, 'q')), ORV_OK);
  int calls = 0;
  // A lambda without captures converts to the plain function pointer the client takes, so the
  // counter has to travel through the context.
  auto failingRead = [](const uint8_t*, uint32_t, void* c, int32_t) -> int32_t {
    ++*static_cast<int*>(c);
    return 1;
  };
  EXPECT_EQ(OrvReadFile(s, "obj", failingRead, &calls), ORV_E_CALLBACK);
  EXPECT_EQ(calls, 1) << "no further chunk after a failure";
  auto failingList = [](const char*, void* c, uint32_t) -> int32_t {
    ++*static_cast<int*>(c);
    return 1;
  };
  calls = 0;
  EXPECT_EQ(OrvListUsers(s, failingList, &calls), ORV_E_CALLBACK);
  // At least master and the operator exist, so a single call shows that the listing stopped at the
  // failure and did not simply run out of users.
  EXPECT_EQ(calls, 1);
  uint32_t acl = 0;
  // A request after both aborted transfers must get its own answer, not the remains of a listing
  // or object.
  EXPECT_EQ(OrvGetUserAcl(s, kOperator, &acl), ORV_OK) << "the session is still in step";
  OrvCloseSession(&s, 0);
}

TEST_F(OrvClientTest, RemovedOrBlockedUsersOpenSessionEndsAtItsNextRequest) {
  // The user lacks the operator bit but may read its own word, which makes OrvGetUserAcl a
  // harmless probe of whether the open session is still accepted.
  ASSERT_EQ(hsm_.CreateUser("temporario", "Senha-T", 0x80), ORV_OK);
  OrvSession victim = OpenOk("temporario", "Senha-T");
  OrvSession op = OpenOk(kOperator, kOperatorPassword);
  uint32_t acl;
  ASSERT_EQ(OrvSetUserParam(op, ORV_PARAM_BLOCK, "temporario", 10, 0), ORV_OK);
  // The block is checked on each request, not just at login. The session is refused but not
  // destroyed: after the unblock the same handle works again.
  EXPECT_EQ(OrvGetUserAcl(victim, "temporario", &acl), ORV_E_BLOCKED);
  ASSERT_EQ(OrvSetUserParam(op, ORV_PARAM_UNBLOCK, "temporario", 10, 0), ORV_OK);
  EXPECT_EQ(OrvGetUserAcl(victim, "temporario", &acl), ORV_OK);
  ASSERT_EQ(OrvRemoveUser(op, "temporario"), ORV_OK);
  // Re-created with the same password: still another user.
  ASSERT_EQ(OrvCreateUser(op, MakeUserRecord("temporario", "Senha-T", 0x80)), ORV_OK);
  // An open session belongs to the user that logged in, not to the name. Removal therefore cuts it
  // off for good, even when a new user has the same name, password and permissions.
  EXPECT_EQ(OrvGetUserAcl(victim, "temporario", &acl), ORV_E_LOGIN);
  OrvCloseSession(&victim, 0);
  OrvCloseSession(&op, 0);
}

}  // namespace
}  // namespace trova::testkit
