// The pattern procs on a 1 MiB text against python3's re on the equivalent
// regular expression over bytes, measured in the same run: gsub of digit
// runs, gsub swapping two captures, a find whose only match is at the end,
// and a find that fails after backtracking at every byte. Each side times
// one call in CPU time (python the mean of several, in its own process);
// both sides' results are compared before anything is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/common/ratio.h"
#include "oa/api/oaapi.h"
#include "oa/api/oaload.h"
#include "oa/lib/oainit.h"
#include "testing/test_support.h"

namespace {

struct Case {
  const char* name;
  const char* script;  // over the global text; returns one result's text
  const char* python;  // over the bytes t; evaluates to the same text
};

const Case kCases[] = {
    {"gsub_digits", "dcl s, n = gsub(text, '%d+', '#') return len(s) .. ' ' .. n",
     "(lambda r: '%d %d' % (len(r[0]), r[1]))(re.subn(rb'[0-9]+', b'#', t))"},
    {"gsub_swap", "dcl s, n = gsub(text, '(%a+)=(%d+)', '%2=%1') return len(s) .. ' ' .. n",
     "(lambda r: '%d %d' % (len(r[0]), r[1]))(re.subn(rb'([A-Za-z]+)=([0-9]+)', rb'\\2=\\1', t))"},
    {"find_end", "dcl a, b, c = find(text, 'END(%d+)') return a .. ' ' .. b .. ' ' .. c",
     "(lambda m: '%d %d %s' % (m.start() + 1, m.end(), m.group(1).decode()))(re.search(rb'END([0-9]+)', t))"},
    {"find_fail", "return tostring(find(text, '%a+%d+;'))",
     "str(re.search(rb'[A-Za-z]+[0-9]+;', t)).replace('None', 'nil')"},
};

// About 1 MiB of words, key=value pairs and numbers over lines, ending in
// a marker that only the end holds.
std::string MakeText() {
  const char* words[] = {"alpha", "beta", "gamma", "delta", "key", "value", "status", "node"};
  std::string t;
  unsigned x = 12345;
  while (t.size() < (1u << 20) - 16) {
    x = x * 1103515245u + 12345u;
    const unsigned r = (x >> 16) & 0x7FFF;
    t += words[r % 8];
    if (r % 5 == 0) t += "=" + std::to_string(r);
    t += r % 11 == 0 ? "\n" : " ";
  }
  t += "END42";
  return t;
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Outcome {
  double seconds = 0;
  std::string result;
  std::string error;
};

class Engine {
 public:
  explicit Engine(const std::string& text) : L_(oa::NewState()) {
    oa::SetGlobal(*L_, "text", oa::NewString(*L_, text));
  }

  Outcome Run(const Case& c) {
    Outcome o;
    const oa::ApiResult<oa::LProc*> loaded = oa::Load(*L_, c.script, c.name);
    if (!loaded) {
      o.error = loaded.Err->Object.get().String();
      return o;
    }
    const std::int64_t base = L_->reg.top;
    oa::Push(*L_, oa::LValue(loaded.Value));
    const double start = CpuSeconds();
    auto err = oa::PCall(*L_, 0, 1, nullptr);
    o.seconds = CpuSeconds() - start;
    if (err) {
      o.error = err->Object.get().String();
    } else {
      o.result = oa::Get(*L_, -1).String();
    }
    L_->reg.SetTop(base);
    return o;
  }

 private:
  oa::LStateHandle L_;
};

// The python side reads the text from its standard input and prints the
// mean CPU seconds of five evaluations, then the result.
const char kPythonTimer[] =
    "import re, sys, time\n"
    "t = sys.stdin.buffer.read()\n"
    "expr = compile(sys.argv[1], 'case', 'eval')\n"
    "r = eval(expr)\n"
    "s = time.process_time()\n"
    "for _ in range(5): r = eval(expr)\n"
    "print((time.process_time() - s) / 5)\n"
    "print(r)\n";

Outcome RunPython(const Case& c, const std::string& text) {
  ztest::ChildOptions opts;
  opts.stdin_text = text;
  opts.timeout = std::chrono::minutes(5);
  ztest::ChildResult r = ztest::RunChild({"python3", "-c", kPythonTimer, c.python}, opts);
  Outcome o;
  if (r.exit_code != 0) {
    o.error = "python3: " + r.start_error + r.err;
    return o;
  }
  const std::size_t nl = r.out.find('\n');
  o.seconds = std::atof(r.out.substr(0, nl).c_str());
  o.result = r.out.substr(nl + 1);
  while (!o.result.empty() && o.result.back() == '\n') o.result.pop_back();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static const std::string text = MakeText();
  static Engine engine(text);
  for (const Case& c : kCases) {
    const Outcome e = engine.Run(c);
    const Outcome p = RunPython(c, text);
    if (!e.error.empty() || !p.error.empty() || e.result != p.result) {
      std::fprintf(stderr, "%s: engine %s%s, python %s%s\n", c.name, e.result.c_str(), e.error.c_str(),
                   p.result.c_str(), p.error.c_str());
      return 1;
    }
  }
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_Engine_") + c.name).c_str(),
                                 [&c](benchmark::State& state) {
                                   for (auto _ : state) {
                                     const Outcome o = engine.Run(c);
                                     if (!o.error.empty()) {
                                       state.SkipWithError(o.error.c_str());
                                       return;
                                     }
                                     state.SetIterationTime(o.seconds);
                                   }
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark((std::string("BM_Python_") + c.name).c_str(),
                                 [&c](benchmark::State& state) {
                                   for (auto _ : state) {
                                     const Outcome o = RunPython(c, text);
                                     if (!o.error.empty()) {
                                       state.SkipWithError(o.error.c_str());
                                       return;
                                     }
                                     state.SetIterationTime(o.seconds);
                                   }
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Case& c : kCases) {
    const std::string label = std::string(c.name) + " engine/python";
    reporter.PrintRatio(label.c_str(), std::string("BM_Engine_") + c.name, std::string("BM_Python_") + c.name);
  }
  benchmark::Shutdown();
  return 0;
}
