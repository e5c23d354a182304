#include "common/rest/mask.h"

#include "common/core/redact.h"
#include "common/core/text.h"

#include <array>
#include <cctype>

namespace rest {
namespace {

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && core::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

constexpr std::array<std::string_view, 4> kSecretMembers = {"client_secret", "access_token", "refresh_token",
                                                            "id_token"};

// The end of the JSON value starting at i (string, or any token up to a
// delimiter).
size_t jsonStringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return s.size();
}

size_t jsonValueEnd(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '"') return jsonStringEnd(s, i);
  if (i < s.size() && (s[i] == '[' || s[i] == '{')) {
    // An array or object as a secret's value is hidden whole, up to its
    // matching bracket (or the text's end when it is cut off).
    int depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
      if (s[j] == '"') {
        j = jsonStringEnd(s, j) - 1;
      } else if (s[j] == '[' || s[j] == '{') {
        ++depth;
      } else if ((s[j] == ']' || s[j] == '}') && --depth == 0) {
        return j + 1;
      }
    }
    return s.size();
  }
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != '\n' && s[j] != '\r') ++j;
  while (j > i && std::isspace(static_cast<unsigned char>(s[j - 1]))) --j;
  return j;
}

bool formNameStart(std::string_view s, size_t i) {
  return i == 0 || s[i - 1] == '&' || s[i - 1] == '?' || s[i - 1] == '\n' || std::isspace(static_cast<unsigned char>(s[i - 1]));
}

}  // namespace

bool IsSecretEnvName(std::string_view name) {
  for (std::string_view suffix : {"PASS", "PASSWORD", "PASSWD", "PWD", "TOKEN", "SECRET", "KEY", "CREDENTIAL",
                                   "CREDENTIALS", "AUTH"}) {
    if (endsWithFold(name, suffix)) return true;
  }
  return false;
}

bool IsSecretHeader(std::string_view name) {
  for (std::string_view h : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "X-Consul-Token"}) {
    if (core::EqualFold(name, h)) return true;
  }
  return false;
}

bool IsSecretMember(std::string_view name) {
  for (std::string_view m : kSecretMembers) {
    if (name == m) return true;
  }
  return false;
}

std::string MaskEnvValue(std::string_view name, std::string_view value) {
  if (IsSecretEnvName(name)) return std::string(kMask);
  return MaskURIPasswords(value);
}

std::string MaskHeaderValue(std::string_view name, std::string_view value) {
  if (IsSecretHeader(name)) return std::string(kMask);
  return std::string(value);
}

std::string MaskURIPasswords(std::string_view text) { return core::MaskURIPasswords(text, kMask); }

std::string MaskSecretMembers(std::string_view text) {
  std::string out(text);
  for (std::string_view member : kSecretMembers) {
    // JSON: "member" <ws> : <ws> value
    std::string quoted = "\"" + std::string(member) + "\"";
    for (size_t pos = out.find(quoted); pos != std::string::npos; pos = out.find(quoted, pos + 1)) {
      size_t i = pos + quoted.size();
      while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
      if (i >= out.size() || out[i] != ':') continue;
      ++i;
      while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
      size_t end = jsonValueEnd(out, i);
      out.replace(i, end - i, "\"" + std::string(kMask) + "\"");
    }
    // Form: member=value up to "&" or the line's end.
    std::string field = std::string(member) + "=";
    for (size_t pos = out.find(field); pos != std::string::npos; pos = out.find(field, pos + 1)) {
      if (!formNameStart(out, pos)) continue;
      size_t i = pos + field.size();
      size_t end = i;
      while (end < out.size() && out[end] != '&' && out[end] != '\r' && out[end] != '\n' &&
             !std::isspace(static_cast<unsigned char>(out[end]))) {
        ++end;
      }
      out.replace(i, end - i, kMask);
    }
  }
  return out;
}

std::string MaskedErrorBody(std::string_view body) {
  std::string out = MaskSecretMembers(body);
  if (out.size() > kErrorBodyLimit) out.resize(kErrorBodyLimit);
  return out;
}

std::string MaskDump(std::string_view dump) {
  // Header lines run up to the first empty line; the rest is the body.
  std::string out;
  size_t pos = 0;
  bool inHeaders = true;
  bool first = true;
  while (inHeaders && pos < dump.size()) {
    size_t nl = dump.find('\n', pos);
    size_t end = nl == std::string_view::npos ? dump.size() : nl + 1;
    std::string_view line = dump.substr(pos, end - pos);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.empty()) {
      inHeaders = false;
      out.append(line);
      pos = end;
      break;
    }
    size_t colon = bare.find(':');
    if (!first && colon != std::string_view::npos && IsSecretHeader(bare.substr(0, colon))) {
      out.append(bare.substr(0, colon + 1));
      out += " ";
      out += kMask;
      out.append(line.substr(bare.size()));
    } else {
      out.append(line);
    }
    first = false;
    pos = end;
  }
  out.append(dump.substr(pos));
  return MaskURIPasswords(MaskSecretMembers(out));
}

}  // namespace rest
