// Events per second (wall clock) published to the local broker through the
// AMQP publisher, which waits for the broker's confirms with a window in
// flight, against plain loops of the broker channel's publish (one library
// call each) sending the same message (the same body, properties, exchange
// and routing key) on a connection of their own: one with confirms and the
// same window, one without confirms. The broker comes from
// ZOL_TEST_AMQP_URI (or KIV_AMQP_URI). After the runs the ratios are
// printed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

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
// of the difference is the envelope's JSON rather than the publisher. With
// `confirmed` the channel is in confirm mode and at most the publisher's
// window is in flight.
void PlainLoop(benchmark::State& state, bool marshal, bool confirmed) {
  auto uri = event::rabbitmq::DefaultURI();
  auto conn = uri ? event::rabbitmq::Dial(*uri) : core::Result<event::rabbitmq::ConnectionPtr>(uri.error());
  auto channel = conn ? (*conn)->OpenChannel() : core::Result<event::rabbitmq::Channel>(conn.error());
  if (!channel || (confirmed && !channel->SelectConfirms())) {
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
  std::vector<event::rabbitmq::Confirm> confirms;
  std::uint64_t answered = 0;  // every tag up to here has its confirm
  constexpr std::uint64_t kWindow = event::publisher::AMQPPublisher::kWindow;
  auto collect = [&](std::uint64_t room) {
    while (channel->lastPublishSeq() - answered >= room && channel->lastPublishSeq() > answered) {
      confirms.clear();
      if (!channel->ReadConfirms(std::chrono::seconds(30), confirms) || confirms.empty()) return false;
      for (const auto& c : confirms) {
        if (!c.ack) return false;
        // Single confirms arrive in order on one channel.
        answered = std::max(answered, c.tag);
      }
    }
    return true;
  };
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
    if (confirmed && !collect(kWindow)) {
      state.SkipWithError("a confirm failed");
      break;
    }
  }
  if (confirmed) (void)collect(1);
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainBasicPublish(benchmark::State& state) { PlainLoop(state, false, false); }
void BM_PlainConfirmedPublish(benchmark::State& state) { PlainLoop(state, false, true); }
void BM_PlainConfirmedPublishWithJSON(benchmark::State& state) { PlainLoop(state, true, true); }

BENCHMARK(BM_PlainBasicPublish)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainConfirmedPublish)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainConfirmedPublishWithJSON)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_AMQPPublisher)->MinTime(2.0)->UseRealTime();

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
  // Declared before the plain loops run: a publish to a missing exchange
  // closes the channel, and without confirms nobody would notice.
  {
    auto conn = event::rabbitmq::Dial(have);
    auto ch = conn ? (*conn)->OpenChannel() : core::Result<event::rabbitmq::Channel>(conn.error());
    if (!ch || !ch->DeclareExchange(gExchange)) {
      std::fprintf(stderr, "cannot declare the exchange %s\n", gExchange.c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (double r = reporter.Ratio("BM_AMQPPublisher", "BM_PlainConfirmedPublish"); r > 0) {
    std::printf("AMQP publisher: %.0f events/s confirmed, %.3f of the plain confirmed loop with the same window "
                "(%.0f messages/s)\n",
                reporter.Rate("BM_AMQPPublisher"), r, reporter.Rate("BM_PlainConfirmedPublish"));
    if (double j = reporter.Ratio("BM_AMQPPublisher", "BM_PlainConfirmedPublishWithJSON"); j > 0) {
      std::printf("AMQP publisher: %.3f of the plain confirmed loop that also writes each envelope (%.0f messages/s)\n",
                  j, reporter.Rate("BM_PlainConfirmedPublishWithJSON"));
    }
    if (double u = reporter.Ratio("BM_AMQPPublisher", "BM_PlainBasicPublish"); u > 0) {
      std::printf("AMQP publisher: %.3f of the plain loop without confirms (%.0f messages/s)\n", u,
                  reporter.Rate("BM_PlainBasicPublish"));
    }
  }
  // The exchange was made for this run only.
  if (auto conn = event::rabbitmq::Dial(have)) {
    if (auto ch = (*conn)->OpenChannel()) (void)ch->DeleteExchange(gExchange);
  }
  benchmark::Shutdown();
  return 0;
}
