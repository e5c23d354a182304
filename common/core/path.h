// Lexical operations on slash-separated paths; nothing here touches the
// file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// The shortest path equal to `path` by purely lexical processing: repeated
// slashes become one, "." elements go, ".." removes the element before it
// (and at the root stays at the root), a trailing slash goes. "" gives ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
template <typename... Parts>
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}

// The last element, trailing slashes removed: "a/b/" gives "b", "/" gives
// "/", "" gives ".".
std::string Base(std::string_view path);

// All but the last element, cleaned: "a/b" gives "a", "b" gives ".", "/a"
// gives "/".
std::string Dir(std::string_view path);

// The extension of the last element from its last dot: "a/b.tar.gz" gives
// ".gz"; "" when the last element has no dot.
std::string Ext(std::string_view path);

// True when the path begins with "/".
bool IsAbs(std::string_view path);

// Splits after the last slash: ("a/b/", "c") for "a/b/c", ("", "c") for "c".
std::pair<std::string, std::string> Split(std::string_view path);

}  // namespace core
