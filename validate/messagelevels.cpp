#include "validate/messagelevels.h"

#include <array>

#include "common/core/json.h"
#include "common/core/text.h"

namespace validate {

namespace {

// msgLevelNames: the name of each level, by value.
constexpr std::array<std::string_view, 4> kLevelNames = {"debug", "info", "warn", "error"};

bool named(MessageLevel level) {
  const int v = static_cast<int>(level);
  return v >= 0 && v < static_cast<int>(kLevelNames.size());
}

}  // namespace

namespace detail {

core::Result<std::string> UnquoteJSON(std::string_view json) {
  auto v = core::ParseJson(json);
  if (!v) return v.error();
  if (!v->is_string()) return core::Error::New("invalid syntax");
  return v->get<std::string>();
}

}  // namespace detail

std::string String(MessageLevel level) {
  return std::string(named(level) ? kLevelNames[static_cast<std::size_t>(level)] : kLevelNames.back());
}

core::Result<MessageLevel> ParseMessageLevel(std::string_view text) {
  const std::string lower = core::ToLower(text);
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (lower == kLevelNames[i]) return static_cast<MessageLevel>(i);
  }
  return core::Error::New(core::Sprintf("invalid log level: [[%s]]", text));
}

core::Result<std::string> MarshalJSON(MessageLevel level) {
  if (!named(level)) return core::Error::New(core::Sprintf("invalid log level: %d", static_cast<int>(level)));
  std::string out;
  core::AppendJsonString(out, String(level));
  return out;
}

core::Result<void> UnmarshalJSON(std::string_view json, MessageLevel* level) {
  auto text = detail::UnquoteJSON(json);
  if (!text) return text.error();
  auto parsed = ParseMessageLevel(*text);
  if (!parsed) return parsed.error();
  *level = *parsed;
  return core::Ok();
}

}  // namespace validate
