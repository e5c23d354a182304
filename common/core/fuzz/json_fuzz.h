// One input of the JSON reader's fuzz target, shared with its corpus replay.
#pragma once

#include <string>
#include <string_view>

#include "common/core/json.h"

namespace core::fuzz {

// What reads must write, and read back to the same value.
inline void JsonOne(std::string_view in) {
  auto v = ParseJson(in);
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
