/*
 * A timer on the process's CPU time raises SIGPROF, and the handler stores the interrupted code
 * address in a fixed array. Names are looked up only when the profile is destroyed: the addresses
 * are then turned into locations, counted, sorted and written to the file opened at the start. The
 * array, the counter and the saved signal action are global, so two profiles at once would mix
 * their samples.
 */
#include "oa/cli/oaprofile.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/core/error.h"
#include "common/core/text.h"

namespace oa::cli {

namespace {

// setTimer puts this into a microseconds field, which must stay below 1000000, so the interval
// must stay below 1000 ms.
constexpr int kIntervalMs = 10;
// About 45 minutes of CPU time; later samples are counted but not placed.
constexpr std::size_t kMaxSamples = 1u << 18;

// The signal handler may touch only these.
std::array<std::atomic<std::uintptr_t>, kMaxSamples> samples;
// Counts every tick, also those past the end of the array, so it can exceed kMaxSamples and must
// be capped before it is used as a bound.
std::atomic<std::size_t> sampleCount{0};
struct sigaction previous;

// Runs inside a signal, where allocating or locking could deadlock, so it does no more than atomic
// operations. fetch_add gives each tick a slot of its own, even when ticks arrive on different
// threads.
void onProfileTick(int, siginfo_t*, void* context) {
  const std::size_t n = sampleCount.fetch_add(1, std::memory_order_relaxed);
  if (n >= kMaxSamples) return;
  std::uintptr_t pc = 0;
#if defined(__x86_64__)
  pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
  (void)context;
#endif
  samples[n].store(pc, std::memory_order_relaxed);
}

// Zero milliseconds clears both fields, which disarms the timer. Otherwise it_value sets the first
// tick and it_interval the ones after it.
void setTimer(int ms) {
  itimerval t{};
  t.it_interval.tv_usec = ms * 1000;
  t.it_value.tv_usec = ms * 1000;
  ::setitimer(ITIMER_PROF, &t, nullptr);
}

// "module+0xoffset symbol" for a code address.
std::string locationOf(std::uintptr_t pc) {
  Dl_info info{};
  // An address that belongs to no loaded module is shown as a bare number.
  if (pc == 0 || ::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) {
    return core::Sprintf("0x%x", pc);
  }
  std::string module = info.dli_fname;
  if (const auto slash = module.rfind('/'); slash != std::string::npos) module.erase(0, slash + 1);
  // Subtracting the load address gives an offset that stays the same wherever the module is
  // loaded.
  std::string text = core::Sprintf("%s+0x%x", module,
                                   pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  if (info.dli_sname != nullptr) {
    int status = 0;
    // The result is allocated with malloc, hence the free below. A name that is not a mangled C++
    // one gives a nonzero status and is printed as it stands.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    text += ' ';
    text += status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
  }
  return text;
}

// write may take only part of the text, so the loop goes on from where it stopped. An interrupted
// call is repeated; another failure ends the loop with the rest unwritten.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The file is opened first, so a bad path returns an error with no handler or timer set. The
// handler must be in place before the timer starts, because the default action of SIGPROF ends the
// process.
core::Result<std::unique_ptr<CpuProfile>> CpuProfile::Start(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::OSError("open", path, errno);
  sampleCount.store(0);
  struct sigaction sa{};
  sa.sa_sigaction = onProfileTick;
  // SA_SIGINFO passes the context the handler reads the address from; SA_RESTART lets many
  // interrupted system calls resume instead of failing with EINTR.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPROF, &sa, &previous);
  setTimer(kIntervalMs);
  return std::unique_ptr<CpuProfile>(new CpuProfile(fd));
}

CpuProfile::~CpuProfile() {
  setTimer(0);
  // A tick already on its way still finds the handler; it is replaced only
  // after the timer has stopped.
  ::sigaction(SIGPROF, &previous, nullptr);
  const std::size_t total = sampleCount.load();
  const std::size_t kept = std::min(total, kMaxSamples);
  std::map<std::string, std::size_t> counts;
  // Two addresses within one function have different offsets, so they are counted as separate
  // locations.
  for (std::size_t i = 0; i < kept; ++i) ++counts[locationOf(samples[i].load(std::memory_order_relaxed))];
  std::vector<std::pair<std::string, std::size_t>> rows(counts.begin(), counts.end());
  // The map delivers the locations in text order, and the stable sort keeps that order among equal
  // counts.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text = core::Sprintf("# kiv-oa CPU profile: %d samples, %d ms each\n# samples percent location\n",
                                   total, kIntervalMs);
  for (const auto& [where, n] : rows) {
    // The share is of the samples kept, not of all ticks. With none kept there are no rows, so
    // nothing is divided by zero.
    text += core::Sprintf("%9d %5.1f%% %s\n", n, 100.0 * static_cast<double>(n) / static_cast<double>(kept),
                          where);
  }
  writeAll(fd_.get(), text);
  fd_.reset();
}

}  // namespace oa::cli
