/*
 * Runs both consumers end to end: ReaderConsumer on JSON text held in a string stream,
 * AMQPConsumer against a live broker. Receiving puts the blocking receive call on its own thread,
 * and its Next, All and End read the message and done channels, so a test body stays sequential.
 * Broker tests create the consumer before they publish, because a topic exchange discards a
 * message that no bound queue matches. A stream ends by itself when its input does, while a broker
 * consumer goes on until Shutdown or the loss of its connection.
 */
#include "common/event/consumer/consumer.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/event/publisher/publisher.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "testing/broker_testenv.h"
#include "common/event/samples_testenv.h"
#include "common/event/event_testenv.h"
#include "common/logging/logging.h"
#include "common/service/identity.h"

namespace event::consumer {
namespace {

namespace tb = ztest::broker;
namespace te = event::rabbitmq::testevents;
using namespace std::chrono_literals;

// Runs Receive or ReceiveRaw on a thread of its own and collects what it
// delivers. `stop` ends a receive that is still running at the end (a test
// that failed half-way), so the thread can be joined.
template <typename T>
class Receiving {
 public:
  // The thread starts inside the initializer list and uses ch_ and done_ at once. The start
  // callable is copied, but what it captures by reference is not: declare the consumer before the
  // Receiving, so that it is destroyed after the join.
  template <typename Start>
  explicit Receiving(Start start, std::function<void()> stop = nullptr)
      : stop_(std::move(stop)), t_([this, start] { start(ch_, done_); }) {}
  ~Receiving() {
    // Closing the channel first frees a loop that is waiting to hand a message over. stop_ then
    // ends one that is waiting for the broker, and only after both can the join be relied on to
    // return.
    ch_.Close();
    // Empty for stream readers, which finish at the end of their input. A test may have shut the
    // consumer down already; a second Shutdown does nothing.
    if (stop_) stop_();
    if (t_.joinable()) t_.join();
  }

  // The next message, or nullopt when the end (or nothing) came within `wait`.
  std::optional<T> Next(std::chrono::milliseconds wait = 5000ms) {
    std::optional<T> v;
    std::optional<std::string> end;
    // Index 0 is a message and index 1 the end text, in the order of the two arguments.
    auto r = core::SelectFor(wait, core::OnRecv(ch_, &v), core::OnRecv(done_, &end));
    // A timeout and an end both give nullopt; `ended` is set only for the end, which is how a
    // caller tells them apart.
    if (r.timed_out()) return std::nullopt;
    // done carries a single text and this select has just taken it. Without keeping it here, a
    // later End would wait its full time and find nothing.
    if (r.index == 1) ended = end;
    return r.index == 0 ? v : std::nullopt;
  }
  // The text on done, waiting up to `wait`.
  std::optional<std::string> End(std::chrono::milliseconds wait = 5000ms) {
    // Answers from the kept text, so End can be called after Next or All has met the end, and more
    // than once.
    if (ended) return ended;
    std::string s;
    // On a timeout `ended` stays empty and the caller gets nullopt. That compares unequal to "",
    // so a check for a normal end also fails when no text came at all.
    if (done_.RecvFor(wait, s) == core::ChanStatus::kOk) ended = s;
    return ended;
  }
  // Collects until Next gives nothing. A source silent for 5 seconds stops it as well, so check
  // End afterwards to know that the list is complete.
  std::vector<T> All() {
    std::vector<T> out;
    while (auto v = Next()) out.push_back(std::move(*v));
    return out;
  }

  // The text taken from done, by whichever of Next or End saw it first; nullopt until then.
  std::optional<std::string> ended;

 private:
  // Without a buffer a send completes only when Next has taken the message, so the end text cannot
  // overtake a message still lying in the channel.
  core::Chan<T> ch_{0};
  // Room for one text lets the loop leave its end text and return even if the test never reads it;
  // otherwise the destructor's join could hang.
  core::Chan<std::string> done_{1};
  std::function<void()> stop_;
  // Must stay the last member: members are built in the order of declaration, and the thread uses
  // the channels as soon as it exists.
  std::thread t_;
};

// Reads the whole input through ReceiveRaw and returns the messages, with the end text in *end.
// "<no end>" stands for a missing text, which an empty string could not, since that means a normal
// end.
std::vector<std::string> ReadRaw(const std::string& input, std::string* end, core::StreamLimits limits = {}) {
  std::istringstream in(input);
  ReaderConsumer c(in, limits);
  Receiving<std::string> r([&](auto ch, auto done) { c.ReceiveRaw(ch, done); });
  auto all = r.All();
  *end = r.End().value_or("<no end>");
  return all;
}

TEST(ReaderConsumer, ValuesOneAfterAnother) {
  struct Row {
    std::string input;
    std::vector<std::string> want;
    bool malformed;
  };
  // The rows cover values with and without space between them, sorted members, bare scalars, and
  // braces inside a text that must not close the object. In the integer row 12345678901234567891
  // is above the signed 64-bit range, and -9007199254740993 is -(2^53 + 1), which a double would
  // round. The malformed rows still expect the values that came before the bad place.
  const Row rows[] = {
      {R"({"b":1,"a":"x"}{"c":[1,2.5,{"z":null,"y":true}]})",
       {R"({"a":"x","b":1})", R"({"c":[1,2.5,{"y":true,"z":null}]})"}, false},
      {" \n{\"a\":1}\n\n [\"t\", {\"v\":2}]  \"s\" 3 ", {R"({"a":1})", R"(["t",{"v":2}])", R"("s")", "3"}, false},
      // Integers keep their digits, whatever a double could hold.
      {R"({"big":12345678901234567891,"neg":-9007199254740993})", {R"({"big":12345678901234567891,"neg":-9007199254740993})"}, false},
      {R"({"s":"a}b\"{"})", {R"({"s":"a}b\"{"})"}, false},
      {"", {}, false},
      {R"({"a":1}{"b":)", {R"({"a":1})"}, true},
      {R"({"a":1} tru {"b":2})", {R"({"a":1})"}, true},
  };
  for (const Row& row : rows) {
    std::string end;
    EXPECT_EQ(ReadRaw(row.input, &end), row.want) << row.input;
    if (row.malformed) {
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
      // the error text is left open.
      EXPECT_EQ(end.rfind("jsonReadError", 0), 0u) << row.input << " ended with " << end;
    } else {
      EXPECT_EQ(end, "") << row.input;
    }
  }
}

// Hostile input ends the stream with a read error instead of exhausting the
// stack or memory.
TEST(ReaderConsumer, BoundsNestingAndValueSize) {
  struct Row {
    std::string input;
    core::StreamLimits limits;
    std::vector<std::string> want;
    std::string end;
  };
  // The first row nests 400000 arrays against the default limit of 10000. In the second, {"a":1}
  // has 7 bytes and passes a limit of 32, but the text after it has 40 digits and two quotes, 42
  // bytes, and ends the stream before {"b":2}. The third never closes its text, so the limit has
  // to act while chunks of 256 bytes are still being read.
  const Row rows[] = {
      {std::string(400000, '[') + std::string(400000, ']'), {}, {}, "jsonReadError: json: nesting deeper than 10000 levels"},
      {R"({"a":1}"0123456789012345678901234567890123456789"{"b":2})", {.maxValueBytes = 32},
       {R"({"a":1})"}, "jsonReadError: json: value longer than 32 bytes"},
      // An unclosed text is not kept whole while its end is awaited.
      {"[1] \"" + std::string(1 << 20, 'x'), {.maxValueBytes = 1024, .readChunk = 256},
       {"[1]"}, "jsonReadError: json: value longer than 1024 bytes"},
  };
  for (const Row& row : rows) {
    std::string end;
    // Only the first 40 characters go into a failure message, as the inputs here run up to 800000
    // bytes.
    EXPECT_EQ(ReadRaw(row.input, &end, row.limits), row.want) << row.input.substr(0, 40);
    EXPECT_EQ(end, row.end) << row.input.substr(0, 40);
  }
}

TEST(ReaderConsumer, ReceiveParsesAndDropsWhatIsNoEvent) {
  auto samples = te::Samples();
  // The middle value is well-formed JSON but no event, so it is dropped and the stream goes on;
  // malformed JSON would have ended it.
  std::string input = samples[0].text + R"({"not":"an event"})" + samples[1].text;
  std::istringstream in(input);
  ReaderConsumer c(in);
  Receiving<ZOLEvent> r([&](auto ch, auto done) { c.Receive(ch, done); });
  auto events = r.All();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "log");
  EXPECT_EQ(events[1].Type, "metric");
  EXPECT_EQ(r.End(), "");
  Metrics m = c.GetMetrics();
  EXPECT_EQ(m.Count, 3);
  // The stream consumer counts the dropped value in Count but not in Errors, unlike the broker
  // consumer, which counts such a body as an error.
  EXPECT_EQ(m.Errors, 0);
  EXPECT_FALSE(m.Start.IsZero());
}

// --- against the broker

class AMQPConsumerTest : public tb::BrokerTest {
 protected:
  // Note the order: NewAMQP takes the queue before the key. The empty tag asks for a generated
  // one. On failure this records the error and returns null, so callers assert on the pointer
  // before using it.
  std::unique_ptr<AMQPConsumer> Make(const std::string& exchange, const std::string& key,
                                     const std::string& queue = "") {
    auto c = NewAMQP(exchange, queue, key, "");
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // Publishes a raw body to the exchange.
  void PublishRaw(const std::string& exchange, const std::string& key, const std::string& body) {
    // Publishes on a connection of its own, past the event publisher, so a body need not be an
    // event. An ASSERT here leaves only this helper; the calling test runs on, so a caller with a
    // running thread still reaches its join.
    auto conn = rabbitmq::Dial(uri);
    ASSERT_TRUE(conn);
    auto ch = (*conn)->OpenChannel();
    ASSERT_TRUE(ch);
    ASSERT_TRUE(ch->Publish(exchange, key, body));
  }
  // True when the broker knows the queue.
  bool QueueExists(const std::string& name) {
    auto conn = rabbitmq::Dial(uri);
    EXPECT_TRUE(conn);
    if (!conn) return false;
    auto ch = (*conn)->OpenChannel();
    EXPECT_TRUE(ch);
    rabbitmq::QueueOptions passive;
    // A passive declare creates nothing and fails when the queue is missing. The broker closes the
    // channel on that failure, hence a connection used for this one question.
    passive.passive = true;
    return ch && ch->DeclareQueue(name, passive).has_value();
  }
};

TEST_F(AMQPConsumerTest, EveryExchangeDeliversUnderItsRoutingKey) {
  ZOL_REQUIRE_BROKER(broker);
  // The routing-key header checked below is added on receipt only under this setting.
  env.Set("KIV_AMQP_EXTENDED_HEADERS", "true");
  for (const te::Sample& s : te::Samples()) {
    ZOLEvent e = te::Parse(s);
    const std::string key = e.RoutingKey();
    if (!s.routingKey.empty()) {
      EXPECT_EQ(key, s.routingKey);
    }
    auto c = Make(s.exchange, key);
    ASSERT_TRUE(c);
    auto p = publisher::NewAMQP(s.exchange);
    ASSERT_TRUE(p) << p.error().text();
    {
      // The inner scope ends before the counters are read, so the receiving thread has been joined
      // by then.
      Receiving<ZOLEvent> r([&](auto ch, auto done) { c->Receive(ch, done); }, [&] { (void)c->Shutdown(); });
      ZOLEvent other = te::Parse(s);
      // Goes out first, under a key the queue is not bound to. Both events come from the same
      // sample, so the ID alone would not tell them apart; the routing-key check on the received
      // event does.
      other.Headers["routing-key"] = "not.bound.here";
      ASSERT_TRUE((*p)->Publish(&other));
      ASSERT_TRUE((*p)->Publish(&e));
      auto got = r.Next();
      ASSERT_TRUE(got) << s.exchange;
      EXPECT_EQ(got->ID, e.ID) << s.exchange;
      EXPECT_EQ(got->Type, e.Type);
      EXPECT_EQ(got->Headers["zol-event-source"], "ops");
      EXPECT_EQ(got->Headers["routing-key"], key);
      EXPECT_TRUE(IsEventTimeStamp(got->Headers["zol-published-timestamp"]));
      ASSERT_TRUE(got->Payload);
      EXPECT_EQ(got->Payload->PayloadType(), e.Payload->PayloadType());
      EXPECT_FALSE(r.Next(300ms)) << "the event under another key is not delivered";
      EXPECT_TRUE(c->Shutdown());
      EXPECT_EQ(r.End(), "");
    }
    // Count takes in messages that are dropped too, so 1 shows that the broker never routed the
    // other event to this queue.
    EXPECT_EQ(c->GetMetrics().Count, 1);
  }
}

TEST_F(AMQPConsumerTest, GeneratedTagsAndQueueNames) {
  ZOL_REQUIRE_BROKER(broker);
  const std::string exchange = tb::Unique("zol.test.con");
  auto a = Make(exchange, "#");
  auto b = Make(exchange, "#");
  ASSERT_TRUE(a && b);
  const std::string base = service::BaseExecutable();
  const std::regex tag("^" + base + "-[0-9]{9}$");
  EXPECT_TRUE(std::regex_match(a->tag(), tag)) << a->tag();
  EXPECT_TRUE(std::regex_match(b->tag(), tag)) << b->tag();
  EXPECT_EQ(b->id(), a->id() + 1);
  // The dots of the exchange name are escaped so that each matches only a dot: zol.test becomes
  // zol\.test. The tail is a random UUID, with version digit 4 and a variant digit of 8, 9, a or
  // b.
  const std::regex queue("^" + std::regex_replace(exchange, std::regex("\\."), "\\.") + "\\." + base +
                         "\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a->queueName(), queue)) << a->queueName();
  EXPECT_NE(a->queueName(), b->queueName());

  // The queue goes when its consumer goes.
  const std::string name = a->queueName();
  {
    // The broker deletes an auto-delete queue when its last consumer leaves, so one that never had
    // a consumer would stay. Receiving has to begin before Shutdown, and the 200 ms wait gives it
    // time to.
    Receiving<std::string> r([&](auto ch, auto done) { a->ReceiveRaw(ch, done); }, [&] { (void)a->Shutdown(); });
    EXPECT_FALSE(r.Next(200ms));
    EXPECT_TRUE(a->Shutdown());
  }
  EXPECT_FALSE(QueueExists(name));
  EXPECT_TRUE(b->Shutdown());
  tb::HoldQueue cleanup(uri, exchange, "#");
}

TEST_F(AMQPConsumerTest, PassiveDeclareOfAMissingExchangeFails) {
  ZOL_REQUIRE_BROKER(broker);
  env.Set("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE", "true");
  const std::string exchange = tb::Unique("zol.test.missing");
  auto c = NewAMQP(exchange, "", "#", "t");
  ASSERT_FALSE(c);
  // Compares the start only, since the broker adds more after the exchange name.
  EXPECT_EQ(c.error().text().rfind("exchange setup failed: channel closed by the broker: 404 NOT_FOUND - no exchange '" +
                                       exchange + "'",
                                   0),
            0u)
      << c.error().text();
  // Had the first call created the exchange, this passive declare would find it and succeed.
  EXPECT_FALSE(NewAMQP(exchange, "", "#", "t")) << "nothing was created";
}

TEST_F(AMQPConsumerTest, BodiesThatAreNoValidEventsAreCountedAndDropped) {
  ZOL_REQUIRE_BROKER(broker);
  const std::string exchange = tb::Unique("zol.test.bad");
  auto c = Make(exchange, "#");
  ASSERT_TRUE(c);
  Receiving<ZOLEvent> r([&](auto ch, auto done) { c->Receive(ch, done); }, [&] { (void)c->Shutdown(); });
  te::Sample s = te::Samples()[1];
  std::string noID = s.text;
  // Renames the member and keeps the length, so the body is still sound JSON but lacks its id and
  // fails validation rather than parsing.
  noID.replace(noID.find("\"id\":"), 5, "\"xx\":");
  PublishRaw(exchange, "k", "not json");
  PublishRaw(exchange, "k", noID);
  PublishRaw(exchange, "k", s.text);
  auto got = r.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Type, "metric");
  // The good body was published last, so once it has arrived the two bad ones have been dealt with
  // and the counters can be read without waiting.
  Metrics m = c->GetMetrics();
  EXPECT_EQ(m.Count, 3);
  EXPECT_EQ(m.Errors, 2);
  // The 8 is the length of "not json"; dropped bodies count towards Bytes as well.
  EXPECT_EQ(m.Bytes, static_cast<std::int64_t>(8 + noID.size() + s.text.size()));
  EXPECT_TRUE(c->Shutdown());
  tb::HoldQueue cleanup(uri, exchange, "#");
}

// Deliveries that had queued up come over in batches, in their order, none
// larger than the most; one that arrives alone is handed over at once, not
// held for a batch to fill. The parsed form drops what is no event.
TEST_F(AMQPConsumerTest, BatchesKeepTheOrderAndNeverHoldALoneMessageBack) {
  ZOL_REQUIRE_BROKER(broker);
  const std::string exchange = tb::Unique("zol.test.batches");
  // 3 * 64 + 5 = 197 messages, so at least four batches are needed and the limit on their size is
  // really met.
  constexpr int kQueued = 3 * static_cast<int>(kBatchMost) + 5;
  // Sends all bodies over one channel, which keeps them in order; separate connections would not
  // promise that.
  auto send = [&](const std::vector<std::string>& bodies) {
    auto conn = rabbitmq::Dial(uri);
    ASSERT_TRUE(conn);
    auto ch = (*conn)->OpenChannel();
    ASSERT_TRUE(ch);
    for (const std::string& b : bodies) ASSERT_TRUE(ch->Publish(exchange, "k", b));
  };
  {
    auto c = Make(exchange, "#");
    ASSERT_TRUE(c);
    std::vector<std::string> bodies;
    for (int i = 0; i < kQueued; ++i) bodies.push_back(std::to_string(i));
    // Sent before receiving starts, so that a backlog is waiting in the queue when the loop
    // begins.
    send(bodies);
    Receiving<Batch<std::string>> r([&](auto ch, auto done) { c->ReceiveRawBatches(ch, done); },
                                    [&] { (void)c->Shutdown(); });
    std::vector<std::string> got;
    // How the messages divide into batches depends on when they arrive, so only the bounds of a
    // batch and the joined sequence are checked.
    while (got.size() < bodies.size()) {
      auto b = r.Next();
      ASSERT_TRUE(b && *b) << "after " << got.size();
      EXPECT_GE((*b)->size(), 1u);
      EXPECT_LE((*b)->size(), kBatchMost);
      got.insert(got.end(), (*b)->begin(), (*b)->end());
    }
    EXPECT_EQ(got, bodies);
    send({"alone"});
    auto b = r.Next();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(**b, std::vector<std::string>{"alone"});
    EXPECT_TRUE(c->Shutdown());
    EXPECT_EQ(r.End(), "");
  }
  {
    auto c = Make(exchange, "#");
    ASSERT_TRUE(c);
    const te::Sample s = te::Samples()[1];
    send({s.text, "not json", s.text});
    Receiving<Batch<ZOLEvent>> r([&](auto ch, auto done) { c->ReceiveBatches(ch, done); },
                                 [&] { (void)c->Shutdown(); });
    std::vector<std::string> types;
    while (types.size() < 2) {
      auto b = r.Next();
      ASSERT_TRUE(b && *b);
      for (const ZOLEvent& e : **b) types.push_back(e.Type);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"metric", "metric"}));
    EXPECT_TRUE(ztest::WaitFor("the bad body to be counted", [&] { return c->GetMetrics().Errors == 1; }));
    EXPECT_TRUE(c->Shutdown());
  }
  tb::HoldQueue cleanup(uri, exchange, "#");
}

// A plain envelope comes over as its compact text, with the routing key
// added as the extended headers ask; one whose texts need decoding comes
// over as the envelope; what is no event or fails its check is counted
// and dropped, in both forms.
TEST_F(AMQPConsumerTest, PrintableBatchesGiveTheEnvelopesText) {
  ZOL_REQUIRE_BROKER(broker);
  const std::string exchange = tb::Unique("zol.test.printable");
  const te::Sample s = te::Samples()[1];
  std::string escaped = s.text;
  escaped.replace(escaped.find("\"user\":\"ops\""), 12, "\"user\":\"o\\u0070s\"");
  std::string unsupported = s.text;
  // Still parses, but version 0 fails the check; with "not json" it makes up the two errors
  // expected below.
  unsupported.replace(unsupported.find("\"version\":2"), 11, "\"version\":0");
  for (bool extended : {false, true}) {
    env.Set("KIV_AMQP_EXTENDED_HEADERS", extended ? "true" : "");
    auto c = Make(exchange, "#");
    ASSERT_TRUE(c);
    auto conn = rabbitmq::Dial(uri);
    ASSERT_TRUE(conn);
    auto ch = (*conn)->OpenChannel();
    ASSERT_TRUE(ch);
    // The two bad bodies stand between the good ones, so got[0] must be the plain envelope and
    // got[1] the escaped one.
    for (const std::string& b : {s.text, std::string("not json"), unsupported, escaped}) {
      ASSERT_TRUE(ch->Publish(exchange, "metric.k", b));
    }
    Receiving<Batch<Printable>> r([&](auto ch, auto done) { c->ReceivePrintableBatches(ch, done); },
                                  [&] { (void)c->Shutdown(); });
    std::vector<Printable> got;
    while (got.size() < 2) {
      auto b = r.Next();
      ASSERT_TRUE(b && *b);
      for (Printable& p : **b) got.push_back(std::move(p));
    }
    ASSERT_EQ(got.size(), 2u);
    ZOLEvent want = te::Parse(s);
    if (extended) want.Headers["routing-key"] = "metric.k";
    EXPECT_FALSE(got[0].event);
    EXPECT_EQ(got[0].text, *want.MarshalJSON(false));
    ASSERT_TRUE(got[1].event);
    EXPECT_EQ(got[1].event->User, "ops");
    EXPECT_EQ(got[1].event->Headers.count("routing-key"), extended ? 1u : 0u);
    EXPECT_TRUE(ztest::WaitFor("the bad bodies to be counted", [&] { return c->GetMetrics().Errors == 2; }));
    EXPECT_TRUE(c->Shutdown());
  }
  tb::HoldQueue cleanup(uri, exchange, "#");
}

TEST_F(AMQPConsumerTest, ShutdownFromAnotherThreadEndsPromptly) {
  ZOL_REQUIRE_BROKER(broker);
  const std::string exchange = tb::Unique("zol.test.stop");
  // Covers both places where the loop can be waiting: for the broker, and for somebody to take an
  // event.
  for (bool blockedOnDelivery : {false, true}) {
    auto c = Make(exchange, "#");
    ASSERT_TRUE(c);
    // Left open and unread throughout, so nothing but Shutdown can free a loop that waits on the
    // hand-off.
    core::Chan<ZOLEvent> events(0);
    core::Chan<std::string> done(1);
    std::thread t([&] { c->Receive(events, done); });
    if (blockedOnDelivery) {
      // Nobody takes this event: the loop waits on the hand-off.
      PublishRaw(exchange, "k", te::Samples()[1].text);
      std::this_thread::sleep_for(300ms);
    } else {
      std::this_thread::sleep_for(100ms);
    }
    auto start = std::chrono::steady_clock::now();
    auto stopped = c->Shutdown();
    EXPECT_TRUE(stopped) << stopped.error().text();
    std::string end = "<none>";
    // Waits longer than the 10 seconds allowed below, so a slow stop fails the time check instead
    // of looking like a missing end text.
    EXPECT_EQ(done.RecvFor(30s, end), core::ChanStatus::kOk);
    EXPECT_EQ(end, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    t.join();
    EXPECT_FALSE(c->LostConnection());
    EXPECT_TRUE(c->Shutdown()) << "a second shutdown has nothing to do";
  }
  tb::HoldQueue cleanup(uri, exchange, "#");
}

TEST_F(AMQPConsumerTest, BrokerClosingTheConnectionEndsReceive) {
  ZOL_REQUIRE_BROKER(broker);
  const std::string exchange = tb::Unique("zol.test.close");
  tb::RelayedBroker relayed(uri);
  // NewAMQP takes no address but reads it from the environment, so the relay's address must be set
  // before Make.
  env.Set("KIV_AMQP_URI", relayed.uri());
  auto c = Make(exchange, "#");
  ASSERT_TRUE(c);
  Receiving<std::string> r([&](auto ch, auto done) { c->ReceiveRaw(ch, done); }, [&] { (void)c->Shutdown(); });
  // Without this wait the connections could be closed before consuming had begun, and the test
  // would meet a failed start instead of a lost stream.
  ASSERT_TRUE(ztest::WaitFor("the consumer to start", [&] { return relayed.ConsumersStarted() >= 1; }));
  EXPECT_FALSE(c->LostConnection());
  ASSERT_GE(relayed.CloseAll(), 1);
  // A lost connection also ends with the empty text; only LostConnection tells it from a stop, and
  // it may be read once this text has come.
  EXPECT_EQ(r.End(60s), "");
  // Said apart from a stop, which loses nothing.
  EXPECT_NE(c->LostConnection().text().find("CONNECTION_FORCED"), std::string::npos) << c->LostConnection().text();
  EXPECT_TRUE(c->Shutdown());
}

// Keeps the text of every record.
class Capture final : public logging::Handler {
 public:
  // Keeps the parameter values as well as the message, because a URI could be logged in either.
  core::Result<void> Log(const event::log::Payload& p) override {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& [k, v] : p.MessageParameters) text += v + " ";
    text += p.Message + "\n";
    return core::Ok();
  }
  std::mutex mu;
  std::string text;
};

TEST_F(AMQPConsumerTest, DebugRecordsMaskThePassword) {
  ZOL_REQUIRE_BROKER(broker);
  auto capture = std::make_shared<Capture>();
  logging::Logger& log = logging::Default();
  auto handlers = log.Handlers();
  auto level = log.GetLevel();
  log.SetHandlers({capture});
  log.SetLevel(logging::Level::debug);
  const std::string exchange = tb::Unique("zol.test.mask");
  auto c = Make(exchange, "#");
  // Keeps everything after the @, so the same broker is reached and only the login is refused.
  auto wrong = "amqp://guest:wrongsecret@" + uri.substr(uri.find('@') + 1);
  env.Set("KIV_AMQP_URI", wrong);
  auto refused = NewAMQP(exchange, "", "#", "");
  // Put back before the first ASSERT, which would otherwise leave the test with the capturing
  // handler still in the default logger.
  log.SetHandlers(handlers);
  log.SetLevel(level);
  ASSERT_TRUE(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().find("wrongsecret"), std::string::npos) << refused.error().text();
  EXPECT_NE(capture->text.find(rabbitmq::MaskURI(uri)), std::string::npos) << capture->text;
  EXPECT_NE(capture->text.find("xxxxx"), std::string::npos);
  EXPECT_EQ(capture->text.find("wrongsecret"), std::string::npos) << capture->text;
  const std::string password = uri.substr(uri.find(':', 6) + 1, uri.find('@') - uri.find(':', 6) - 1);
  // Looks for the password between its colon and @, since the bare word may well occur elsewhere,
  // for instance as the user name.
  EXPECT_EQ(capture->text.find(":" + password + "@"), std::string::npos) << capture->text;
  EXPECT_TRUE(c->Shutdown());
  env.Set("KIV_AMQP_URI", uri);
  tb::HoldQueue cleanup(uri, exchange, "#");
}

}  // namespace
}  // namespace event::consumer
