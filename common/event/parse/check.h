// The check that every event text passes before it is read, in one quick
// pass: the same verdict as core::CheckJson, with its error texts.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/core/result.h"

namespace event::parse {

// core::CheckJson(text, cursorMayRefuse): the same acceptance and the same
// flag. A refused text is checked again by core::CheckJson, which words
// the error, so only the accepting path needs to be quick.
core::Error CheckText(std::string_view text, bool& cursorMayRefuse);
inline core::Error CheckText(std::string_view text) {
  bool unused = false;
  return CheckText(text, unused);
}

// The value at `pos` of a longer text, checked as CheckText checks a text
// that is that value alone, nested no deeper than `maxDepth`: true, with
// `pos` moved past it and the white space after it, when CheckText would
// take it.
bool CheckValueAt(std::string_view text, std::size_t& pos, int maxDepth);

// The offset of the first byte at or after `from` that is a quote, a
// backslash or beyond ASCII; the size of `text` when there is none.
std::size_t PlainRunEnd(std::string_view text, std::size_t from);

}  // namespace event::parse
