// Reader of catalog files in the line-oriented key=value properties syntax.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.h"

namespace translate {

// The keys and texts of a properties text, in the order of each key's first
// appearance; a key given twice keeps the text of its later line.
//
// Blank lines and lines whose first non-blank character is "#" or "!" are
// skipped. The key ends at the first unescaped blank, tab, form feed, "=" or
// ":"; then blanks, one optional "=" or ":" and blanks are skipped and the
// text runs to the end of the line, trailing blanks included. A backslash
// ending a line joins the next line without its leading blanks. Escapes:
// \n \t \r \f, \uXXXX, and a backslash before any other character keeps
// that character. Fails on a malformed \u escape.
core::Result<std::vector<std::pair<std::string, std::string>>> ParseProperties(std::string_view text);

}  // namespace translate
