// The string procs of the flat global namespace: the plain ones (lengths,
// slices, searches, case mapping, trimming, repetition, replacement, the
// hex dump and format), the pattern procs (find, match, gsub, and gmatch
// with its iterator) over oa/oam, the regular-expression procs (prxmatch,
// prxchange, in RE2 syntax) and the word scanners (scan, scanall).
//
// Texts are byte strings. The character-aware procs (containsany,
// indexany, lastindexany, count and replace of an empty text, the trims,
// lower, upper, title) read UTF-8; a byte that does not begin a valid
// character counts as one character of its own, equal only to the same
// byte, and is copied unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oa/api/oalibaux.h"

namespace oa {

// The rows of the string families (plain, patterns, regular expressions
// and scanning).
LibProcs stringLibProcs();

// gmatch and gfind: a host closure whose upvalue 1 is a proc of
// strGmatchIter, made by the base library's opener.
int strGmatch(LState& L);
int strGmatchIter(LState& L);

// The hex dump of dump: 16 bytes a line, offset, hex columns, characters.
std::string hexDump(std::string_view s);

// The n-th word of s between delimiter bytes (from the right for n < 0);
// empty when there is none. The delimiters are the low 8 bits of the
// characters of delims.
std::string Scan(std::int64_t n, std::string_view s, std::string_view delims);
// Every word of s, in order.
std::vector<std::string> ScanAll(std::string_view s, std::string_view delims);

}  // namespace oa
