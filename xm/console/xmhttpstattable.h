// The tables of the agent pages: a light heading row and rows of a label
// and a right-aligned value.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace xm {

// A heading row of the cells `hs`.
std::string statHeadings(std::initializer_list<std::string_view> hs);
// A row of a label and its value, both HTML already.
std::string statRow(std::string_view label, std::string_view value);

}  // namespace xm
