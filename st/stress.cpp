#include "st/stress.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <thread>

#include "buildinfo.h"
#include "common/core/options.h"
#include "common/core/text.h"
#include "common/rest/mask.h"
#include "common/service/version.h"
#include "common/translate/value.h"
#include "xl/xllogr.h"

extern char** environ;

namespace st {

extern const char* const kLongHelp;

const std::array<std::string_view, 29> emsgs = {
    "Flux capacitor out of phase",
    "Keyboard not found, press F1 to continue",
    "Coffee level critical",
    "Disk spun too fast and left the building",
    "Semicolon quota exceeded",
    "Packet lost in the mail",
    "Stack overflowed onto the floor",
    "Bit bucket full, please empty it",
    "Processor took an unscheduled lunch break",
    "Too many bits set to one, expected more zeros",
    "Error while displaying the previous error",
    "Cache missed its train",
    "Memory forgot what it was doing",
    "Mouse ate the cable",
    "Operation succeeded, which was not expected",
    "Clock ran backwards for a while",
    "Cosmic ray flipped the wrong bit",
    "Gremlins detected in the power supply",
    "Hamster stopped running in the wheel",
    "Null pointer pointed somewhere after all",
    "Sector 7G reports a donut shortage",
    "File too shy to be opened",
    "Recursion limit reached, see recursion limit reached",
    "Electrons flowing the wrong way",
    "Printer on fire",
    "Loop got dizzy and stopped",
    "Unicorn not found in the stable",
    "Network cable tied in a knot",
    "Quantum state observed too early",
};

double Rand::Float64() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }

std::int64_t Rand::Intn(std::int64_t n) {
  // Rejection keeps every value equally likely.
  const std::uint64_t un = static_cast<std::uint64_t>(n);
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % un;
  std::uint64_t v;
  do {
    v = gen_();
  } while (v >= limit);
  return static_cast<std::int64_t>(v % un);
}

std::int64_t randRc(Options& u, Rand& r) {
  if (u.maxrc < -127 || u.maxrc > 128) u.maxrc = 3;
  if (u.minrc < -127 || u.minrc > 128) u.minrc = 0;
  if (u.maxrc <= u.minrc) u.maxrc = u.minrc + 1;
  return r.Intn(u.maxrc - u.minrc) + u.minrc;
}

std::int64_t fib(std::int64_t n) {
  if (n < 2) return n;
  return fib(n - 2) + fib(n - 1);
}

std::string base36(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n > 0);
  return out;
}

std::array<std::uint8_t, 16> md5(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

namespace {

// The digest as a message parameter: its text form lists the bytes in
// decimal, while the catalog's printf sees the 16 bytes themselves.
struct Digest {
  std::array<std::uint8_t, 16> bytes;
  std::string TextForm(bool) const {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) out += (i > 0 ? " " : "") + std::to_string(bytes[i]);
    return out + "]";
  }
  operator translate::Value() const {  // the catalogs' view
    return translate::Value(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

std::string verdate() { return core::BuildDate(); }

void defineOptions(core::FlagSet& f, Options& u) {
  f.StringVar(&u.typ, "type", u.typ, "Type of stress workload: md5fib, trig, errtest, prtenv");
  f.IntVar(&u.lev, "level", u.lev, "Number representing how much work for the benchmark to do.");
  f.IntVar(&u.slp, "sleep", u.slp, "Number of microseconds per iteration to sleep.");
  f.StringVar(&u.l, "log", u.l,
              "Name of the log file used for messages from kiv-stress, default if not specified is stderr.");
  f.IntVar(&u.errs, "errorrate", u.errs, "Number of errors per million test operations.");
  f.StringVar(&u.errmode, "errormode", u.errmode,
              "Predictability of generated errors, either: 'random', or 'predictable'");
  f.BoolVar(&u.sho, "showerrors", u.sho, "Show generated errors as warnings");
  f.StringVar(&u.n, "name", u.n, "Name used as a tag in the log file records, default if not specified is STR.");
  f.IntVar(&u.minrc, "minrc", u.minrc,
           "Smallest integer value error/warning generated return code possible. Range -127..128. Must be less "
           "than -maxrc");
  f.IntVar(&u.maxrc, "maxrc", u.maxrc,
           "Largest integer value error/warning generated return code possible. Range -127..128. Must be "
           "greater than -minrc");
  f.BoolVar(&u.h, "h", false, "Displays this help and exits.");
  f.BoolVar(&u.h, "help", false, "Displays this help and exits.");
  f.BoolVar(&u.v, "v", false, "Displays program version information and exits.");
  f.BoolVar(&u.v, "version", false, "Displays program version information and exits.");
  f.BoolVar(&u.q, "quiet", false, "No output sent to stdout, only the return code is set.");
  f.BoolVar(&u.debug, "debug", false, "Display debugging information in output.");
}

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One run of a load type.
class Stress {
 public:
  Stress(Options& u, std::int64_t lev) : u_(u), lev_(lev) {
    if (u_.errs > 0) {
      randSrc_.emplace(u_.errmode == "random" ? static_cast<std::uint64_t>(unixNanos()) : kFixedSeed);
    }
  }

  int rc() const { return rc_; }
  std::int64_t errorCount() const { return errorCount_; }

  // False for an unknown type name.
  bool run(std::string_view type) {
    if (type == "trig") trig();
    else if (type == "md5fib") md5fib();
    else if (type == "errtest") errtest();
    else if (type == "prtenv") prtenv();
    else return false;
    return true;
  }

 private:
  void pause() const {
    if (u_.slp > 0) std::this_thread::sleep_for(std::chrono::microseconds(u_.slp));
  }

  // One pseudo-error draw, and its handling when one occurs.
  void randError() {
    if (u_.errs <= 0) return;
    if (randSrc_->Float64() > static_cast<double>(u_.errs) / 1000000.0) return;
    std::string_view text = emsgs[static_cast<std::size_t>(randSrc_->Intn(emsgs.size()))];
    ++errorCount_;
    if (u_.sho) xl::Lgw("randErrorMsg", "err", text);
    else xl::Lgi("randErrorMsg", "err", text);
    rc_ = static_cast<int>(randRc(u_, *randSrc_));
  }

  void md5fib() {
    xl::Lgi("fibonacciTestStarted", "pgm", kProgramName);
    xl::Lgi("fibonacciHeader");
    rc_ = 0;
    for (std::int64_t i = 1; i < lev_; ++i) {
      const std::int64_t c = i % 41 + 1;
      const std::int64_t f = fib(c);
      if (f % c != 0) continue;
      pause();
      const std::int64_t ns = unixNanos();
      const std::string text = core::Sprintf("%0.4d fib[%d]: %d", i, c, f);
      xl::Lgi("fibonacciBody", "hsum", Digest{md5(text)}, "ss", base36(static_cast<std::uint64_t>(ns)), "sin",
              base36(static_cast<std::uint64_t>(ns / 15000000000LL)), "i", i, "t", c, "f", f);
      randError();
    }
    xl::Lgi("fibonacciTestEnded", "pgm", kProgramName);
  }

  void trig() {
    xl::Lgi("trigTestStarted", "pgm", kProgramName);
    xl::Lgi("trigHeader");
    rc_ = 0;
    double x = 0;
    const std::int64_t steps = lev_ * lev_ * lev_ * lev_;
    const std::int64_t every = 7 * lev_ * lev_ * lev_;
    for (std::int64_t i = 1; i < lev_; ++i) {
      double s = 0;
      for (std::int64_t j = 1; j < steps; ++j) {
        x += 0.000173;
        s = (s + std::sin(x)) - std::cos(x);
        if (j % every != 0) continue;
        pause();
        xl::Lgi("trigBody", "i", i, "j", j, "x", x, "s", s);
        randError();
      }
    }
    xl::Lgi("trigTestEnded", "pgm", kProgramName);
  }

  void errtest() {
    xl::Lgi("errTestStared", "pgm", kProgramName);
    xl::Lgi("randomErrors");
    lev_ *= 1000;
    rc_ = 0;
    for (std::int64_t i = 1; i < lev_; ++i) {
      pause();
      randError();
    }
    xl::Lgi("errTestEnded", "pgm", kProgramName);
  }

  void prtenv() {
    xl::Lgi("printEnvironment");
    rc_ = 0;
    for (std::size_t idx = 0; environ != nullptr && environ[idx] != nullptr; ++idx) {
      std::string_view entry = environ[idx];
      std::size_t eq = entry.find('=');
      std::string val = eq == std::string_view::npos
                            ? rest::MaskURIPasswords(entry)
                            : std::string(entry.substr(0, eq + 1)) +
                                  rest::MaskEnvValue(entry.substr(0, eq), entry.substr(eq + 1));
      xl::Lgi("envIdxVal", "idx", idx, "val", val);
    }
    xl::Lgi("printEnvironmentEnded");
  }

  Options& u_;
  std::int64_t lev_;
  int rc_ = 0;
  std::int64_t errorCount_ = 0;
  std::optional<Rand> randSrc_;
};

}  // namespace

int Main(int argc, char** argv) {
  Options u;
  core::FlagSet flags{std::string(kProgramName)};
  defineOptions(flags, u);
  if (!flags.Parse(argc, argv)) return 2;
  if (u.h) {
    std::cout << core::HelpPage(kProgramName, kProgramVersion, verdate(), kLongHelp, flags) << std::flush;
    return 0;
  }
  if (u.v) {
    std::cout << service::Version(kProgramName, kProgramVersion) << "\n" << std::flush;
    return 0;
  }

  xl::InitLogWtr(u.n, u.debug, 1, u.l, u.q);
  xl::Lgi("logStarted", "pgm", kProgramName, "ver", kProgramVersion, "verdate", verdate());
  u.errmode = core::ToLower(u.errmode);
  xl::Lgd("parogramParms", "type", u.typ, "level", u.lev, "errmode", u.errmode, "minrc", u.minrc, "maxrc", u.maxrc);
  const bool inRange = u.lev >= kMinLevel && u.lev <= kMaxLevel;
  const std::int64_t lev = inRange ? u.lev : kDefaultLevel;
  Stress stress(u, lev);
  if (flags.NArg() > 0) {
    xl::Lgf("invalidOptionNear", "arg", flags.Arg(0));
    return 3;
  }
  if (inRange) {
    xl::Lgi("levelSetTo", "lev", lev);
  } else {
    xl::Lgw("levelOutOfRange", "ulev", u.lev, "min", kMinLevel, "max", kMaxLevel, "lev", lev);
  }

  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  if (stress.run(core::ToLower(u.typ))) {
    rc = stress.rc();
  } else {
    rc = 2;
    xl::Lge("invalidTypeOption");
  }
  if (stress.errorCount() != 0) {
    xl::Lgw("stressGeneratedPseudoErrors", "errorCount", stress.errorCount());
  } else if (u.errs > 0) {
    xl::Lgi("noStressPseudoErrorsGenerated", "pgm", kProgramName);
  }
  xl::Lgi("stressProgramEnded", "pgm", kProgramName, "elapsed",
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
  return rc;
}

}  // namespace st
