// Events per second published to the local broker through the AMQP
// publisher, against a plain loop of the broker channel's publish (one
// library call each) sending the same message (the same body, properties,
// exchange and routing key) on a connection of its own. The broker comes
// from ZOL_TEST_AMQP_URI (or KIV_AMQP_URI). After the runs the ratio of the
// two is printed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/amqp_publish/publisher_loop.h"
#include "bench/common/ratio.h"
#include "common/event/publisher/publisher.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "common/service/identity.h"

namespace {

std::string gExchange;

using bench::SampleEvent;

void BM_AMQPPublisher(benchmark::State& state) { bench::AMQPPublisherLoop(state, gExchange); }

// The plain loop; with `marshal` it also writes the envelope as JSON for
// every message, as any sender of these events must, which shows how much
// of the difference is the envelope's JSON rather than the publisher.
void PlainLoop(benchmark::State& state, bool marshal) {
  auto uri = event::rabbitmq::DefaultURI();
  auto conn = uri ? event::rabbitmq::Dial(*uri) : core::Result<event::rabbitmq::ConnectionPtr>(uri.error());
  auto channel = conn ? (*conn)->OpenChannel() : core::Result<event::rabbitmq::Channel>(conn.error());
  if (!channel) {
    state.SkipWithError("cannot connect");
    return;
  }
  // The very message the publisher sends.
  event::ZOLEvent e = SampleEvent();
  event::publisher::StampPublished(e);
  const std::string body = *e.MarshalJSON(false);
  const std::string key = e.RoutingKey();
  event::rabbitmq::Properties props;
  props.contentType = "application/vnd.zol.event+json";
  props.contentEncoding = "utf8";
  props.appID = service::ServiceID();
  std::string each;
  for (auto _ : state) {
    props.timestamp = static_cast<std::uint64_t>(std::time(nullptr));
    if (marshal) {
      event::publisher::StampPublished(e);
      each = *e.MarshalJSON(false);
    }
    auto sent = channel->Publish(gExchange, key, marshal ? each : body, props);
    if (!sent) {
      state.SkipWithError(sent.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainBasicPublish(benchmark::State& state) { PlainLoop(state, false); }
void BM_PlainBasicPublishWithJSON(benchmark::State& state) { PlainLoop(state, true); }

BENCHMARK(BM_PlainBasicPublish)->MinTime(2.0);
BENCHMARK(BM_PlainBasicPublishWithJSON)->MinTime(2.0);
BENCHMARK(BM_AMQPPublisher)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const char* uri = std::getenv("ZOL_TEST_AMQP_URI");
  if (uri != nullptr && *uri != '\0') setenv("KIV_AMQP_URI", uri, 1);
  const char* have = std::getenv("KIV_AMQP_URI");
  if (have == nullptr || *have == '\0') {
    std::fprintf(stderr, "no broker: set ZOL_TEST_AMQP_URI or KIV_AMQP_URI (scripts/services/start)\n");
    return 0;
  }
  event::SetNodeNameSource([] { return std::pair<std::string, core::Error>("node1", core::Error()); });
  gExchange = "zol.test.bench." + std::to_string(::getpid());
  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (double r = reporter.Ratio("BM_AMQPPublisher", "BM_PlainBasicPublish"); r > 0) {
    std::printf("AMQP publisher: %.0f events/s, %.3f of the plain channel-publish loop (%.0f messages/s)\n",
                reporter.Rate("BM_AMQPPublisher"), r, reporter.Rate("BM_PlainBasicPublish"));
    if (double j = reporter.Ratio("BM_AMQPPublisher", "BM_PlainBasicPublishWithJSON"); j > 0) {
      std::printf("AMQP publisher: %.3f of the plain loop that also writes each envelope (%.0f messages/s)\n", j,
                  reporter.Rate("BM_PlainBasicPublishWithJSON"));
    }
  }
  // The exchange was made for this run only.
  if (auto conn = event::rabbitmq::Dial(have)) {
    if (auto ch = (*conn)->OpenChannel()) (void)ch->DeleteExchange(gExchange);
  }
  benchmark::Shutdown();
  return 0;
}
