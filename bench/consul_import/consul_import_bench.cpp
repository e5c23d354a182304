// Consul traffic of the agent's task store, measured on the real program
// against the in-process Consul test server:
//  - `zol-ops-agent import` of 1,000 tasks (17,000 keys, written in
//    transactions of 64) with the connection kept per thread, and with a
//    new connection per request (KIV_CONSUL_CONNECTION_REUSE=false), in the
//    same run; the ratio of the two wall times is printed;
//  - the same import of 10,000 tasks, and its ratio to the 1,000;
//  - `zol-ops-agent export` of 10,000 tasks, with the child's peak resident
//    memory (its VmHWM, polled) as the counter peak_MiB.
// The programs come from ZOL_BIN_DIR (default: this build's bin directory).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "bench/common/ratio.h"
#include "common/core/process.h"
#include "testing/consul_test_server.h"
#include "testing/tasklist_testenv.h"
#include "testing/test_support.h"

namespace {

struct Fixture {
  ztest::TempDir dir;
  ztest::ConsulTestServer consul;
  std::string agent;
};

Fixture* fixture = nullptr;

struct Run {
  double seconds = -1;  // negative: it failed
  double peakMiB = 0;
};

// Runs the agent with the arguments in the scratch directory, its output
// discarded.
Run Agent(std::vector<std::string> args, bool reuse) {
  args.insert(args.begin(), fixture->agent);
  core::ProcessOptions o;
  o.program = fixture->agent;
  o.args = args;
  o.dir = fixture->dir.path();
  o.stdinSpec = core::Stdio::Null();
  o.stdoutSpec = core::Stdio::Null();
  o.stderrSpec = core::Stdio::Null();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (std::string e : {"CONSUL_HTTP_ADDR=" + fixture->consul.address(), std::string("KIV_DISABLE_DEPENDENCY_CHECK=1"),
                        std::string("KIV_AMQP_URI=amqp://127.0.0.1:1/"), std::string("KIV_HOSTNAME=benchhost"),
                        "HOME=" + fixture->dir.path(),
                        std::string("KIV_CONSUL_CONNECTION_REUSE=") + (reuse ? "true" : "false")}) {
    env.push_back(std::move(e));
  }
  o.env = std::move(env);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  auto child = core::Child::Start(o);
  if (!child) return r;
  // The child's own high-water mark, read while it runs: the maximum RSS
  // that wait reports also counts this (large) process's pages the child
  // had until its exec.
  const std::string status = "/proc/" + std::to_string(child->pid()) + "/status";
  std::optional<core::ExitStatus> done;
  while (!done) {
    if (std::ifstream in(status); in) {
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) r.peakMiB = std::max(r.peakMiB, std::stod(line.substr(6)) / 1024.0);
      }
    }
    auto polled = child->Poll();
    if (!polled) return Run{};
    done = *polled;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!done->success()) return Run{};
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

void Import(benchmark::State& state, bool reuse, int tasks = 1000) {
  const std::string file = "tasks" + std::to_string(tasks) + ".json";
  for (auto _ : state) {
    Run r = Agent({"import", "-tasks", file, "-name", "imported" + std::to_string(tasks)}, reuse);
    if (r.seconds < 0) {
      state.SkipWithError("the import failed");
      break;
    }
    state.SetIterationTime(r.seconds);
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}

void BM_ImportKeptConnection(benchmark::State& state) { Import(state, true); }
void BM_ImportConnectionPerRequest(benchmark::State& state) { Import(state, false); }
void BM_Import10000(benchmark::State& state) { Import(state, true, 10000); }

void BM_Export10000(benchmark::State& state) {
  // The list to export, written once.
  if (Agent({"import", "-tasks", "tasks10000.json", "-name", "big"}, true).seconds < 0) {
    state.SkipWithError("the import of 10,000 tasks failed");
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    Run r = Agent({"export", "-force", "-name", "big", "-tasks", "out.json"}, true);
    if (r.seconds < 0) {
      state.SkipWithError("the export failed");
      break;
    }
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peakMiB);
  }
  state.counters["peak_MiB"] = peak;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture f;
  fixture = &f;
  f.agent = ztest::BinDir() + "/zol-ops-agent";
  if (!f.dir.WriteFile("tasks1000.json", ztest::LargeTaskListJSON(1000)).size() ||
      !f.dir.WriteFile("tasks10000.json", ztest::LargeTaskListJSON(10000)).size()) {
    std::fprintf(stderr, "cannot write the task lists\n");
    return 1;
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_ImportKeptConnection", BM_ImportKeptConnection),
                  benchmark::RegisterBenchmark("BM_ImportConnectionPerRequest", BM_ImportConnectionPerRequest),
                  benchmark::RegisterBenchmark("BM_Import10000", BM_Import10000)}) {
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  benchmark::RegisterBenchmark("BM_Export10000", BM_Export10000)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("import kept/per-request", "BM_ImportKeptConnection", "BM_ImportConnectionPerRequest");
  // Linear in the list's size: at most 10 for ten times the tasks.
  reporter.PrintRatio("import 10000/1000 tasks", "BM_Import10000", "BM_ImportKeptConnection");
  benchmark::Shutdown();
  fixture = nullptr;
  return 0;
}
