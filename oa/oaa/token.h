// The two small records the scanner produces: where a token stands and the
// token itself.
#pragma once

#include <cstdint>
#include <string>

namespace oa::oaa {

struct Position {
  std::string Source;        // the chunk name the script was loaded under
  std::int64_t Line = 0;     // first line 1; -1 once the end of input was read
  std::int64_t Column = 0;   // byte column of the first character, from 1; 0 after a line break and at end of input
};

struct Token {
  std::int64_t Type = 0;  // the character code of a one-character token, else a named kind (-1 at end of input)
  std::string Name;       // the named kind's name, or the one character itself
  std::string Str;        // the kept text: decoded string contents, a number's text, an operator's text
  Position Pos;           // where the token's first character stands

  // "<type:Name, str:Str>", for debugging.
  std::string String() const;
};

}  // namespace oa::oaa
