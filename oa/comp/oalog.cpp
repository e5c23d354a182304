/*
 * Builds each message as one line and writes it to standard error in a single call; debug messages
 * are discarded until interpLog is rebound.
 */
#include "oa/comp/oalog.h"

#include <cstdio>
#include <string>

namespace oa {
namespace {

void toStderr(std::string_view id, std::initializer_list<std::string_view> kv) {
  std::string line(id);
  const std::string_view* p = kv.begin();
  // A trailing name without a value is skipped.
  for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
    line += ' ';
    line += p[i];
    line += '=';
    line += p[i + 1];
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void dropped(std::string_view, std::initializer_list<std::string_view>) {}

}  // namespace

LogCalls interpLog = {toStderr, toStderr, toStderr, dropped};

}  // namespace oa
