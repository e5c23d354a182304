// The stack trace that a fault caught at a loop, run or page boundary
// leaves on standard error.
#pragma once

namespace xm {

// The current thread's stack, at most 65,536 bytes, on standard error.
void writeStackTrace();

}  // namespace xm
