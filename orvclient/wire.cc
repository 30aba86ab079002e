/*
 * Builds and parses single frames in memory. The writer appends fields after a reserved prefix
 * that Finish() fills in; the reader walks a payload whose prefix is already stripped, taking
 * bytes through Take(). Errors latch on both sides, so callers may chain fields and check once at
 * the end.
 */
#include "orvclient/wire.h"

#include <cstring>

namespace orv::wire {

FrameWriter::FrameWriter(Type type) {
  buf_.reserve(64);
  buf_.append(4, '\0');
  buf_.push_back(static_cast<char>(type));
}

void FrameWriter::U8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
}

void FrameWriter::U16(uint16_t v) {
  buf_.push_back(static_cast<char>(v & 0xFF));
  buf_.push_back(static_cast<char>(v >> 8));
}

void FrameWriter::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void FrameWriter::Str(std::string_view s) {
  if (s.size() > kMaxText) {
    bad_ = true;
    return;
  }
  U16(static_cast<uint16_t>(s.size()));
  buf_.append(s);
}

void FrameWriter::Blob(const void* data, size_t n) {
  if (n > kMaxFramePayload) {
    bad_ = true;
    return;
  }
  U32(static_cast<uint32_t>(n));
  if (n) buf_.append(static_cast<const char*>(data), n);
}

std::string FrameWriter::Finish() {
  size_t payload = buf_.size() - 4;
  if (bad_ || payload > kMaxFramePayload) return {};
  // A type byte plus one U32 makes a payload of 5, so the prefix becomes 05 00 00 00.
  for (int i = 0; i < 4; ++i) buf_[i] = static_cast<char>((payload >> (8 * i)) & 0xFF);
  // The buffer is moved out, so a writer yields one frame.
  return std::move(buf_);
}

FrameReader::FrameReader(std::string_view payload) : data_(payload) {
  uint8_t t = 0;
  if (!U8(&t)) {
    ok_ = false;
    return;
  }
  type_ = static_cast<Type>(t);
}

bool FrameReader::Take(size_t n, const char** p) {
  // pos_ never exceeds the size, so this subtraction cannot wrap, whereas pos_ + n could.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  *p = data_.data() + pos_;
  pos_ += n;
  return true;
}

bool FrameReader::U8(uint8_t* v) {
  const char* p;
  if (!Take(1, &p)) return false;
  *v = static_cast<uint8_t>(*p);
  return true;
}

bool FrameReader::U32(uint32_t* v) {
  const char* p;
  if (!Take(4, &p)) return false;
  uint32_t r = 0;
  // Through uint8_t first: where char is signed, 0x80 and above would sign-extend into the higher
  // bytes.
  for (int i = 0; i < 4; ++i) r |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  *v = r;
  return true;
}

bool FrameReader::I32(int32_t* v) {
  uint32_t u;
  if (!U32(&u)) return false;
  *v = static_cast<int32_t>(u);
  return true;
}

bool FrameReader::Str(std::string* s) {
  const char* p;
  if (!Take(2, &p)) return false;
  size_t n = static_cast<uint8_t>(p[0]) | (static_cast<size_t>(static_cast<uint8_t>(p[1])) << 8);
  if (n > kMaxText) {
    ok_ = false;
    return false;
  }
  if (!Take(n, &p)) return false;
  s->assign(p, n);
  return true;
}

// The view points into the payload, so it must not outlive those bytes.
bool FrameReader::Blob(std::string_view* bytes) {
  uint32_t n;
  if (!U32(&n)) return false;
  const char* p;
  if (!Take(n, &p)) return false;
  *bytes = std::string_view(p, n);
  return true;
}

}  // namespace orv::wire
