// Resource usage and limits of the agent and its children.
#pragma once

#include <cstdint>

#include "common/core/result.h"

namespace xm {

// Resource usage of a process; times in nanoseconds.
struct Rusage {
  double Utimes = 0, Stimes = 0;
  std::int64_t Maxrss = 0, Minflt = 0, Majflt = 0, Inblock = 0, Oublock = 0, Nvcsw = 0, Nivcsw = 0;
};
// One resource limit: soft and hard.
struct Rlimit {
  std::uint64_t Cur = 0, Max = 0;
};

// who 0: this process; -1: its ended and waited-for children. The record is
// unchanged on failure.
core::Result<void> Getrusage(int who, Rusage& r);
core::Result<void> Getrlimit(int resource, Rlimit& r);

}  // namespace xm
