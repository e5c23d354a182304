// Stand-ins for the runtime layer's default text form and printf-style
// formatter, used until that layer provides them.
#pragma once

#include <charconv>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

namespace logging {

template <typename T>
std::string TextOf(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v));
    return std::string(buf, r.ptr);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    std::ostringstream o;
    o << v;
    return o.str();
  }
}

template <typename... A>
std::string SprintfOf(std::string_view format, const A&... v) {
  return fmt::sprintf(std::string(format), v...);
}

}  // namespace logging
