/*
 * Turns a catalog text into pairs in three steps: split it into physical lines, join those that
 * continue into one logical line, then cut that line at its separator while resolving escapes.
 * Joining looks at raw backslashes, before any escape is resolved, whereas keys are compared
 * afterwards, so two spellings of one key count as the same. The first malformed escape ends the
 * whole read with an error and no pairs are returned.
 */
#include "common/translate/properties.h"

#include <map>

namespace translate {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Physical lines, without their "\n", "\r\n" or "\r" ends.
std::vector<std::string_view> physicalLines(std::string_view text) {
  // Views into `text`, valid only as long as the caller's buffer.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Takes "\r\n" as one end; otherwise an extra empty line would follow, shifting the line
      // numbers in errors and being joined in place of the real next line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Only an unterminated last line is left to add: "a\n" gives one line, not a second empty one.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// True when the line ends in an odd number of backslashes, i.e. in one that
// is not itself escaped.
bool continues(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  // Two backslashes are one escaped backslash and end the line there; three are that plus one that
  // joins.
  return n % 2 == 1;
}

std::string_view skipBlanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

// Encodes by range in one to four bytes: U+00E9 becomes 0xC0|3 and 0x80|0x29, that is C3 A9.
// Surrogates are not checked here; take() replaces unpaired ones first.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads four hex digits at s[i..]; -1 when they are not there.
long hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A single-use cursor over one logical line: i_ only moves forward, and the string behind s_ must
// outlive the parser.
class LineParser {
 public:
  LineParser(std::string_view line, int lineNo) : s_(line), lineNo_(lineNo) {}

  core::Result<std::pair<std::string, std::string>> Parse() {
    std::string key;
    while (i_ < s_.size()) {
      char c = s_[i_];
      // Tests the raw character; take() consumes a backslash together with its successor, so an
      // escaped separator never gets here.
      if (isBlank(c) || c == '=' || c == ':') break;
      if (auto e = take(key); !e.ok()) return e;
    }
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
    // Skips one separator at most: "e = : 5" has the text ": 5".
    if (i_ < s_.size() && (s_[i_] == '=' || s_[i_] == ':')) ++i_;
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
    std::string value;
    while (i_ < s_.size()) {
      if (auto e = take(value); !e.ok()) return e;
    }
    return std::pair{std::move(key), std::move(value)};
  }

 private:
  // Appends the next character of the line, resolving an escape.
  core::Error take(std::string& out) {
    char c = s_[i_++];
    if (c != '\\') {
      out += c;
      return {};
    }
    if (i_ >= s_.size()) return {};  // a lone backslash at the end of the text
    char e = s_[i_++];
    switch (e) {
      case 'n': out += '\n'; return {};
      case 't': out += '\t'; return {};
      case 'r': out += '\r'; return {};
      case 'f': out += '\f'; return {};
      case 'u': {
        long v = hex4(s_, i_);
        if (v < 0) return bad();
        i_ += 4;
        char32_t cp = static_cast<char32_t>(v);
        if (cp >= 0xD800 && cp < 0xDC00) {
          long lo = (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') ? hex4(s_, i_ + 2) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            i_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          } else {
            // The following escape is not consumed, so the next take() reads it by itself.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        appendUTF8(out, cp);
        return {};
      }
      default: out += e; return {};
    }
  }

  core::Error bad() const {
    return core::Error::New("properties: line " + std::to_string(lineNo_) + ": invalid unicode literal");
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int lineNo_;
};

}  // namespace

core::Result<std::vector<std::pair<std::string, std::string>>> ParseProperties(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Position of each key in `out`, so that a repeated key overwrites its text in place.
  std::map<std::string, std::size_t> index;
  auto lines = physicalLines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // Taken before joining moves n on, so an error names the line where the entry starts.
    int lineNo = static_cast<int>(n) + 1;
    std::string_view first = skipBlanks(lines[n]);
    if (first.empty() || first[0] == '#' || first[0] == '!') continue;
    std::string logical(first);
    // Tests the joined text again each time, as the line just added may continue too. At the end
    // of the text the last backslash is simply dropped.
    while (continues(logical)) {
      logical.pop_back();
      if (++n >= lines.size()) break;
      logical += skipBlanks(lines[n]);
    }
    auto kv = LineParser(logical, lineNo).Parse();
    if (!kv) return kv.error();
    auto [it, fresh] = index.emplace(kv->first, out.size());
    if (fresh) {
      out.push_back(std::move(*kv));
    } else {
      out[it->second].second = std::move(kv->second);
    }
  }
  return out;
}

}  // namespace translate
