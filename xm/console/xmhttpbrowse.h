// The console's file browser: a listing and a text view of what lies in
// the agent's own directories (see xmhttpconfine.h for what is served).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "xm/console/xmhttputil.h"

namespace xm {

// The most of a file the text and hex views show.
inline constexpr std::size_t kFileViewLimit = std::size_t(1) << 20;

// "/ui files", "/ui file".
void displayFiles(PageCtx& c, const std::string& path);
void displayFile(PageCtx& c, const std::string& path);

// A view page of one file in a read-only text area `cols` wide: its bytes
// as they are, or as a hex dump.
void fileView(PageCtx& c, const std::string& path, std::string_view title, int cols, bool hex);

}  // namespace xm
