#include "common/standard_streams.h"

namespace trova {

// A terminal takes UTF-8 bytes as they are.
Utf8StandardStreams::Utf8StandardStreams() = default;
Utf8StandardStreams::~Utf8StandardStreams() = default;

}  // namespace trova
