/*
 * Feeds the signals the scheduler handles into a one-slot queue, and turns signal numbers into
 * lower-case names.
 */
#include "xm/exec/xmsig_linux.h"

#include <signal.h>
#include <string.h>

#include <memory>
#include <mutex>

#include "common/core/signal.h"

namespace xm {

core::Chan<int> sigSetUp() {
  static std::once_flag once;
  static core::Chan<int> queue(1);
  static std::unique_ptr<core::SignalNotify> notify;
  // Concurrent first callers wait until this block is done; later calls skip it and return the
  // same queue.
  std::call_once(once, [] {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int s : {SIGWINCH, SIGHUP, SIGTTIN}) ::sigaction(s, &ign, nullptr);
    notify = std::make_unique<core::SignalNotify>(queue, std::initializer_list<int>{SIGINT, SIGTERM, SIGUSR1});
  });
  return queue;
}

std::string signalName(int sig) {
  // Null when the C library has no description for the number, so 200 becomes "signal 200".
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string name(d);
  // The C library's descriptions begin with a capital ("Interrupt").
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

}  // namespace xm
