// kiv-stress: a synthetic load and error generator. It runs one load type
// (md5fib, trig, errtest or prtenv) for an amount of work set by -level,
// logs a little progress through the auxiliary logger, can produce pseudo
// errors at a rate in parts per million, and exits with 0 or the return code
// generated at the last pseudo error, so that a scheduler can treat it as a
// check. Single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace st {

inline constexpr std::string_view kProgramName = "kiv-stress";
inline constexpr std::string_view kProgramVersion = "1.3.17";

// Accepted levels and the level used for any other.
inline constexpr std::int64_t kMinLevel = 9;
inline constexpr std::int64_t kMaxLevel = 5000;
inline constexpr std::int64_t kDefaultLevel = 11;
// The seed of the "predictable" error mode.
inline constexpr std::uint64_t kFixedSeed = 715225739;

// The option values.
struct Options {
  std::string typ = "trig";       // -type
  std::int64_t lev = 11;          // -level
  std::string l;                  // -log
  std::string n = "STR";          // -name
  std::int64_t slp = 0;           // -sleep, microseconds per iteration
  std::int64_t errs = 0;          // -errorrate, pseudo errors per million draws
  std::string errmode = "random"; // -errormode
  bool sho = false;               // -showerrors
  std::int64_t minrc = 0;         // -minrc
  std::int64_t maxrc = 3;         // -maxrc
  bool h = false;                 // -h, -help
  bool v = false;                 // -v, -version
  bool q = false;                 // -quiet
  bool debug = false;             // -debug
};

// The pseudo-random source of the pseudo errors: uniform doubles in [0, 1)
// and uniform integers in [0, n), the same sequence for the same seed on
// every build.
class Rand {
 public:
  explicit Rand(std::uint64_t seed) : gen_(seed) {}
  double Float64();
  // n must be above 0.
  std::int64_t Intn(std::int64_t n);

 private:
  std::mt19937_64 gen_;
};

// The 29 pseudo-error texts.
extern const std::array<std::string_view, 29> emsgs;

// A generated return code in [minrc, maxrc). First a maxrc outside
// -127..128 becomes 3 and a minrc outside it 0, then a maxrc not above
// minrc becomes minrc + 1; the corrected values stay in `u`.
std::int64_t randRc(Options& u, Rand& r);

// The n-th Fibonacci number by the doubly recursive definition: the
// processor load of md5fib.
std::int64_t fib(std::int64_t n);

// n in base 36, digits 0-9 and a-z.
std::string base36(std::uint64_t n);

// The MD5 digest of the text.
std::array<std::uint8_t, 16> md5(std::string_view text);

// The program: options, help and version, the load type, the summary.
// Returns the exit code (the generated code may be negative; the system
// reports it modulo 256).
int Main(int argc, char** argv);

}  // namespace st
