// The hex view of the file browser.
#pragma once

#include <string>
#include <string_view>

#include "xm/console/xmhttputil.h"

namespace xm {

// Sixteen bytes a line: offset, the bytes in hex, the printable characters.
std::string hexDump(std::string_view bytes);

// "/ui hexfile".
void displayFileHex(PageCtx& c, const std::string& path);

}  // namespace xm
