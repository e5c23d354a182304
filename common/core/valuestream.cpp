#include "common/core/valuestream.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/core/json.h"

namespace core {

const Error& ErrEndOfInput() {
  static const Error e = Error::New("EOF");
  return e;
}

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end a scalar written at the top level.
bool endsScalar(char c) {
  return isJSONSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

// Where a value ends, found byte by byte so that a value arriving in many
// reads is scanned once. Brackets are only counted, not matched: the JSON
// reader judges the value once its end is known.
struct Scanner {
  enum class Kind { kNested, kText, kScalar };
  Kind kind = Kind::kNested;
  long depth = 0;
  bool inText = false;
  bool escaped = false;

  // Starts on the first byte of the value; true when that byte is the whole
  // value (a stray separator or closer).
  bool start(char c) {
    if (c == '{' || c == '[') {
      kind = Kind::kNested;
      depth = 1;
    } else if (c == '"') {
      kind = Kind::kText;
      inText = true;
    } else if (endsScalar(c)) {
      return true;
    } else {
      kind = Kind::kScalar;
    }
    return false;
  }

  // Scans s[from, size): the index just past the value's end, or npos when
  // it goes on beyond the bytes at hand.
  std::size_t advance(const std::string& s, std::size_t from) {
    const std::size_t n = s.size();
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    if (kind == Kind::kScalar) {
      for (std::size_t i = from; i < n; ++i) {
        if (endsScalar(s[i])) return i;
      }
      return std::string::npos;
    }
    std::size_t i = from;
    if (escaped && i < n) {
      escaped = false;
      ++i;
    }
    // Sixteen bytes at a time: a mask of the bytes that may change the
    // state, each then taken in order; the rest are passed over unread.
    while (i < n) {
      const std::size_t base = i;
      const std::size_t stop = std::min(n, base + 16);
      unsigned mask = n - base >= 16 ? stops16(b + base) : stopsTail(b + base, n - base);
      std::size_t next = i;  // the first byte not yet taken
      for (; mask != 0; mask &= mask - 1) {
        const std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(mask));
        if (at < next) continue;  // the byte after a backslash
        next = at + 1;
        const unsigned char c = b[at];
        if (inText) {
          if (c == '\\') {
            // The escaped byte may lie in the next read.
            if (next == n) {
              escaped = true;
              return std::string::npos;
            }
            ++next;
          } else if (c == '"') {
            inText = false;
            if (kind == Kind::kText) return next;
          }
        } else if (c == '"') {
          inText = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return next;
        }
      }
      i = std::max(next, stop);
    }
    return std::string::npos;
  }

 private:
  // The bytes the state machine looks at: quotes, backslashes, brackets.
  static constexpr auto kStops = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '\\', '{', '[', '}', ']'}) t[c] = true;
    return t;
  }();

  // Bit k set where p[k] is one of those bytes, for k below `len` (< 16).
  static unsigned stopsTail(const unsigned char* p, std::size_t len) {
    unsigned mask = 0;
    for (std::size_t k = 0; k < len; ++k) mask |= static_cast<unsigned>(kStops[p[k]]) << k;
    return mask;
  }

  // The same for the 16 bytes at p.
  static unsigned stops16(const unsigned char* p) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // With bit 5 set, "[" reads as "{" and "]" as "}".
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
#else
    return stopsTail(p, 16);
#endif
  }
};

}  // namespace

ValueStream::ValueStream(ByteSource& source, StreamLimits limits) : source_(source), limits_(limits) {
  if (limits_.readChunk == 0) limits_.readChunk = kStreamReadChunk;
}

bool ValueStream::fill() {
  if (eof_) return false;
  // What was read already is let go of once it is no longer needed.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + limits_.readChunk);
  auto got = source_.Read(buf_.data() + old, limits_.readChunk);
  if (!got || *got == 0) {
    buf_.resize(old);
    eof_ = true;
    if (!got) sourceErr_ = got.error();
    return false;
  }
  buf_.resize(old + *got);
  consumed_ += *got;
  return true;
}

void ValueStream::drop() {
  buf_.clear();
  pos_ = 0;
}

Result<Lookahead> ValueStream::Peek() {
  for (;;) {
    while (pos_ < buf_.size() && isJSONSpace(buf_[pos_])) ++pos_;
    if (pos_ < buf_.size()) {
      const char c = buf_[pos_];
      return c == ']' || c == '}' ? Lookahead::kCloser : Lookahead::kValue;
    }
    if (!fill()) {
      if (sourceErr_) {
        Error e = sourceErr_;
        sourceErr_ = Error();
        return e;
      }
      return Lookahead::kEnd;
    }
  }
}

Result<std::size_t> ValueStream::scanValue() {
  Scanner scan;
  if (scan.start(buf_[pos_])) return pos_ + 1;
  std::size_t at = pos_ + 1;
  bool oversized = false;
  for (;;) {
    std::size_t end = scan.advance(buf_, at);
    if (end != std::string::npos && !oversized && end - pos_ <= limits_.maxValueBytes) return end;
    if (end != std::string::npos || buf_.size() - pos_ > limits_.maxValueBytes) {
      oversized = true;
      if (end != std::string::npos) {
        pos_ = end;
        return Error::New("json: value longer than " + std::to_string(limits_.maxValueBytes) + " bytes");
      }
      // Only the scan goes on; the bytes are let go of as they pass.
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > 0) {
      // Keep only the value begun so far before reading more.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    at = buf_.size();
    if (!fill()) {
      if (sourceErr_) return sourceErr_;
      if (oversized) {
        return Error::New("json: value longer than " + std::to_string(limits_.maxValueBytes) + " bytes");
      }
      // The end of the input ends a scalar; anything else is cut off.
      if (scan.kind == Scanner::Kind::kScalar) return buf_.size();
      return Error::New("json: unexpected end of input");
    }
  }
}

Result<std::string_view> ValueStream::nextText() {
  auto next = Peek();
  if (!next) {
    drop();
    return next.error();
  }
  if (*next == Lookahead::kEnd) return ErrEndOfInput();
  auto end = scanValue();
  if (!end) {
    drop();
    sourceErr_ = Error();
    return end.error();
  }
  std::string_view text(buf_.data() + pos_, *end - pos_);
  pos_ = *end;
  return text;
}

namespace {

// What ParseJson refuses in a value, found without building it: the
// scanner's syntax and depth rules, then the escapes and number ranges
// that only the value reader looks at, in the order ParseJson meets them;
// that second walk only when the scan saw any.
Error checkValue(std::string_view text) {
  bool mayRefuse = false;
  if (Error e = CheckJson(text, mayRefuse)) return e;
  if (!mayRefuse) return Error();
  JsonCursor values(text);
  return values.Skip();
}

}  // namespace

Result<nlohmann::json> ValueStream::Read() {
  auto text = nextText();
  if (!text) return text.error();
  auto value = core::ParseJson(*text);
  if (!value) {
    drop();
    return value.error();
  }
  return value;
}

Result<std::string> ValueStream::ReadText() {
  auto text = nextText();
  if (!text) return text.error();
  if (Error e = checkValue(*text)) return e;
  return std::string(*text);
}

Result<std::string_view> ValueStream::checked(std::string_view text) {
  if (Error e = checkValue(text)) {
    drop();
    return e;
  }
  return text;
}

Result<std::string_view> ValueStream::ReadView() {
  auto text = nextText();
  if (!text) return text.error();
  return checked(*text);
}

}  // namespace core
