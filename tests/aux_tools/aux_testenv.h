// Running the auxiliary tools as a user would, with plain message records.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace auxtest {

// Runs the built `program` with `args` in `cwd` (the current directory when
// empty), its records in the "message" layout unless `env` names another,
// without the caller's log level, switch and locale.
inline ztest::ChildResult run(const std::string& program, const std::vector<std::string>& args,
                              std::vector<std::string> env = {}, const std::string& cwd = "",
                              const std::string& stdinText = "") {
  std::vector<std::string> argv{ztest::BinPath(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("KIV_LOG_FORMAT="); }))
    env.push_back("KIV_LOG_FORMAT=message");
  return ztest::RunChild(argv, {.env = env,
                                .unset_env = {"KIV_LOG_LEVEL", "KIV_LOG_ENABLE", "LC_ALL", "LANG"},
                                .stdin_text = stdinText,
                                .timeout = std::chrono::seconds(120),
                                .cwd = cwd});
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(text.substr(pos, nl - pos));
  if (pos < text.size()) out.push_back(text.substr(pos));
  return out;
}

// True when every wanted line stands in `text` as a whole line, in order; a
// wanted line ending in "*" matches any line that begins with the rest.
inline bool hasLinesInOrder(const std::string& text, const std::vector<std::string>& want) {
  auto got = lines(text);
  std::size_t at = 0;
  for (const auto& w : want) {
    const bool prefix = !w.empty() && w.back() == '*';
    const std::string stem = prefix ? w.substr(0, w.size() - 1) : w;
    while (at < got.size() && !(prefix ? got[at].starts_with(stem) : got[at] == stem)) ++at;
    if (at == got.size()) return false;
    ++at;
  }
  return true;
}

}  // namespace auxtest
