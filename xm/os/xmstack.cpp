/*
 * Collects up to 128 frames as text, one per line, and sends them to standard error in a single
 * write.
 */
#include "xm/os/xmstack.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace xm {

void writeStackTrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  char** names = ::backtrace_symbols(frames, n);
  std::string text;
  // Without symbol names the text stays empty.
  for (int i = 0; i < n && names != nullptr; ++i) {
    text += names[i];
    text += '\n';
  }
  ::free(names);
  if (text.size() > 65536) text.resize(65536);
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace xm
