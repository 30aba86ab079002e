/* orvclient: client library of the Orvane Networks HSM (C interface).
 *
 * Every operation returns a 32-bit code, 0 for success (table below). A
 * session is an opaque handle. Calls are synchronous and never block longer
 * than the configured timeouts (default 10 s for connect and for each reply).
 *
 * Thread safety: OrvInitialize/OrvFinalize bracket all other calls. Distinct
 * sessions may be used from distinct threads at once; one session must not be
 * used by two threads at the same time.
 *
 * Connections: the library talks TLS 1.2 or newer and verifies the HSM's
 * certificate against the CA file of OrvSetTrustFile and against the address
 * it was asked to reach. It keeps verified connections to each address for
 * reuse (a minute at most), so opening a session costs one round trip; the
 * login is still checked by the HSM at every OrvOpenSession. OrvCloseSession
 * ends the session on the HSM before the connection is reused; a session
 * whose connection failed (timeout, reset, malformed reply) is already over
 * on the HSM, and later calls on it return ORV_E_CONNECTION_LOST.
 *
 * Texts in records are fixed-width and NUL-padded: a value that fills its
 * field (a 16-character user or password in SessionOpenRecord, a
 * 17-character name in UserRecord) is taken whole, never silently cut.
 * Names passed as C strings may have at most 255 bytes (ORV_E_TOO_LONG).
 *
 * Names the HSM accepts, permissions and grants are the HSM's rules; for the
 * orvhsmd simulator see docs/hsm.md: user names are 1-16 characters of
 * A-Z a-z 0-9 _ . - (otherwise 5014); objects are "name" in the session's
 * own account or "account/name".
 */
#ifndef ORVCLIENT_ORVCLIENT_H_
#define ORVCLIENT_ORVCLIENT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes.
 *   0     ORV_OK                  success
 *   5004  ORV_E_NO_OBJECT         the object (or user) does not exist
 *   5013  ORV_E_USER_EXISTS       a user of that name exists already
 *   5014  ORV_E_INVALID_NAME      the name is not a valid user or object name
 *   6001  ORV_E_CONNECT           connection refused or host unreachable
 *   6002  ORV_E_TLS               TLS handshake or certificate verification failed
 *   6003  ORV_E_TIMEOUT           no connection or no reply within the timeout
 *   6004  ORV_E_LOGIN             user unknown or wrong password
 *   6005  ORV_E_BLOCKED           the user is blocked
 *   6006  ORV_E_PERMISSION        the session lacks the permission for this operation
 *   6007  ORV_E_MALFORMED         the HSM's reply could not be understood
 *   6008  ORV_E_TOO_LONG          an argument does not fit its field or limit
 *   6009  ORV_E_ARGUMENT          a missing or invalid argument (null pointer, bad length)
 *   6010  ORV_E_NOT_INITIALIZED   OrvInitialize was not called
 *   6011  ORV_E_CONNECTION_LOST   the connection broke during the operation
 *   6012  ORV_E_CALLBACK          a callback returned non-zero or broke its contract
 *   6013  ORV_E_INTERNAL          the HSM failed internally (storage error)
 *   6014  ORV_E_OBJECT_EXISTS     rename: an object of the new name exists already
 *   6015  ORV_E_CANCELLED         the calling thread's cancel check asked to stop
 *
 * Codes 5004, 5013, 5014 and 6004-6006, 6013, 6014 come from the HSM; the
 * others are the library's own (6008 and 6009 before anything is sent).
 */
enum {
  ORV_OK = 0,
  ORV_E_NO_OBJECT = 5004,
  ORV_E_USER_EXISTS = 5013,
  ORV_E_INVALID_NAME = 5014,
  ORV_E_CONNECT = 6001,
  ORV_E_TLS = 6002,
  ORV_E_TIMEOUT = 6003,
  ORV_E_LOGIN = 6004,
  ORV_E_BLOCKED = 6005,
  ORV_E_PERMISSION = 6006,
  ORV_E_MALFORMED = 6007,
  ORV_E_TOO_LONG = 6008,
  ORV_E_ARGUMENT = 6009,
  ORV_E_NOT_INITIALIZED = 6010,
  ORV_E_CONNECTION_LOST = 6011,
  ORV_E_CALLBACK = 6012,
  ORV_E_INTERNAL = 6013,
  ORV_E_OBJECT_EXISTS = 6014,
  ORV_E_CANCELLED = 6015
};

/* Parameters of OrvSetUserParam.
 *
 * ORV_PARAM_GRANT is set in the session of the account that owns the
 * objects: the UserRecord names the grantee (its password field is not
 * used) and its permission word becomes the grantee's grant word on the
 * session's account. It does not change the grantee's own permission word.
 * Block and unblock need the Operator bit; blocking a blocked user (or
 * unblocking an unblocked one) succeeds. */
enum {
  ORV_PARAM_GRANT = 2,    /* data: a 38-byte UserRecord; sets that user's grant */
  ORV_PARAM_BLOCK = 64,   /* data: the user name's bytes, no NUL */
  ORV_PARAM_UNBLOCK = 128 /* data: the user name's bytes, no NUL */
};

/* Permission word bits. ORV_ACL_OPERATOR is needed to list, create, remove,
 * block and unblock users and to read another user's permission word. */
enum { ORV_ACL_OPERATOR = 0x80 };

/* Grant word bits (low four bits of the word set with ORV_PARAM_GRANT). A
 * word without any of them withdraws the grant; higher bits are ignored. */
enum {
  ORV_GRANT_READ = 0x1,          /* OrvReadFile */
  ORV_GRANT_WRITE = 0x2,         /* OrvWriteFile (create or replace) */
  ORV_GRANT_RENAME_REMOVE = 0x4, /* OrvRenameObj, OrvRemoveObj */
  ORV_GRANT_LIST = 0x8           /* reserved: no operation lists objects */
};

#pragma pack(push, 1)
/* 176 bytes, zero-filled before use. Texts are 8-bit, NUL-padded; the
 * address must end with a NUL within its 128 bytes (ORV_E_TOO_LONG). */
typedef struct SessionOpenRecord {
  char address[128];
  uint32_t port; /* 4433 */
  char user[16];
  char password[16];
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t reserved3;
} SessionOpenRecord;

/* 38 bytes, packed; the permission word is little-endian. */
typedef struct UserRecord {
  char name[17];
  char password[17];
  uint32_t permissions;
} UserRecord;
#pragma pack(pop)

typedef struct OrvSessionImpl* OrvSession;

/* What a reply may hold. A listing of more than ORV_MAX_LISTED_USERS names
 * or ORV_MAX_LISTED_BYTES bytes of names, or an object announced over
 * ORV_MAX_OBJECT_SIZE bytes, is a malformed reply (ORV_E_MALFORMED): the
 * connection is closed and nothing past the limit reaches the callback. */
#define ORV_MAX_LISTED_USERS 2000000
#define ORV_MAX_LISTED_BYTES (64u << 20)
#define ORV_MAX_OBJECT_SIZE (16u << 20)

/* One call per user, in the order the users were created; entries with a
 * non-zero flag are to be ignored (this HSM always passes 0; a non-zero flag
 * is reserved for entries that are not user accounts). */
typedef int32_t (*OrvListCallback)(const char* name, void* context, uint32_t flag);
/* Bytes of an object in order; `last` is non-zero on the final chunk. */
typedef int32_t (*OrvReadCallback)(const uint8_t* bytes, uint32_t count, void* context,
                                   int32_t last);
/* The library asks for up to *count bytes at dest; the callback sets *count
 * to what it wrote (it may leave it as asked) and *last when done. The
 * library never asks for more than the `size` given to OrvWriteFile still
 * needs and stops asking once it has `size` bytes. A callback that returns
 * non-zero, claims more than was asked, makes no progress, or sets *last
 * before `size` bytes were given aborts the write with ORV_E_CALLBACK; the
 * object then keeps its previous content. */
typedef int32_t (*OrvWriteCallback)(uint8_t* dest, uint32_t* count, void* context, int32_t* last);

/* OrvInitialize may be called again after OrvFinalize; `flags` is unused.
 * OrvFinalize drops the kept connections; sessions still open must still be
 * closed with OrvCloseSession, which then only frees them. */
int32_t OrvInitialize(uint32_t flags);
int32_t OrvFinalize(void);

/* Trust anchor for verifying the HSM's certificate (a PEM CA file). Must be
 * set before the first OrvOpenSession; NULL or "" restores "not set", with
 * which every open fails with ORV_E_TLS. A file that cannot be loaded gives
 * ORV_E_TLS here and leaves the anchor "not set". Kept connections are
 * dropped whenever the anchor changes. */
int32_t OrvSetTrustFile(const char* caFile);
/* Connect and per-reply timeouts in milliseconds (0 keeps the default). */
int32_t OrvSetTimeouts(uint32_t connectMs, uint32_t replyMs);

/* A cancel check for the calls of the calling thread (NULL removes it).
 * While one is set, every wait of this thread looks at it at least five
 * times a second and, when it returns non-zero, the call ends with
 * ORV_E_CANCELLED (a session's connection is then closed, as after a
 * timeout). Other threads are not affected. */
typedef int32_t (*OrvCancelCheck)(void* context);
int32_t OrvSetCancelCheck(OrvCancelCheck check, void* context);

/* Giving up on an HSM that misses its time limit. While enabled (non-zero),
 * an address and port whose connect or reply missed its time limit
 * (ORV_E_TIMEOUT) is remembered, and every later OrvOpenSession to it
 * returns ORV_E_TIMEOUT at once without contacting it. Every call forgets
 * the remembered ones; 0 turns the behaviour off (the default). */
int32_t OrvSetFailFast(uint32_t enabled);

/* handleSize must be at least sizeof(OrvSession) (callers pass 16),
 * recordSize exactly 176; `flags` (callers pass 9) is accepted and unused.
 * On failure *session is NULL. OrvCloseSession sets *session to NULL. */
int32_t OrvOpenSession(OrvSession* session, uint32_t handleSize, const SessionOpenRecord* record,
                       uint32_t recordSize, uint32_t flags);
int32_t OrvCloseSession(OrvSession* session, uint32_t flags);

int32_t OrvListUsers(OrvSession session, OrvListCallback callback, void* context);
int32_t OrvCreateUser(OrvSession session, UserRecord record);
int32_t OrvRemoveUser(OrvSession session, const char* name);
int32_t OrvSetUserParam(OrvSession session, uint32_t parameter, const void* data, uint32_t length,
                        uint32_t flags);
/* *permissions is written only on success. */
int32_t OrvGetUserAcl(OrvSession session, const char* name, uint32_t* permissions);

/* Chunks of up to 256 KiB; an empty object gives one call with count 0 and
 * last set. A callback returning non-zero gets no further chunk and the
 * call returns ORV_E_CALLBACK. Objects are at most 16 MiB. */
int32_t OrvReadFile(OrvSession session, const char* object, OrvReadCallback callback,
                    void* context);
int32_t OrvWriteFile(OrvSession session, const char* object, uint32_t size,
                     OrvWriteCallback callback, void* context);
int32_t OrvRemoveObj(OrvSession session, const char* object);
/* Both names must be in the same account (ORV_E_ARGUMENT otherwise); an
 * existing object of the new name gives ORV_E_OBJECT_EXISTS. */
int32_t OrvRenameObj(OrvSession session, const char* oldName, const char* newName, uint32_t flags);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(SessionOpenRecord) == 176, "SessionOpenRecord must be 176 bytes");
static_assert(sizeof(UserRecord) == 38, "UserRecord must be 38 bytes");
#else
_Static_assert(sizeof(SessionOpenRecord) == 176, "SessionOpenRecord must be 176 bytes");
_Static_assert(sizeof(UserRecord) == 38, "UserRecord must be 38 bytes");
#endif

#endif /* ORVCLIENT_ORVCLIENT_H_ */
