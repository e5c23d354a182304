// The script argument parser: one line of command-line-like text into
// option values by name and the words in order.
//
//   ar::TArgs a;
//   if (auto r = a.ParseArg("-n 5 -v file.txt"); !r) return r.error();
//   a.GetMap();   // {"n": "5", "v": "file.txt"}   (a value after an option is its value)
//   a.GetList();  // {"-n", "5", "-v", "file.txt"}
//
// An option is a prefix "-", "--", "+" or "!" directly followed by a name
// (identifier, integer or reserved word); it takes the value after it, and
// an option followed by another option, or by the end, is "true" ("false"
// for "!"). Values that belong to no option are "#1", "#2", ...; the text
// after the first "-- " (when it does not open the text) is "--". Blanks
// do not separate values by themselves: operators such as "/" and "." glue
// their neighbours into one value, as do quoted literals after them. The
// parse ends at the first line break or ";" after a value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace ar {

class TArgs {
 public:
  // Parses the text afresh (nothing of an earlier parse is kept). Errors:
  //   "option name missing at position L:C"             a prefix ends the text
  //   "option name can not be float value at position L:C"   "--" or "!" before a float
  //   "invalid option value <lit> at position L:C token: <kind>"   a token no rule takes
  // On an error the map and list hold what was parsed before it.
  core::Result<void> ParseArg(std::string_view text);

  const std::map<std::string, std::string>& GetMap() const { return om; }
  const std::vector<std::string>& GetList() const { return out; }

 private:
  enum class State { none, flgname, num, str, uqstr, equals, reswd, brackets, special, ident, symbol };

  void emitVal();
  void setFlag();

  std::map<std::string, std::string> om;
  std::vector<std::string> out;
  std::string val;        // the value being built
  std::string lastident;  // the option waiting for its value
  bool lastbool = true;   // false when the waiting option's prefix was "!"
  std::int64_t argcnt = 0;
  State state = State::none;
};

// A quoted value without its quotes: a text of one byte or less stays; one
// that begins with a single (double) quote loses every leading and trailing
// single (double) quote; any other stays as it is.
std::string trimq(std::string_view text);

}  // namespace ar
