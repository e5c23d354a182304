/*
 * Copies the kernel's resource usage and limits into plain records, writing to them only after the
 * system call has succeeded.
 */
#include "xm/os/xmrusage.h"

#include <sys/resource.h>

#include <cerrno>

#include "common/core/error.h"

namespace xm {

core::Result<void> Getrusage(int who, Rusage& r) {
  struct rusage ru {};
  if (::getrusage(who == -1 ? RUSAGE_CHILDREN : who, &ru) != 0) return core::OSError("getrusage", "", errno);
  // Seconds and microseconds become one count of nanoseconds: 2 s and 500000 us give 2.5e9.
  auto ns = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e9 + static_cast<double>(tv.tv_usec) * 1e3; };
  r.Utimes = ns(ru.ru_utime);
  r.Stimes = ns(ru.ru_stime);
  // Linux reports this in kilobytes, not bytes.
  r.Maxrss = ru.ru_maxrss;
  r.Minflt = ru.ru_minflt;
  r.Majflt = ru.ru_majflt;
  r.Inblock = ru.ru_inblock;
  r.Oublock = ru.ru_oublock;
  r.Nvcsw = ru.ru_nvcsw;
  r.Nivcsw = ru.ru_nivcsw;
  return core::Ok();
}

core::Result<void> Getrlimit(int resource, Rlimit& r) {
  struct rlimit rl {};
  if (::getrlimit(static_cast<__rlimit_resource_t>(resource), &rl) != 0) return core::OSError("getrlimit", "", errno);
  // No limit shows as RLIM_INFINITY, the largest value.
  r.Cur = rl.rlim_cur;
  r.Max = rl.rlim_max;
  return core::Ok();
}

}  // namespace xm
