/*
 * Converts a test status to and from its name and its JSON string. One table serves both
 * directions, with the enum value as the index, so its order must follow the enum.
 */
#include "validate/status.h"

#include <array>

#include "common/core/json.h"
#include "common/core/text.h"
#include "validate/messagelevels.h"

namespace validate {

namespace {

// names: the name of each status, by value.
constexpr std::array<std::string_view, 4> kStatusNames = {"none", "passed", "warning", "failed"};

}  // namespace

std::string String(Status status) {
  // Both bounds are checked before the table is indexed, so 7 or -1 gives the first name, "none".
  const int v = static_cast<int>(status);
  return std::string(v >= 0 && v < static_cast<int>(kStatusNames.size()) ? kStatusNames[static_cast<std::size_t>(v)]
                                                                    : kStatusNames.front());
}

Status ParseStatus(std::string_view text) {
  const std::string lower = core::ToLower(text);
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (lower == kStatusNames[i]) return static_cast<Status>(i);
  }
  return Status::none;
}

std::string MarshalJSON(Status status) {
  std::string out;
  core::AppendJsonString(out, String(status));
  return out;
}

core::Result<void> UnmarshalJSON(std::string_view json, Status* status) {
  auto text = detail::UnquoteJSON(json);
  // Returning before the assignment keeps the caller's status as it was.
  if (!text) return text.error();
  *status = ParseStatus(*text);
  return core::Ok();
}

}  // namespace validate
