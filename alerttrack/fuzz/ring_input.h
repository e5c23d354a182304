// One fuzz input for the alerts ring: the stored max, count and head on the
// first three lines ("~" for a key that is absent), then slot=payload
// lines. Shared by the fuzz target and the corpus replay test.
#pragma once

#include <string>
#include <string_view>

#include "alerttrack/ring.h"

namespace alerttrack::fuzz {

inline void RunRingInput(std::string_view in) {
  Snapshot ring, events;
  const char* names[] = {"max", "count", "head"};
  for (int line = 0; !in.empty(); ++line) {
    std::size_t end = in.find('\n');
    std::string_view text = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    if (line < 3) {
      if (text != "~") ring[names[line]] = std::string(text);
      continue;
    }
    std::size_t eq = text.find('=');
    if (eq != std::string_view::npos) events[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  auto view = ViewRing(ring, events);
  if (!view) return;
  // The writer's step from what the reader saw, and the reader's walk of it.
  RingStep s = NextRingState(view->size, view->count, view->head);
  if (s.slot < 0 || s.slot >= view->size || s.head < 0 || s.head >= view->size) __builtin_trap();
  (void)SlotKey(s.slot);
  if (static_cast<std::int64_t>(RingSlots(view->size, s.count, s.head).size()) != s.count) __builtin_trap();
}

}  // namespace alerttrack::fuzz
