/*
 * Treats paths purely as text. Clean rebuilds a path element by element in one pass; Join and Dir
 * finish by calling it, while Base, Split and Ext only cut the input. Results are new strings and
 * don't refer to the argument.
 */
#include "common/core/path.h"

namespace core {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of the prefix that ".." may not remove: "/" when rooted, else the
  // leading run of ".." elements kept for a relative path.
  std::size_t floor = out.size();
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = n;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // Drop the last element and the slash before it.
        std::size_t cut = out.rfind('/');
        // For "/abc" the slash is at 0, below the floor of 1, so the root stays; for "abc" there
        // is no slash and everything goes.
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raising the floor keeps a later ".." from cancelling this one, so "../.." stays whole.
        floor = out.size();
      }
      continue;
    }
    // A bare root already ends in its slash.
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

template <typename Range>
std::string JoinRange(const Range& elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // An empty first element would otherwise add a leading slash and make the result absolute.
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // Clean would turn an empty text into ".".
  return any ? Clean(joined) : std::string();
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }

std::string Join(const std::vector<std::string>& elems) { return JoinRange(elems); }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t cut = path.rfind('/');
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return std::string(path);
}

std::pair<std::string, std::string> Split(std::string_view path) {
  std::size_t cut = path.rfind('/');
  // The slash stays with the first half, so Dir("/a") cleans "/" and not "", which would give ".".
  std::size_t at = cut == std::string_view::npos ? 0 : cut + 1;
  return {std::string(path.substr(0, at)), std::string(path.substr(at))};
}

std::string Dir(std::string_view path) { return Clean(Split(path).first); }

std::string Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    // Dots in earlier elements don't count: "a.dir/b" has no extension.
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace core
