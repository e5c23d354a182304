// Reading CBOR records (RFC 8949) from outside: bounded in depth and in the
// sizes they declare, never throwing.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/core/result.h"

namespace xm {

// Deepest nesting of arrays and maps that ReadCbor accepts by default.
inline constexpr int kMaxCborDepth = 64;

// The first CBOR data item of `bytes` as a value; bytes after it are
// ignored. An array or map that declares more entries than the input could
// hold, nesting deeper than `maxDepth`, and truncated or malformed input are
// errors ("cbor: ...").
core::Result<nlohmann::json> ReadCbor(std::string_view bytes, int maxDepth = kMaxCborDepth);

}  // namespace xm
