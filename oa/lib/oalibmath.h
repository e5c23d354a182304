// The numeric procs of the flat global namespace: elementary functions,
// integer functions (fact, fib), random numbers from one generator shared
// by the process, and descriptive statistics over the arguments.
#pragma once

#include <cstdint>

#include "oa/api/oalibaux.h"

namespace oa {

// The rows of the math family.
LibProcs mathLibProcs();

// n! and the Fibonacci number F(n) in 64-bit two's complement: products
// and sums wrap around modulo 2^64; n <= 0 gives 1 for fact, n < 2 gives
// n for fib.
std::int64_t factorial(std::int64_t n);
std::int64_t fibonacci(std::int64_t n);

}  // namespace oa
