// Payloads per second through zol-event-pub, read from a file of metric
// payloads (the payload of the AMQP publisher benchmark's sample event, one
// per line):
//   - to the local broker, against the AMQP publisher benchmark loop
//     publishing the finished event, in the same run;
//   - to standard output (-verbose), against cat of the same file.
// Each iteration runs the command once over the whole file, with standard
// output and error on /dev/null; rates are wall-clock rates. The broker
// comes from ZOL_TEST_AMQP_URI (or KIV_AMQP_URI); without one only the
// standard-output pair runs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "builddirs.h"
#include "bench/amqp_publish/publisher_loop.h"
#include "bench/common/ratio.h"
#include "common/core/process.h"
#include "common/core/uniquefd.h"
#include "common/event/rabbitmq/rabbitmq.h"


namespace {

constexpr int kPayloads = 100000;

std::string gExchange;
std::string gFile;
bool gBroker = false;

std::string program() {
  return std::string(ztest::ProgramsDir()) + "/zol-event-pub";
}

// Runs argv with the payload file on standard input and standard output
// and error on /dev/null; the seconds it took, or a negative value when it
// did not exit 0.
double timedRun(const std::vector<std::string>& argv) {
  core::UniqueFd in(::open(gFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return -1;
  core::ProcessOptions o;
  o.program = argv[0];
  o.searchPath = true;
  o.args = argv;
  o.newProcessGroup = false;
  o.stdinSpec = core::Stdio::Descriptor(in.get());
  o.stdoutSpec = core::Stdio::Null();
  o.stderrSpec = core::Stdio::Null();
  const auto start = std::chrono::steady_clock::now();
  auto child = core::Child::Start(o);
  in.reset();
  if (!child) return -1;
  auto status = child->Wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status && status->success() ? secs : -1;
}

void runEach(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    double secs = timedRun(argv);
    if (secs < 0) {
      state.SkipWithError(("failed: " + argv[0]).c_str());
      break;
    }
    state.SetIterationTime(secs);
  }
  state.SetItemsProcessed(state.iterations() * kPayloads);
}

void BM_AMQPPublisherLoop(benchmark::State& state) {
  if (!gBroker) return state.SkipWithError("no broker");
  bench::AMQPPublisherLoop(state, gExchange);
}
void BM_EventPubToBroker(benchmark::State& state) {
  if (!gBroker) return state.SkipWithError("no broker");
  runEach(state, {program(), "-exchange", gExchange, "-type", "metric"});
}
void BM_EventPubToStdout(benchmark::State& state) { runEach(state, {program(), "-type", "metric", "-verbose"}); }
void BM_Cat(benchmark::State& state) { runEach(state, {"cat"}); }

BENCHMARK(BM_AMQPPublisherLoop)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EventPubToBroker)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventPubToStdout)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* uri = std::getenv("ZOL_TEST_AMQP_URI");
  if (uri != nullptr && *uri != '\0') setenv("KIV_AMQP_URI", uri, 1);
  const char* have = std::getenv("KIV_AMQP_URI");
  gBroker = have != nullptr && *have != '\0';
  if (!gBroker) std::fprintf(stderr, "no broker: set ZOL_TEST_AMQP_URI or KIV_AMQP_URI for the broker pair\n");
  event::SetNodeNameSource([] { return std::pair<std::string, core::Error>("node1", core::Error()); });
  gExchange = "zol.test.bench.evpub." + std::to_string(::getpid());

  char dir[] = "/tmp/event_pub_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  gFile = std::string(dir) + "/payloads.json";
  {
    auto payload = bench::SampleEvent().Payload->MarshalJSON();
    std::ofstream out(gFile);
    for (int i = 0; i < kPayloads; ++i) out << *payload << '\n';
  }

  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (double r = reporter.Ratio("BM_EventPubToBroker", "BM_AMQPPublisherLoop"); r > 0) {
    std::printf("zol-event-pub to the broker: %.0f payloads/s, %.3f of the AMQP publisher loop (%.0f events/s)\n",
                reporter.Rate("BM_EventPubToBroker"), r, reporter.Rate("BM_AMQPPublisherLoop"));
  }
  if (double r = reporter.Ratio("BM_EventPubToStdout", "BM_Cat"); r > 0) {
    std::printf("zol-event-pub to standard output: %.0f payloads/s, %.4f of cat (%.0f payloads/s)\n",
                reporter.Rate("BM_EventPubToStdout"), r, reporter.Rate("BM_Cat"));
  }

  std::remove(gFile.c_str());
  ::rmdir(dir);
  // The exchange was made for this run only.
  if (gBroker) {
    if (auto conn = event::rabbitmq::Dial(have)) {
      if (auto ch = (*conn)->OpenChannel()) (void)ch->DeleteExchange(gExchange);
    }
  }
  benchmark::Shutdown();
  return 0;
}
