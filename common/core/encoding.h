// Small encoders used across the suite: random UUIDs, base64 and
// percent-encoding.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// A random (version 4) UUID in its 36-character lower-case form, from the
// kernel's random source.
std::string NewUUID();
// The same form made of 16 random bytes the caller drew: the version and
// variant bits are set over them.
std::string UUIDv4Of(std::array<unsigned char, 16> bytes);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Standard base64, with or without padding; none when malformed.
std::optional<std::string> Base64Decode(std::string_view text);

// Every byte other than an ASCII letter, a digit, "-", ".", "_", "~" and the
// bytes of `keep` as "%XX" (upper-case hexadecimal).
std::string PercentEncode(std::string_view text, std::string_view keep = {});
// "%XX" sequences back to their bytes; with `plusIsSpace` (form encoding)
// "+" becomes a blank. A "%" not followed by two hexadecimal digits stays.
std::string PercentDecode(std::string_view text, bool plusIsSpace = false);

}  // namespace core
