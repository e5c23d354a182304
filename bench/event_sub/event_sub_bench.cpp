// zol-event-sub against a bare consumer of the broker library, on the same
// queue contents: a queue filled with kEvents copies of the sample metric
// event before each run, then emptied by
//   - a bare consumer loop (this program with "-bare QUEUE": consume with
//     automatic acknowledgement, each body and a line feed written to its
//     standard output);
//   - zol-event-sub -format json (parsed, checked and printed), and with
//     -raw -format raw.
// Each is a process of its own whose standard output is read until every
// event is there, its processor time taken from the process's clock: the
// three are measured alike. The rounds are interleaved, each begun by
// another of the three. Both the rate and the processor time count the
// events after the first line read, from then to the last, so that no
// start-up is in the figures.
// Prints each ratio (subscriber/bare) as min/median/max.
// "-sub PROGRAM" measures another build of the subscriber; "-fill EXCHANGE
// QUEUE" only fills a queue, for a profile taken by hand.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "builddirs.h"
#include "common/core/process.h"
#include "common/core/uniquefd.h"
#include "common/event/metric/metric.h"
#include "common/event/rabbitmq/rabbitmq.h"

namespace {

namespace mq = event::rabbitmq;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 20000;
// A multiple of three, so that each of the three begins as many rounds.
constexpr int kRounds = 6;

struct Sample {
  double perSecond = 0;   // events per second, first to last
  double cpuPerEvent = 0; // processor seconds per event
};

std::string sampleBody() {
  auto p = event::metric::NewPayload("disk usage", "1.2.3");
  auto& m = p->AddMeasurement("fs", "/var");
  m.AddMetric("used", "percent", "gauge", 1, 0.875);
  m.AddMetric("free", "B", "gauge", 1, 123456789.0);
  auto e = event::New(p);
  return *e->MarshalJSON(false);
}

// A queue as the subscriber declares its own, bound to the exchange and
// filled with the events.
bool fill(mq::Channel& ch, const std::string& exchange, const std::string& queue, const std::string& body) {
  if (!ch.DeclareExchange(exchange)) return false;
  // The queue deletes itself once its last consumer is gone, which the
  // broker may do only after the consumer before has stopped: it is filled
  // once it has none, else the events would go with it (and the next
  // consumer would wait for them on a new, empty queue).
  for (auto until = Clock::now() + std::chrono::seconds(10);;) {
    auto q = ch.DeclareQueue(queue);
    if (!q) return false;
    if (q->consumers == 0) break;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ch.Bind(queue, exchange, "#")) return false;
  mq::Properties props;
  props.contentType = "application/vnd.zol.event+json";
  for (int i = 0; i < kEvents; ++i) {
    if (!ch.Publish(exchange, "metric.disk-usage", body, props)) return false;
  }
  // Every message is in the queue before the consumer starts.
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    mq::QueueOptions passive;
    passive.passive = true;
    auto q = ch.DeclareQueue(queue, passive);
    if (q && q->messages >= static_cast<std::uint32_t>(kEvents)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The bare consumer: each body and a line feed written to standard output,
// one write each, until it is stopped.
int bareLoop(const std::string& uri, const std::string& queue) {
  auto conn = mq::Dial(uri);
  if (!conn) return 1;
  auto ch = (*conn)->OpenChannel();
  if (!ch || !ch->Consume(queue, "bench-bare", true)) return 1;
  for (;;) {
    auto d = ch->Receive(std::chrono::milliseconds(1000));
    if (!d) return 1;
    if (!*d) continue;
    std::string line = std::move((*d)->body);
    line += '\n';
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
  }
}

// Processor time of a whole process (all its threads) in seconds, to the
// nanosecond as the bare loop's thread clock; -1 when it cannot be read.
double processCPU(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs a consumer and reads its standard output until every event is
// there.
Sample consume(const std::vector<std::string>& argv) {
  Sample s;
  int fds[2];
  if (::pipe(fds) != 0) return s;
  core::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  core::ProcessOptions o;
  o.program = argv[0];
  o.args = argv;
  o.newProcessGroup = false;
  o.stdinSpec = core::Stdio::Null();
  o.stdoutSpec = core::Stdio::Descriptor(writeEnd.get());
  o.stderrSpec = core::Stdio::Null();
  auto child = core::Child::Start(o);
  writeEnd.reset();
  if (!child) return s;
  Clock::time_point first{};
  double cpu0 = -1;
  int lines = 0;
  int before = 0;  // the lines of the first read, when the clock starts
  char buf[65536];
  while (lines < kEvents) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) break;
    if (lines == 0) {
      first = Clock::now();
      cpu0 = processCPU(child->pid());
    }
    lines += static_cast<int>(std::count(buf, buf + n, '\n'));
    if (before == 0) before = lines;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - first).count();
  const double cpu = processCPU(child->pid()) - cpu0;
  ::kill(child->pid(), SIGINT);
  char rest[4096];
  while (::read(readEnd.get(), rest, sizeof rest) > 0) {
  }
  readEnd.reset();
  (void)child->Wait();
  // As for the bare loop, only the events after the clock started count.
  if (lines >= kEvents && lines > before && cpu0 >= 0 && cpu >= 0) {
    s = {(kEvents - before) / secs, cpu / (kEvents - before)};
  }
  return s;
}

Sample subscriber(const std::string& program, const std::string& exchange, const std::string& queue, bool raw) {
  std::vector<std::string> argv{program, "-exchange", exchange, "-queue", queue, "-format"};
  argv.push_back(raw ? "raw" : "json");
  if (raw) argv.push_back("-raw");
  return consume(argv);
}

// The bare loop in a process of its own (this program), measured as the
// subscriber is.
Sample bare(const std::string& self, const std::string& queue) { return consume({self, "-bare", queue}); }

void print(const char* what, std::vector<double> r) {
  if (r.empty()) return;
  std::sort(r.begin(), r.end());
  std::printf("%s: min %.2f median %.2f max %.2f\n", what, r.front(), r[r.size() / 2], r.back());
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("ZOL_TEST_AMQP_URI");
  if (env == nullptr || *env == '\0') env = std::getenv("KIV_AMQP_URI");
  if (env == nullptr || *env == '\0') {
    std::fprintf(stderr, "no broker: set ZOL_TEST_AMQP_URI or KIV_AMQP_URI\n");
    return 1;
  }
  const std::string uri = env;
  setenv("KIV_AMQP_URI", uri.c_str(), 1);
  // "-fill EXCHANGE QUEUE": only the queue is filled, for a profile of a
  // subscriber started by hand on it. "-sub PROGRAM": another build of the
  // subscriber, for figures of two builds against the same bare consumer.
  if (argc == 3 && std::string_view(argv[1]) == "-bare") return bareLoop(uri, argv[2]);
  const bool fillOnly = argc == 4 && std::string_view(argv[1]) == "-fill";
  const std::string program = argc == 3 && std::string_view(argv[1]) == "-sub"
                                  ? std::string(argv[2])
                                  : std::string(ztest::ProgramsDir()) + "/zol-event-sub";
  const std::string exchange = fillOnly ? argv[2] : "zol.test.bench.evsub." + std::to_string(::getpid());
  const std::string queue = fillOnly ? argv[3] : exchange + ".q";
  const std::string body = sampleBody();
  auto conn = mq::Dial(uri);
  if (!conn) return 1;
  auto ch = (*conn)->OpenChannel();
  if (!ch) return 1;
  if (fillOnly) return fill(*ch, exchange, queue, body) ? 0 : 1;

  std::error_code failed;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", failed).string();
  if (failed) return 1;
  std::vector<double> rateJson, cpuJson, rateRaw, cpuRaw;
  for (int round = 0; round < kRounds; ++round) {
    Sample b, j, r;
    // Each round starts with another of the three, so that none always
    // takes the queue just after the one before it.
    for (int k = 0; k < 3; ++k) {
      if (!fill(*ch, exchange, queue, body)) continue;
      const int which = (round + k) % 3;
      if (which == 0) {
        b = bare(self, queue);
      } else if (which == 1) {
        j = subscriber(program, exchange, queue, false);
      } else {
        r = subscriber(program, exchange, queue, true);
      }
    }
    (void)ch->DeleteQueue(queue);
    std::printf("round %d: bare %.0f events/s %.2f us/event; json %.0f events/s %.2f us/event; raw %.0f events/s "
                "%.2f us/event\n",
                round + 1, b.perSecond, b.cpuPerEvent * 1e6, j.perSecond, j.cpuPerEvent * 1e6, r.perSecond,
                r.cpuPerEvent * 1e6);
    if (b.perSecond <= 0) continue;
    if (j.perSecond > 0) {
      rateJson.push_back(j.perSecond / b.perSecond);
      cpuJson.push_back(j.cpuPerEvent / b.cpuPerEvent);
    }
    if (r.perSecond > 0) {
      rateRaw.push_back(r.perSecond / b.perSecond);
      cpuRaw.push_back(r.cpuPerEvent / b.cpuPerEvent);
    }
  }
  print("events/s json/bare", rateJson);
  print("processor time per event json/bare", cpuJson);
  print("events/s raw/bare", rateRaw);
  print("processor time per event raw/bare", cpuRaw);
  (void)ch->DeleteQueue(queue);
  (void)ch->DeleteExchange(exchange);
  return 0;
}
