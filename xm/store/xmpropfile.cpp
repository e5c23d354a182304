#include "xm/store/xmpropfile.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "common/core/file.h"
#include "xm/store/xmfile.h"
#include "common/core/text.h"
#include "xm/model/xmtasktext.h"

namespace xm {

namespace {

// The escape marks of escaped characters. A byte that the escape step must
// set apart is carried as NUL followed by a letter: a literal backslash
// written as two backslashes (so that a following "x3d" is not taken for the
// mark of "="), and a NUL byte of the text itself.
constexpr std::string_view kMarkEq = "\\x3d", kMarkColon = "\\x3a", kMarkHash = "\\x23", kMarkBang = "\\x21",
                           kMarkBlank = "\\x20";
// A line feed inside a value; only values decode it (a key never holds one).
constexpr std::string_view kMarkLineFeed = "\\x0a";
constexpr char kMarkIntro = '\0';
constexpr std::string_view kBackslashMark = std::string_view("\0b", 2), kNulMark = std::string_view("\0n", 2);

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isKeyChar(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ' ' || c == '\\' || c == '@' ||
         c == '_' || c == '?' || c == '.' || c == kMarkIntro;
}

std::string_view markOf(char c) {
  switch (c) {
    case '=': return kMarkEq;
    case ':': return kMarkColon;
    case '#': return kMarkHash;
    case '!': return kMarkBang;
    default: return kMarkBlank;
  }
}

// Backslash escapes of the whole text: \\ a backslash, \= \: \# \! and "\ "
// marks, a backslash before white space up to a line feed joins lines. The
// result ends with a line feed (a continuation at the very end joins
// nothing).
std::string escapeStep(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\0') {
      out += kNulMark;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    char next = text[i + 1];
    if (next == '\\') {
      out += kBackslashMark;
      i += 2;
    } else if (std::strchr("=:#! ", next) != nullptr) {
      out += markOf(next);
      i += 2;
    } else if (next == '\t' || next == '\r' || next == '\n') {
      std::size_t j = i + 1, lastLF = std::string_view::npos;
      for (; j < text.size() && (text[j] == '\t' || text[j] == '\r' || text[j] == '\n'); ++j)
        if (text[j] == '\n') lastLF = j;
      if (lastLF == std::string_view::npos) {
        out += c;
        ++i;
      } else {
        i = lastLF + 1;
      }
    } else {
      out += c;
      ++i;
    }
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// The decoded form of the escape marks: in values every mark becomes its
// character; in keys the blank mark becomes a blank and the others go.
std::string decodeMarks(std::string_view s, bool forKey) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == kMarkIntro && i + 1 < s.size()) {
      out += s[i + 1] == 'b' ? '\\' : '\0';
      i += 2;
      continue;
    }
    if (s[i] == '\\' && i + 4 <= s.size()) {
      std::string_view m = s.substr(i, 4);
      char c = m == kMarkEq ? '=' : m == kMarkColon ? ':' : m == kMarkHash ? '#' : m == kMarkBang ? '!'
               : m == kMarkBlank ? ' ' : (!forKey && m == kMarkLineFeed) ? '\n' : '\0';
      if (c != '\0') {
        if (!forKey || c == ' ') out += c;
        i += 4;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// A key statement at `pos` ending in "=" or ":": optional blanks, a letter,
// key characters, optional white space, the separator. Returns its end
// (one past the separator) or npos.
std::size_t keyStatementEnd(std::string_view t, std::size_t pos) {
  std::size_t i = pos;
  while (i < t.size() && isAsciiSpace(t[i])) ++i;
  if (i >= t.size() || !isLetter(t[i])) return std::string_view::npos;
  ++i;
  while (i < t.size() && isKeyChar(t[i])) ++i;
  while (i < t.size() && isAsciiSpace(t[i])) ++i;
  if (i < t.size() && (t[i] == '=' || t[i] == ':')) return i + 1;
  return std::string_view::npos;
}

// Splits the escaped text (which ends with a line feed) into statement tokens.
std::vector<std::string> tokenize(std::string_view t) {
  std::vector<std::string> toks;
  std::size_t pos = 0;
  auto lineEnd = [&](std::size_t from) {
    std::size_t e = t.find('\n', from);
    return e == std::string_view::npos ? t.size() : e + 1;
  };
  while (pos < t.size()) {
    std::size_t end = std::string_view::npos;
    char c = t[pos];
    if (c == '#' || c == '!') {
      end = lineEnd(pos);
    } else {
      if (isAsciiSpace(c)) {
        std::size_t j = pos;
        while (j < t.size() && isAsciiSpace(t[j])) ++j;
        std::size_t lf = t.substr(pos, j - pos).rfind('\n');
        if (lf != std::string_view::npos) end = pos + lf + 1;
      }
      if (end == std::string_view::npos) end = keyStatementEnd(t, pos);
      if (end == std::string_view::npos) end = lineEnd(pos);
    }
    toks.emplace_back(t.substr(pos, end - pos));
    pos = end;
  }
  return toks;
}

// Where the comment after a value begins: the last "#" after the token's
// first character, else the last "!" likewise; npos without one.
std::size_t commentStart(std::string_view tok) {
  std::size_t h = tok.rfind('#');
  if (h != std::string_view::npos && h > 0) return h;
  std::size_t b = tok.rfind('!');
  if (b != std::string_view::npos && b > 0) return b;
  return std::string_view::npos;
}

std::string valueOf(std::string_view tok) {
  std::size_t cut = commentStart(tok);
  std::string_view text = cut != std::string_view::npos ? tok.substr(0, cut + 1) : tok.substr(0, tok.find('\n') + 1);
  if (text.empty() || text.front() == '#' || text.front() == '!') return "";
  text.remove_suffix(1);
  std::string v = decodeMarks(trimAsciiSpace(text), false);
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    v = v.substr(1, v.size() - 2);
  return v;
}

bool endsKey(const std::string& tok) { return !tok.empty() && (tok.back() == '=' || tok.back() == ':'); }

// A key for writing: backslashes doubled and blanks escaped.
std::string writeKey(std::string_view key) { return propertiesKeyText(key) + "="; }

// A value for writing: quoted where its blanks or quotes need it, then the
// characters that would end or split it escaped so that it reads back whole.
std::string writeValue(std::string_view v) {
  if (v.empty()) return "\"\"";
  bool blankEnd = isAsciiSpace(v.front()) || isAsciiSpace(v.back());
  bool dq = v.find('"') != std::string_view::npos, sq = v.find('\'') != std::string_view::npos;
  std::string q;
  if (blankEnd && dq && !sq) q = "'";
  else if (blankEnd || sq) q = "\"";
  else if (dq) q = "'";
  std::string out = q;
  for (char c : v) {
    if (c == '\n') {
      out += kMarkLineFeed;
      continue;
    }
    if (c == '\\' || c == ':' || c == '=' || c == '#' || c == '!') out += '\\';
    out += c;
  }
  return out + q;
}

// True when the written value, on reading, could be the start of a key
// statement: it begins with a letter and holds only key characters once its
// escapes are read. Such a value followed by a line feed, white space and a
// separator would read as a key reaching over the line end.
bool mayStartKey(std::string_view written) {
  std::string e = escapeStep(written);
  e.pop_back();  // the line feed the escape step ends with
  if (e.empty() || !isLetter(e.front())) return false;
  for (char c : e)
    if (!isKeyChar(c)) return false;
  return true;
}

// A token of the loaded text as it is written back: the internal marks of a
// backslash and of a NUL byte become what the text held. A backslash that
// stayed because no line feed followed its white space (a joined line took
// it away) is doubled where a line feed now follows, so that it joins nothing;
// both forms read as one backslash.
std::string writeToken(std::string_view tok, bool guardJoins = true) {
  std::string out;
  for (std::size_t i = 0; i < tok.size(); ++i) {
    if (tok[i] == kMarkIntro && i + 1 < tok.size()) {
      out += tok[++i] == 'b' ? std::string_view("\\\\") : std::string_view("\0", 1);
      continue;
    }
    if (tok[i] == '\\') {
      std::size_t j = i + 1;
      bool lf = false;
      for (; j < tok.size() && (tok[j] == '\t' || tok[j] == '\r' || tok[j] == '\n'); ++j) lf = lf || tok[j] == '\n';
      if (guardJoins && (lf || j == tok.size())) out += '\\';  // the end of a piece is followed by a line feed
    }
    out += tok[i];
  }
  return out;
}

core::Error notFound(const std::string& key) { return core::Error::New("Invalid or not found key:" + key); }

core::Error syntaxError(std::string_view v, std::errc ec) {
  return core::Error::New("parsing " + core::Quote(v) + (ec == std::errc::result_out_of_range ? ": value out of range" : ": invalid syntax"));
}

}  // namespace

core::Result<void> tCfg::Load(const std::string& name, std::size_t maxBytes) {
  auto text = core::ReadRegularFile(name, maxBytes);
  if (!text) return text.error();
  return LoadText(*text, name);
}

core::Result<void> tCfg::LoadText(std::string_view text, const std::string& name) {
  fileName = name;
  size = static_cast<std::int64_t>(text.size());
  std::string t(text);
  if (t.empty() || t.back() != '\n') t += '\n';
  propMap.clear();
  tokMap.clear();
  keyTokMap.clear();
  tokens = tokenize(escapeStep(t));
  valueKeyOf.assign(tokens.size(), "");
  nump = 0;
  for (std::size_t i = 0; i < tokens.size();) {
    const std::string& tok = tokens[i];
    if (tok.front() == '#' || tok.front() == '!') {
      ++i;
    } else if (endsKey(tok)) {
      std::string key = decodeMarks(trimAsciiSpace(std::string_view(tok).substr(0, tok.size() - 1)), true);
      keyTokMap[key] = static_cast<std::int64_t>(i);
      if (i + 1 < tokens.size() && tokens[i + 1].back() == '\n') {
        propMap[key] = valueOf(tokens[i + 1]);
        tokMap[key] = static_cast<std::int64_t>(i + 1);
        valueKeyOf[i + 1] = key;
        i += 2;
      } else {
        ++i;
      }
    } else if (isAsciiSpace(tok.front())) {
      ++i;
    } else {
      nump = static_cast<std::int64_t>(propMap.size());
      return core::Error::New("Invalid property file statement:" + writeToken(tok, false));
    }
  }
  nump = static_cast<std::int64_t>(propMap.size());
  return core::Ok();
}

std::pair<std::string, bool> tCfg::Get(const std::string& key) const {
  auto it = propMap.find(key);
  if (it == propMap.end()) return {"", false};
  return {it->second, true};
}

std::string tCfg::GetSafe(const std::string& key, const std::string& def) const {
  auto [v, ok] = Get(key);
  return ok ? v : def;
}

core::Result<std::string> tCfg::GetString(const std::string& key) const {
  auto [v, ok] = Get(key);
  if (!ok) return core::Error::New("invalid or missing key: " + key);
  return v;
}

core::Result<std::int64_t> tCfg::GetInt(const std::string& key) const {
  auto [v, ok] = Get(key);
  if (!ok) return notFound(key);
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return syntaxError(v, std::errc::invalid_argument);
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec == std::errc() && p != s.data() + s.size()) ec = std::errc::invalid_argument;
  constexpr std::uint64_t maxPos = static_cast<std::uint64_t>(INT64_MAX);
  if (ec == std::errc() && mag > maxPos + (neg ? 1 : 0)) ec = std::errc::result_out_of_range;
  if (ec != std::errc()) return syntaxError(v, ec);
  if (neg) return mag == maxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

core::Result<double> tCfg::GetFloat(const std::string& key) const {
  auto [v, ok] = Get(key);
  if (!ok) return notFound(key);
  std::string_view s = v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Only decimal forms: no hexadecimal, infinities or NaN.
  bool digits = false;
  for (char c : s) digits = digits || (c >= '0' && c <= '9');
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return syntaxError(v, std::errc::invalid_argument);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec == std::errc() && (p != s.data() + s.size() || !digits)) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return syntaxError(v, ec);
  return d;
}

core::Result<bool> tCfg::GetBool(const std::string& key) const {
  auto [v, ok] = Get(key);
  if (!ok) return notFound(key);
  std::string l;
  for (char c : v) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (l == "true") return true;
  if (l == "false") return false;
  return core::Error::New("Invalid boolean value found for key:" + key);
}

core::Result<core::Duration> tCfg::GetDuration(const std::string& key) const {
  auto [v, ok] = Get(key);
  if (!ok) return notFound(key);
  return core::ParseDuration(v);
}

std::vector<std::string> tCfg::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(propMap.size());
  for (const auto& [k, v] : propMap) keys.push_back(k);
  return keys;
}

std::int64_t tCfg::GetSize() {
  nump = static_cast<std::int64_t>(propMap.size());
  return nump;
}

void tCfg::Print(std::ostream& out) const {
  out << core::Sprintf("%s values sorted by name:\n", typeName);
  int n = 0;
  for (const auto& [k, v] : propMap)
    out << core::Sprintf("\t[%02d] Len: %03d Name: %s Value: %s\n", ++n, v.size(), k, v);
}

void tCfg::SetString(const std::string& key, std::string value) { propMap[key] = std::move(value); }
void tCfg::SetBool(const std::string& key, bool value) { propMap[key] = value ? "true" : "false"; }
void tCfg::SetInt(const std::string& key, std::int64_t value) { propMap[key] = std::to_string(value); }
void tCfg::SetFloat(const std::string& key, double value) { propMap[key] = core::FormatFloat(value, 'f', -1); }
void tCfg::SetDuration(const std::string& key, core::Duration value) { propMap[key] = core::FormatDuration(value); }

core::Result<std::string> tCfg::Render() const {
  // Whether the first character after white space from token `from` on is a
  // separator.
  auto separatorFollows = [this](std::size_t from) {
    for (std::size_t j = from; j < tokens.size(); ++j)
      for (char c : tokens[j])
        if (!isAsciiSpace(c)) return c == '=' || c == ':';
    return false;  // appended pairs begin with a letter
  };
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& tok = tokens[i];
    if (!valueKeyOf[i].empty()) {
      auto it = propMap.find(valueKeyOf[i]);
      std::size_t lead = 0;  // blanks between the separator and the value stay
      while (lead < tok.size() && (tok[lead] == ' ' || tok[lead] == '\t')) ++lead;
      std::string value = writeValue(it != propMap.end() ? it->second : "");
      std::size_t lf = tok.find('\n');
      std::string_view line = std::string_view(tok).substr(0, lf);
      // The comment is kept from the mark that ends the value on reading
      // (an earlier "#" or "!" in it would end the new value there).
      std::size_t cut = commentStart(line);
      if (cut == std::string_view::npos && !line.empty() && (line.front() == '#' || line.front() == '!')) cut = 0;
      // Without a comment after it, a value of key characters is quoted when
      // the text after it goes on with white space and a separator (the
      // tokens after a value token are written as they were loaded).
      if (cut == std::string_view::npos && mayStartKey(value) && separatorFollows(i + 1)) value = "\"" + value + "\"";
      out += tok.substr(0, lead) + value;
      if (cut != std::string_view::npos) out += "  " + writeToken(line.substr(cut));
      out += writeToken(std::string_view(tok).substr(lf));  // the line end, and blank lines of the token
    } else if (endsKey(tok)) {
      std::string key = decodeMarks(trimAsciiSpace(std::string_view(tok).substr(0, tok.size() - 1)), true);
      out += key.find(' ') != std::string::npos ? writeKey(key) : writeToken(tok);
    } else {
      out += writeToken(tok);
    }
  }
  for (const auto& [k, v] : propMap) {
    if (tokMap.contains(k)) continue;
    if (!propertiesKeyWritable(k)) return core::Error::New("property key " + core::Quote(k) + " cannot be written");
    out += writeKey(k) + writeValue(v) + "\n";
  }
  return out;
}

core::Result<void> tCfg::SaveAs(const std::string& name) {
  auto text = Render();
  if (!text) return text.error();
  if (auto r = WriteFileReplacing(name, *text); !r) return r;
  size = static_cast<std::int64_t>(text->size());
  return core::Ok();
}

bool propertiesKeyWritable(std::string_view key) {
  if (key.empty() || !isLetter(key.front())) return false;
  for (char c : key)
    if (!isKeyChar(c)) return false;
  return true;
}

std::string propertiesKeyText(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '\\' || c == ' ') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace xm
