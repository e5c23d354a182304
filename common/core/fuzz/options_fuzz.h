// One input of the option parser's fuzz target, shared with its corpus
// replay.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/options.h"

namespace core::fuzz {

// The input's lines are the arguments, parsed against options of every kind.
inline void OptionsOne(std::string_view in) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= in.size() && args.size() < 64) {
    std::size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    args.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  std::ostringstream sink;
  FlagSet fs("fuzz");
  fs.SetOutput(&sink);
  fs.Bool("b", false, "a `switch`");
  fs.String("s", "x", "a text");
  fs.Int("i", 0, "an integer");
  fs.Uint("u", 7, "an unsigned");
  fs.Float64("f", 0.5, "a float");
  fs.Duration("d", std::chrono::seconds(1), "a duration");
  (void)fs.Parse(args);
  fs.PrintDefaults(&sink);
}

}  // namespace core::fuzz
