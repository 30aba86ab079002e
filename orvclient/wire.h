// The wire protocol between orvclient and an HSM (orvhsmd), shared by both
// ends. Private to this project: not installed, not part of the C interface.
//
// Transport: one TLS 1.2+ connection over TCP. Both directions carry frames:
//
//   u32 length (little-endian), then `length` bytes of payload
//   payload = u8 type, then the fields of that type
//
// A length of 0 or above kMaxFramePayload is a protocol violation; so is an
// unknown type, a field that runs past the payload, or bytes left over after
// the last field. The side that sees a violation closes the connection (the
// HSM writes a log line); nothing else is affected.
//
// Field encodings (all integers little-endian):
//   u8, u32, i32   fixed width
//   str            u16 byte count, then the bytes (no NUL), at most kMaxText
//   blob           u32 byte count, then the bytes (must fit the frame)
//
// A connection carries at most one session at a time. Requests are answered
// in order; the HSM handles one request of a connection at a time.
//
//   client -> HSM                               HSM -> client
//   Login     u8 version, str user, str pwd     Status i32 code
//   Logout    (nothing)                         (no reply; the session ends)
//   ListUsers                                   UserPart u8 last, u32 n, n x (str, u32 flag)
//                                               ... or Status on failure
//   CreateUser str name, str pwd, u32 acl       Status
//   RemoveUser str name                         Status
//   SetParam  u32 parameter, blob data          Status
//   GetAcl    str name                          Status i32 code, u32 acl
//   ReadObject str name                         Status i32 code, u32 size; on 0
//                                               then Data frames, the last with last=1
//   WriteObject str name, u32 size              Status i32 code; on 0 the client
//                                               sends Data frames (last=1 ends, abort=2
//                                               drops the write), then Status
//   RemoveObject str name                       Status
//   RenameObject str old, str new               Status
//   Data      u8 flags, blob bytes              (both directions, see above)
//
// Logout has no reply on purpose: the HSM processes a connection's frames in
// order, so once Logout is written no later request can run in the old
// session, and a connection that breaks ends its session too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::wire {

inline constexpr uint8_t kProtocolVersion = 1;

// Largest payload of one frame; object data travels in chunks of kDataChunk.
inline constexpr uint32_t kMaxFramePayload = 1u << 20;
inline constexpr uint32_t kDataChunk = 256u * 1024u;
inline constexpr size_t kMaxText = 255;
// Users per UserPart frame.
inline constexpr uint32_t kUsersPerPart = 1024;
// Largest object the HSM stores.
inline constexpr uint32_t kMaxObjectSize = 16u << 20;

enum class Type : uint8_t {
  kLogin = 0x01,
  kLogout = 0x02,
  kListUsers = 0x10,
  kCreateUser = 0x11,
  kRemoveUser = 0x12,
  kSetParam = 0x13,
  kGetAcl = 0x14,
  kReadObject = 0x20,
  kWriteObject = 0x21,
  kRemoveObject = 0x22,
  kRenameObject = 0x23,
  kData = 0x30,
  kStatus = 0x80,
  kUserPart = 0x81,
};

inline constexpr uint8_t kDataLast = 0x01;
inline constexpr uint8_t kDataAbort = 0x02;

// Builds one frame: the length prefix is filled in by Finish().
class FrameWriter {
 public:
  explicit FrameWriter(Type type);
  void U8(uint8_t v);
  void U16(uint16_t v);
  void U32(uint32_t v);
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  // The caller keeps `s` within kMaxText bytes (checked: longer is cut to
  // nothing and makes Finish() fail).
  void Str(std::string_view s);
  void Blob(const void* data, size_t n);
  // The whole frame (length prefix included); empty when a field was invalid
  // or the payload exceeds kMaxFramePayload.
  std::string Finish();

 private:
  std::string buf_;
  bool bad_ = false;
};

// Reads the fields of one payload (type byte already consumed by the
// constructor). Every getter returns false once the payload is exhausted or
// malformed; Done() is true only when all bytes were consumed without error.
class FrameReader {
 public:
  explicit FrameReader(std::string_view payload);
  Type type() const { return type_; }
  bool ok() const { return ok_; }
  bool U8(uint8_t* v);
  bool U32(uint32_t* v);
  bool I32(int32_t* v);
  bool Str(std::string* s);
  bool Blob(std::string_view* bytes);
  bool Done() const { return ok_ && pos_ == data_.size(); }

 private:
  bool Take(size_t n, const char** p);
  std::string_view data_;
  size_t pos_ = 0;
  Type type_ = Type::kStatus;
  bool ok_ = true;
};

}  // namespace orv::wire
