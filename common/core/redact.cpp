#include "common/core/redact.h"

#include <cctype>

namespace core {
namespace {

bool schemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where a URI written in running text ends.
bool uriTextEnd(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>';
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Where the user information of a URI starting at `at` (just after "://")
// ends: the position of the last "@" of the authority, or npos when it has
// none.
size_t userInfoEnd(std::string_view text, size_t at) {
  size_t found = std::string_view::npos;
  size_t i = at;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (uriTextEnd(c) || c == '/' || c == '?' || c == '#') break;
    if (c == '@') found = i;
  }
  if (found != std::string_view::npos || i >= text.size() || uriTextEnd(text[i])) return found;
  // An authority cut short after "user:word" (no port) runs on to the
  // URI's last "@".
  std::string_view authority = text.substr(at, i - at);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || authority.starts_with('[')) return std::string_view::npos;
  std::string_view word = authority.substr(colon + 1);
  if (!word.empty() && allDigits(word)) return std::string_view::npos;
  for (size_t j = i; j < text.size() && !uriTextEnd(text[j]); ++j) {
    if (text[j] == '@') found = j;
  }
  return found;
}

// Rewrites every "scheme://userinfo@" of the text with `replace`.
template <typename F>
std::string rewriteUserInfo(std::string_view text, F replace) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t start = sep + 3;
    // A scheme of at least one letter must precede "://".
    if (sep == 0 || !schemeChar(text[sep - 1])) {
      out.append(text.substr(pos, start - pos));
      pos = start;
      continue;
    }
    size_t at = userInfoEnd(text, start);
    out.append(text.substr(pos, start - pos));
    if (at == std::string_view::npos) {
      pos = start;
      continue;
    }
    out += replace(text.substr(start, at - start));
    pos = at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string MaskURIPasswords(std::string_view text, std::string_view mask) {
  return rewriteUserInfo(text, [mask](std::string_view info) {
    size_t colon = info.find(':');
    if (colon == std::string_view::npos) return std::string(info) + "@";
    if (mask.empty()) return std::string(info.substr(0, colon)) + "@";
    return std::string(info.substr(0, colon + 1)) + std::string(mask) + "@";
  });
}

std::string StripURIUserInfo(std::string_view text) {
  return rewriteUserInfo(text, [](std::string_view) { return std::string(); });
}

}  // namespace core
