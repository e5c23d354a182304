#include "xm/console/xmhttphex.h"

#include <fmt/format.h>

#include "xm/console/xmhttpbrowse.h"

namespace xm {

std::string hexDump(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 16 * 79 + 80);
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    std::string_view line = bytes.substr(at, 16);
    out += fmt::format("{:08x}  ", at);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < line.size()) out += fmt::format("{:02x} ", static_cast<unsigned char>(line[i]));
      else out += "   ";
      if (i == 7 || i == 15) out += ' ';
    }
    out += '|';
    for (char ch : line) out += (ch >= 32 && ch <= 126) ? ch : '.';
    out += "|\n";
  }
  return out;
}

void displayFileHex(PageCtx& c, const std::string& path) { fileView(c, path, "Hex Browse File", 95, true); }

}  // namespace xm
