/* orvclient: client library of the Orvane Networks HSM (C interface).
 *
 * Every operation returns a 32-bit code, 0 for success (table below). A
 * session is an opaque handle. Calls are synchronous and never block longer
 * than the configured timeouts (default 10 s for connect and for each reply).
 *
 * Thread safety: OrvInitialize/OrvFinalize bracket all other calls. Distinct
 * sessions may be used from distinct threads at once; one session must not be
 * used by two threads at the same time.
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
  ORV_E_OBJECT_EXISTS = 6014
};

/* Parameters of OrvSetUserParam. */
enum {
  ORV_PARAM_GRANT = 2,     /* data: a 38-byte UserRecord; sets that user's grant */
  ORV_PARAM_BLOCK = 64,    /* data: the user name's bytes, no NUL */
  ORV_PARAM_UNBLOCK = 128  /* data: the user name's bytes, no NUL */
};

/* Permission word bits. */
enum { ORV_ACL_OPERATOR = 0x80 };

#pragma pack(push, 1)
/* 176 bytes, zero-filled before use. Texts are NUL-terminated 8-bit. */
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

/* One call per user; entries with a non-zero flag are to be ignored. */
typedef int32_t (*OrvListCallback)(const char* name, void* context, uint32_t flag);
/* Bytes of an object in order; `last` is non-zero on the final chunk. */
typedef int32_t (*OrvReadCallback)(const uint8_t* bytes, uint32_t count, void* context,
                                   int32_t last);
/* The library asks for up to *count bytes at dest; the callback sets *count
 * to what it wrote (it may leave it as asked) and *last when done. */
typedef int32_t (*OrvWriteCallback)(uint8_t* dest, uint32_t* count, void* context,
                                    int32_t* last);

int32_t OrvInitialize(uint32_t flags);
int32_t OrvFinalize(void);

/* Trust anchor for verifying the HSM's certificate (a PEM CA file). Must be
 * set before the first OrvOpenSession; NULL or "" restores "not set", with
 * which every open fails with ORV_E_TLS. */
int32_t OrvSetTrustFile(const char* caFile);
/* Connect and per-reply timeouts in milliseconds (0 keeps the default). */
int32_t OrvSetTimeouts(uint32_t connectMs, uint32_t replyMs);

int32_t OrvOpenSession(OrvSession* session, uint32_t handleSize, const SessionOpenRecord* record,
                       uint32_t recordSize, uint32_t flags);
int32_t OrvCloseSession(OrvSession* session, uint32_t flags);

int32_t OrvListUsers(OrvSession session, OrvListCallback callback, void* context);
int32_t OrvCreateUser(OrvSession session, UserRecord record);
int32_t OrvRemoveUser(OrvSession session, const char* name);
int32_t OrvSetUserParam(OrvSession session, uint32_t parameter, const void* data, uint32_t length,
                        uint32_t flags);
int32_t OrvGetUserAcl(OrvSession session, const char* name, uint32_t* permissions);

int32_t OrvReadFile(OrvSession session, const char* object, OrvReadCallback callback,
                    void* context);
int32_t OrvWriteFile(OrvSession session, const char* object, uint32_t size,
                     OrvWriteCallback callback, void* context);
int32_t OrvRemoveObj(OrvSession session, const char* object);
int32_t OrvRenameObj(OrvSession session, const char* oldName, const char* newName,
                     uint32_t flags);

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
