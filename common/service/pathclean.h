// Lexical path cleaning and joining (no file system access), private to this
// package until the runtime layer offers the same.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace service {

// The shortest equivalent path: no ".", no "..", no doubled or trailing "/";
// "." for an empty result.
std::string CleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace service
