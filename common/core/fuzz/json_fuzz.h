// One input of the JSON reader's fuzz target, shared with its corpus replay.
#pragma once

#include <string>
#include <string_view>

#include "common/core/json.h"
#include "common/core/jsonform.h"

namespace core::fuzz {

// What reads must write, and read back to the same value; what JsonForm
// takes whole must be what the writer writes of it, in either layout.
inline void JsonOne(std::string_view in) {
  auto v = ParseJson(in);
  JsonForm form(in);
  if (form.Value() && form.End()) {
    if (!v) __builtin_trap();
    auto compact = JsonText(*v);
    auto indented = JsonText(*v, true);
    JsonWriter w(true);
    w.Written(in);
    if (!compact || *compact != in || !indented || w.Finish().value() != *indented) __builtin_trap();
  }
  if (v) {
    auto text = JsonText(*v);
    if (text) {
      auto again = ParseJson(*text);
      if (!again || *again != *v) __builtin_trap();
    }
    (void)JsonText(*v, true);
  }
  if (auto o = ParseOrderedJson(in)) (void)JsonText(*o);
  (void)ReformatJson(in, true);
}

}  // namespace core::fuzz
