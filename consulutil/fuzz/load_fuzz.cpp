// Feeds arbitrary bytes to the key=value reader of load. The first byte
// picks the separator; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "consulutil/commands.h"

namespace {

constexpr std::string_view kSeps[] = {"\n", ",", ";;", "", "=", "\r\n"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  std::string_view sep = kSeps[static_cast<std::uint8_t>(in[0]) % std::size(kSeps)];
  std::map<std::string, std::string> items;
  consulutil::addItems(items, in.substr(1), sep);
  for (const auto& [key, value] : items) {
    // What the reader keeps is trimmed and never a comment.
    if (key.starts_with('#')) __builtin_trap();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) __builtin_trap();
  }
  return 0;
}
