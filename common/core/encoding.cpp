/*
 * Writes bytes as UUID text, base64 or percent-escaped text, and reads the last two back. The
 * decoders treat bad input differently: base64 gives no value at all, while percent-decoding
 * cannot fail and copies a malformed escape as it stands. Bytes are handled as unsigned wherever
 * they are shifted or used as an index, since a negative char would spoil both.
 */
#include "common/core/encoding.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace core {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The digit's value, or -1 for any other character, which PercentDecode uses as its test.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Fills all n bytes. getrandom may deliver fewer than asked or be interrupted by a signal, hence
// the loop; after any other failure the fallback fills only what is still missing.
void randomBytes(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::getrandom(out + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  if (done < n) {
    // A kernel without getrandom: the library's source of non-determinism.
    std::random_device rd;
    for (; done < n; ++done) out[done] = static_cast<unsigned char>(rd());
  }
}

}  // namespace

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  randomBytes(b.data(), b.size());
  return UUIDv4Of(b);
}

std::string UUIDv4Of(std::array<unsigned char, 16> b) {
  // Only the top bits are replaced: 0xff becomes 0x4f here and 0xbf below. That leaves 122 of the
  // 128 bits as given.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // The string starts as all dashes, and the loop steps over the four that remain, before bytes 4,
  // 6, 8 and 10.
  std::string out(36, '-');
  char* d = out.data();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++d;
    *d++ = kHex[b[i] >> 4];
    *d++ = kHex[b[i] & 15];
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes. "foo"
  // is 0x666f6f, whose 6-bit groups 25, 38, 61 and 47 give "Zm9v".
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes are left, padded with zero bits: "f" gives groups 25 and 32, so "Zg==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  static const auto table = [] {
    std::array<int, 256> t{};
    // Unknown characters need -1, because 0 is the value of "A".
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = i;
    return t;
  }();
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // The low `bits` bits of acc are still to be written. Older ones shift out at the top, which is
  // harmless in an unsigned value.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = table[c];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Two or three characters over a multiple of four leave 4 or 2 bits, which are dropped; a single
  // one leaves 6, too few for a byte.
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

// "%" is escaped as well unless `keep` names it, so that PercentDecode gives the text back.
std::string PercentEncode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so decoded bytes are not read again: "%2541" becomes "%41", and "%2B"
  // stays a plus even with plusIsSpace.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace core
