/*
 * Reads environment text into a table, and checks task names, path elements and decimal integers.
 * The functions share no state and work on ASCII bytes, independent of the locale. Bad input is
 * reported through the return value: an empty optional, false, an error or an error code.
 */
#include "xm/model/xmtasktext.h"

#include <charconv>

namespace xm {

namespace {

bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<std::map<std::string, std::string>> parseEnvStr(std::string_view text) {
  std::map<std::string, std::string> table;
  // The current name carries over a ";" until another name is read, so in "A=1;x" the x replaces 1
  // under A.
  std::string name;
  bool matched = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ';') {
      ++i;
      continue;
    }
    // A name followed by optional white space and "=". Blanks before the
    // name are skipped, so "a=1; b=2" keeps b as a name.
    std::size_t j = i;
    while (j < text.size() && isAsciiSpace(text[j])) ++j;
    std::size_t k = j;
    while (k < text.size() && isWord(text[k])) ++k;
    if (k > j) {
      std::size_t m = k;
      while (m < text.size() && isAsciiSpace(text[m])) ++m;
      if (m < text.size() && text[m] == '=') {
        name = std::string(text.substr(j, k - j));
        matched = true;
        i = m + 1;
        continue;
      }
    }
    // Otherwise a value: everything up to the next ";".
    std::size_t end = text.find(';', i);
    // The character at i is not ";" here, so the value is at least one character long and the loop
    // moves on.
    if (end == std::string_view::npos) end = text.size();
    table[name] = std::string(trimAsciiSpace(text.substr(i, end - i)));
    matched = true;
    i = end;
  }
  if (!matched) return std::nullopt;
  return table;
}

bool IsZolName(std::string_view name) {
  if (name.size() < 2 || name.size() > 33) return false;
  char c = name[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  for (char ch : name.substr(1))
    if (!isWord(ch)) return false;
  return true;
}

core::Result<void> checkPathName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    std::string shown;
    // A NUL is spelled out as \x00 so that it can be seen in the message.
    for (char c : name) shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
    return core::Error::New("invalid name \"" + shown + "\": a name is one path element (no \"/\", NUL, \".\" or \"..\")");
  }
  return core::Ok();
}

std::errc parseDecimal(std::string_view text, std::int64_t& out) {
  std::string_view d = text;
  // std::from_chars takes a leading "-" but no "+", so one "+" is removed first.
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
  if (ec != std::errc()) return ec;
  // The whole text must be used up, so "12x" fails. For "+-2" the "+" is gone and -2 reads well,
  // so the pair of signs is refused here. In both cases `out` has already been written; use it
  // only on success.
  if (p != d.data() + d.size() || (text.front() == '+' && d.front() == '-')) return std::errc::invalid_argument;
  return std::errc();
}

}  // namespace xm
