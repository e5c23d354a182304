/*
 * Drives MakeEvent and Publish with values taken from text and checks envelopes, error texts,
 * counters and the calls an observer hears. FakePublisher settles each event at once, while
 * LaterPublisher holds the outcomes until Flush, and PausingSource makes the input wait between
 * its parts so that those outcomes can arrive in the middle of a run. Recorder turns observer
 * calls into lines of text, so comparing one list checks both what happened and in which order.
 * The stored fuzz inputs go straight through the value stream and MakeEvent, without a publisher.
 */
#include "eventpub/pipeline.h"

#include <set>

#include <gtest/gtest.h>

#include "common/event/metric/metric.h"
#include "common/event/notification/notification.h"
#include "common/event/parse/parse.h"
#include "eventpub/eventpub_testenv.h"
#include "testing/test_support.h"

namespace eventpub {
namespace {

namespace te = testenv;

// The value a stream gives for the text.
nlohmann::json valueOf(const std::string& text) {
  // Just the first value is read; text after it is ignored.
  core::TextSource in(text);
  core::ValueStream s(in);
  auto v = s.Read();
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  // The failed read is already recorded above, so a null value lets a table of cases go on to its
  // next row.
  return v ? *v : nlohmann::json();
}

TEST(MakeEvent, PayloadsOfEachTypeAndTheirErrors) {
  // The time stamp is valid, so the payload reader gets as far as the missing collectorName.
  // kBadMetric further down lacks both and is refused for its time stamp first.
  const std::string badMetric = R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","measurements":[]})";
  struct Case {
    Form form;
    std::string type;
    bool events;
    std::string in;
    std::string want;  // "<type> <media type>" or the error text
  } cases[] = {
      {Form::kCommand, "metric", false, te::Metric(), "metric application/vnd.zol.event.metric;version=1"},
      {Form::kCommand, "log", false, te::Log(), "log application/vnd.zol.event.log;version=1"},
      {Form::kCommand, "ledger", false, te::Ledger(), "ledger application/vnd.zol.event.ledger;version=1"},
      // Plain notification: the kind named by the payload's own type.
      {Form::kCommand, "notification", false, te::Threshold(),
       "notification application/vnd.zol.event.notification.threshold;version=1"},
      {Form::kCommand, "notification", false, te::Notification(),
       "notification application/vnd.zol.event.notification;version=1"},
      {Form::kCommand, "notification.threshold", false, te::Threshold(),
       "notification application/vnd.zol.event.notification.threshold;version=1"},
      {Form::kCommand, "notification.base", false, te::Threshold(),
       "notification application/vnd.zol.event.notification.threshold;version=1"},
      {Form::kCommand, "metric", false, badMetric, "parseFailed: [metric] missing required field: collectorName"},
      {Form::kCommand, "metric", false, "[1]",
       "parseFailed: [metric] json: cannot unmarshal array into value of type metric.Payload"},
      {Form::kCommand, "job", false, te::Metric(), "unknownPayloadType: job"},
      {Form::kCommand, "application", false, R"({"k":1})", "unknownPayloadType: application"},
      {Form::kCommand, "", false, R"({"k":1})", "unknownPayloadType: "},
      {Form::kCommand, "metric", true, te::MetricEvent("id-1"), "metric application/vnd.zol.event.metric;version=1"},
      {Form::kCommand, "metric", true, R"({"version":2,"type":"metric","timeStamp":"2018-03-02T15:10:57.123456-05:00","payload":)" + te::Metric() + "}",
       "parseEventFailed: missing required field: id"},
      {Form::kCommand, "metric", true, "[1,2,3]", "parseEventFailed: invalid event. Array of length 3 instead of 2"},
      // The in-process form has no media-type table: other types are
      // application payloads carrying the type.
      {Form::kInProcess, "metric", false, te::Metric(), "metric application/vnd.zol.event.metric;version=1"},
      {Form::kInProcess, "application", false, R"({"k":1})", " application"},
      {Form::kInProcess, "", false, R"({"k":1})", " "},
      {Form::kInProcess, "inventory", false, "[1]", "new event failed: unsupported application payload: [1]"},
      {Form::kInProcess, "metric", false, badMetric, "parse payload failed: missing required field: collectorName"},
      {Form::kInProcess, "metric", true, "[1,2,3]", "parse event failed: invalid event. Array of length 3 instead of 2"},
  };
  for (const auto& c : cases) {
    Options o{.form = c.form, .payloadType = c.type, .events = c.events};
    auto e = MakeEvent(valueOf(c.in), o);
    // Success and failure share one string. An application payload has an empty Type and carries
    // the run's type in PayloadType, so "application" gives " application" and an empty type gives
    // a lone space.
    EXPECT_EQ(e ? e->Type + " " + e->PayloadType : e.error().text(), c.want) << c.type << " " << c.in;
  }
}

TEST(MakeEvent, NewEnvelopeOrTheGivenOne) {
  // The form is left out, so the default kCommand applies and "metric" has to be found in the
  // payload-type table.
  auto made = MakeEvent(valueOf(te::Metric()), {.payloadType = "metric"});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Version, 2);
  // A new id and time stamp cannot be known beforehand, so the id is checked by its length and the
  // time stamp by its format.
  EXPECT_EQ(made->ID.size(), 36u);
  EXPECT_TRUE(event::IsEventTimeStamp(made->TimeStamp));
  EXPECT_EQ(made->Headers.at("zol-content-type"), "application/vnd.zol.event");

  // The given envelope has to come through with its own id, time stamp, user and headers. The
  // header map is compared as a whole, so a header added on the way, such as zol-content-type,
  // would fail the test.
  auto given = MakeEvent(valueOf(te::MetricEvent("id-7")), {.payloadType = "metric", .events = true});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->ID, "id-7");
  EXPECT_EQ(given->TimeStamp, "2018-03-02T15:10:57.123456-05:00");
  EXPECT_EQ(given->User, "ops");
  EXPECT_EQ(given->Headers, (std::map<std::string, std::string>{{"__tenant", "provider"}, {"zol-event-source", "ops"}}));
}

// Records what it is given; the calls numbered in `fail` (from 1) fail.
class FakePublisher final : public event::publisher::Publisher {
 public:
  explicit FakePublisher(std::set<int> fail = {}) : fail_(std::move(fail)) {}
  // Refused calls are numbered too: with fail = {2} the second call fails and the third goes
  // through. A refused event is neither recorded nor followed by onSend.
  core::Result<void> Publish(event::ZOLEvent* e) override {
    if (fail_.count(++calls_)) return core::Error::New("refused");
    sent.push_back(*e);
    if (onSend) onSend();
    return core::Ok();
  }
  core::Result<void> Shutdown() override { return core::Ok(); }

  std::vector<event::ZOLEvent> sent;
  // Runs after an event has been recorded; may stay empty. The status report test moves its clock
  // here.
  std::function<void()> onSend;

 private:
  std::set<int> fail_;
  int calls_ = 0;
};

// Writes each observer call as one line, in the order of the calls.
class Recorder final : public Observer {
 public:
  void Failed(Stage stage, const core::Error& err) override {
    // Indexed by the value of Stage, so the order must stay that of the enum, and a new stage
    // needs a name here or the lookup runs past the end.
    static const char* names[] = {"read", "event", "publish"};
    log.push_back(std::string(names[static_cast<int>(stage)]) + " " + err.text());
  }
  void Published(const event::ZOLEvent&) override { log.push_back("published"); }
  void StatusReport(const Counts& c, const core::Error& last) override {
    // The letters stand for successes, read, parse and publish errors, and "last=" is left out
    // when there is no error. One success followed by a refused second event gives "status s1 r0
    // p0 x1 last=refused 2".
    log.push_back("status s" + std::to_string(c.successes) + " r" + std::to_string(c.readErrors) + " p" +
                  std::to_string(c.parseErrors) + " x" + std::to_string(c.publishErrors) +
                  (last ? " last=" + last.text() : ""));
  }
  std::vector<std::string> log;
};

// Complete JSON without a time stamp: the stream reads it and goes on behind it, while MakeEvent
// refuses it, so it counts as a parse error and not as a read error.
const std::string kBadMetric = R"({"version":1})";

// The rows differ in what a fault costs. A stray "x" is one read error and also takes m2, which
// sits in the same buffer; a bad payload or a refused event costs just itself; "]" leaves m2
// unread without counting an error; and the first 20 bytes of m2 are an unfinished value, hence
// one read error.
TEST(Publish, CommandFormCountsEveryValueAndGoesOn) {
  const std::string m1 = te::Metric("one"), m2 = te::Metric("two"), m3 = te::Metric("three");
  struct Case {
    std::string name;
    std::string in;
    std::set<int> fail;
    Counts want;
    // Events the publisher accepted. It equals the successes in each row, because an event counts
    // only when the publisher reports success.
    std::size_t sent;
  } cases[] = {
      {"empty", "", {}, {}, 0},
      {"white space", "\n \n", {}, {}, 0},
      {"three values", m1 + "\n" + m2 + "\n" + m3, {}, {.successes = 3}, 3},
      {"stray letter loses the rest of the buffer", m1 + " x " + m2, {}, {.successes = 1, .readErrors = 1}, 1},
      {"bad payload is skipped", m1 + kBadMetric + m2, {}, {.successes = 2, .parseErrors = 1}, 2},
      {"failed publish is skipped", m1 + m2 + m3, {2}, {.successes = 2, .publishErrors = 1}, 2},
      {"closer ends the input", m1 + "]" + m2, {}, {.successes = 1}, 1},
      {"last value cut off", m1 + m2.substr(0, 20), {}, {.successes = 1, .readErrors = 1}, 1},
  };
  for (const auto& c : cases) {
    core::TextSource in(c.in);
    FakePublisher pub(c.fail);
    Outcome r = Publish(in, pub, {.payloadType = "metric"});
    EXPECT_EQ(r.counts, c.want) << c.name;
    EXPECT_EQ(pub.sent.size(), c.sent) << c.name;
    // Stays empty even in the rows with errors, since the command form skips failures and does not
    // stop at them.
    EXPECT_FALSE(r.stoppedBy) << c.name;
  }
}

// A payload already in the form its writer writes is passed on as it
// stands; any other is decoded. Either way the envelope carries what the
// payload reader makes of the value.
TEST(Publish, PayloadsInTheWrittenFormPassAsTheyStand) {
  const std::string written = te::Metric("disk usage");
  // The head is written by hand with extra spaces, and the rest of `written` is joined on from
  // collectorVersion. The result is a valid metric that differs from the written form in its
  // spacing. Both splices need that key in `written`; without it substr throws.
  const std::string spaced = R"({ "version": 1, "collectorName": "b c",)" + written.substr(written.find(R"("collectorVersion")"));
  // Valid as well, but with collectorName before version, so the field order differs from the
  // written form.
  const std::string reordered = R"({"collectorName":"d","version":1,)" + written.substr(written.find(R"("collectorVersion")"));
  const std::string in = written + "\n" + spaced + reordered + kBadMetric + written;
  // The in-process form is given the short name and the media type, which have to lead to the same
  // payload.
  for (auto [form, type] : {std::pair(Form::kCommand, "metric"), std::pair(Form::kInProcess, "metric"),
                            std::pair(Form::kInProcess, "application/vnd.zol.event.metric;version=1")}) {
    core::TextSource src(in);
    FakePublisher pub;
    Outcome r = Publish(src, pub, {.form = form, .payloadType = type});
    if (form == Form::kCommand) {
      // The bad value is the fourth of five. The command form skips it and sends four; the
      // in-process form stops there with three sent.
      EXPECT_EQ(r.counts, (Counts{.successes = 4, .parseErrors = 1}));
    }
    ASSERT_EQ(pub.sent.size(), form == Form::kCommand ? 4u : 3u) << type;
    // What is sent, in order, with the bad value left out; the in-process form gets through the
    // first three.
    const std::string values[] = {written, spaced, reordered, written};
    for (std::size_t i = 0; i < pub.sent.size(); ++i) {
      const event::ZOLEventPayload& got = *pub.sent[i].Payload;
      auto want = event::parse::Payload("metric", values[i]);
      ASSERT_TRUE(want) << values[i];
      // Just the values equal to the written form byte for byte, at 0 and 3, may arrive as a
      // WrittenPayload. The other two must have been decoded.
      EXPECT_EQ(dynamic_cast<const event::metric::WrittenPayload*>(&got) != nullptr, values[i] == written) << i;
      // Whichever class carries the value, its JSON and its routing key must match those of the
      // same text parsed on its own.
      EXPECT_EQ(*got.MarshalJSON(), *(*want)->MarshalJSON()) << i;
      EXPECT_EQ(pub.sent[i].RoutingKey(), "metric." + (*want)->RoutingKey()) << i;
      EXPECT_EQ(pub.sent[i].PayloadType, "application/vnd.zol.event.metric;version=1");
    }
  }
}

// A "]" is a read error here, although it ends the input in the command form. The offset in a JSON
// error counts from the start of the failing value: in "{x}" the x is at 1, however long the
// metric before it. A value behind the failure leaves no line in the log, which shows that the run
// stopped.
TEST(Publish, InProcessFormStopsAtTheFirstFailure) {
  const std::string m1 = te::Metric("one"), m2 = te::Metric("two");
  struct Case {
    std::string name;
    std::string in;
    std::set<int> fail;
    std::vector<std::string> want;  // what the observer heard
  } cases[] = {
      {"all published", m1 + m2, {}, {"published", "published"}},
      {"white space", "  \n", {}, {}},
      {"bad JSON", m1 + "\n{x}\n" + m2, {}, {"published", "read json: invalid character 'x' looking for beginning of object key string at offset 1"}},
      {"closer is a read error", "]", {}, {"read json: invalid character ']' looking for beginning of value at offset 0"}},
      {"bad payload", kBadMetric + m1, {}, {"event parse payload failed: invalid timestamp:  (wanted YYYY-MM-DDThh:mm:ss.ffffff+hh:mm)"}},
      {"failed publish", m1 + m2, {1}, {"publish refused"}},
  };
  for (const auto& c : cases) {
    core::TextSource in(c.in);
    FakePublisher pub(c.fail);
    Recorder rec;
    Outcome r = Publish(in, pub, {.form = Form::kInProcess, .payloadType = "metric"}, &rec);
    EXPECT_EQ(rec.log, c.want) << c.name;
    // A row expects a failure when the last thing heard is not "published". Hearing nothing, as
    // with white space, is an ordinary end of input.
    const bool failed = !c.want.empty() && c.want.back() != "published";
    EXPECT_EQ(static_cast<bool>(r.stoppedBy), failed) << c.name;
    EXPECT_EQ(r.counts.totalErrors(), failed ? 1 : 0) << c.name;
  }
}

// Outcomes that come later, as a broker's confirms do: each envelope is
// held until Flush, and the calls numbered in `fail` (from 1) then fail.
class LaterPublisher final : public event::publisher::Publisher {
 public:
  explicit LaterPublisher(std::set<int> fail) : fail_(std::move(fail)) {}
  // A run that came through here would count "not used" errors, so the tests also show that the
  // pipeline publishes through PublishAsync.
  core::Result<void> Publish(event::ZOLEvent*) override { return core::Error::New("not used"); }
  void PublishAsync(event::ZOLEvent*, const event::publisher::Completion& done) override {
    // The completion is copied, as it is called after this method has returned.
    held_.emplace_back(++calls, done);
  }
  // Settles the held calls in the order they were made. Refusals travel through the completions
  // alone, so the result is success even then. A completion must not publish again, since that
  // would change held_ during the loop.
  core::Result<void> Flush() override {
    for (auto& [n, done] : held_) {
      if (fail_.count(n)) done(core::Error::New("refused " + std::to_string(n)));
      else done(core::Ok());
    }
    // Without this a second Flush would report the same outcomes again.
    held_.clear();
    return core::Ok();
  }
  core::Result<void> Shutdown() override { return core::Ok(); }
  int calls = 0;

 private:
  std::set<int> fail_;
  std::vector<std::pair<int, event::publisher::Completion>> held_;
};

// One text per read; before every read but the first the input "waits".
class PausingSource final : public core::ByteSource {
 public:
  explicit PausingSource(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Also runs before the read that finds the end, so outcomes of the last part can still come in
    // there.
    if (next_ > 0 && idle_) idle_();
    if (next_ == parts_.size()) return std::size_t{0};
    const std::string& p = parts_[next_++];
    // A part is never split over two reads, so each must fit the reader's buffer.
    EXPECT_LE(p.size(), n);
    std::copy(p.begin(), p.end(), buf);
    return p.size();
  }
  void SetIdle(std::function<void()> idle) override { idle_ = std::move(idle); }

 private:
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
  std::function<void()> idle_;
};

TEST(Publish, OutcomesThatComeLaterAreCountedWhenTheyCome) {
  const std::string m1 = te::Metric("one"), m2 = te::Metric("two"), m3 = te::Metric("three");
  {
    // The command form: an outcome known while the input waits is
    // reported before the next value, as a failure known at once would be.
    LaterPublisher pub({2});
    // With one value per part, each outcome is settled before the next value is read. The refusal
    // of the second is thus known before the third, and the first status report is due at once.
    PausingSource in({m1, m2, m3});
    Recorder rec;
    Outcome r = Publish(in, pub, {.payloadType = "metric"}, &rec);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"published", "publish refused 2",
                                                 "status s1 r0 p0 x1 last=refused 2", "published"}));
    EXPECT_EQ(r.counts.successes, 2);
    EXPECT_EQ(r.counts.publishErrors, 1);
  }
  {
    // The in-process form stops at a failure that came in while it waited:
    // nothing more is sent.
    LaterPublisher pub({1});
    // The first value is refused while the source waits before its second read, so m2 never
    // reaches the publisher.
    PausingSource in({m1, m2, m3});
    Outcome r = Publish(in, pub, {.form = Form::kInProcess, .payloadType = "metric"});
    EXPECT_EQ(pub.calls, 1);
    EXPECT_EQ(r.stoppedBy.text(), "refused 1");
    EXPECT_EQ(r.stoppedAt, Stage::kPublish);
    EXPECT_EQ(r.counts.publishErrors, 1);
  }
  {
    // All sent before any outcome: every outcome is counted once the run
    // flushes, and the first failure stays the cause.
    LaterPublisher pub({1, 2});
    // One part holds all three values, so they are handed over before the input first waits. The
    // outcomes then arrive together: two refusals and one success, with "refused 1" kept as the
    // cause.
    PausingSource in({m1 + m2 + m3});
    Outcome r = Publish(in, pub, {.form = Form::kInProcess, .payloadType = "metric"});
    EXPECT_EQ(pub.calls, 3);
    EXPECT_EQ(r.stoppedBy.text(), "refused 1");
    EXPECT_EQ(r.counts.publishErrors, 2);
    EXPECT_EQ(r.counts.successes, 1);
  }
}

TEST(Publish, StatusReportAfterErrorsGrewAtMostEveryTenSeconds) {
  // Three bad values at once, then good ones each taking a second, then
  // one more bad value and a good one.
  std::string in = kBadMetric + kBadMetric + kBadMetric;
  for (int i = 0; i < 12; ++i) in += te::Metric();
  in += kBadMetric + te::Metric();
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FakePublisher pub;
  // The clock moves just here, one second per accepted event. Bad values take no time, so the
  // result does not depend on the speed of the machine.
  pub.onSend = [&] { now += std::chrono::seconds(1); };
  Recorder rec;
  core::TextSource src(in);
  Options o{.payloadType = "metric", .clock = [&] { return now; }};
  Outcome r = Publish(src, pub, o, &rec);

  std::vector<std::string> reports;
  for (const auto& line : rec.log)
    if (line.starts_with("status")) reports.push_back(line);
  // The second and third errors fall in the same instant as the first report and are held back.
  // After ten good values exactly 10 s have passed and still nothing is reported; after the
  // eleventh the report comes, as errors have grown from 1 to 3. The fourth error follows a second
  // later, too soon for a third report.
  EXPECT_EQ(reports, (std::vector<std::string>{
                         // Right after the first error, before the next value.
                         "status s0 r0 p1 x0 last=parseFailed: [metric] invalid timestamp:  (wanted YYYY-MM-DDThh:mm:ss.ffffff+hh:mm)",
                         // Eleven seconds on; the last value was published.
                         "status s11 r0 p3 x0",
                     }));
  EXPECT_EQ(r.counts, (Counts{.successes = 13, .parseErrors = 4}));
  EXPECT_FALSE(r.lastError);
}

TEST(Publish, UnreadableInputIsAReadError) {
  // A descriptor that cannot be read.
  core::FdSource in(-1);
  FakePublisher pub;
  Outcome r = Publish(in, pub, {.payloadType = "metric"});
  // A failing read is not taken for the end of the input, and it ends even the command form, which
  // otherwise goes on after errors.
  EXPECT_EQ(r.counts, (Counts{.readErrors = 1}));
  EXPECT_EQ(r.lastError.text(), "read: bad file descriptor");
}

// Inputs the fuzzer found worth keeping: each must give values or errors,
// never a crash (this test also runs under the address sanitizer).
TEST(ValueStream, FuzzCorpusReplays) {
  auto files = ztest::CorpusFiles("eventpub/fuzz/corpus/eventpub_stream_fuzz");
  // With no files the loop would pass without testing anything.
  EXPECT_FALSE(files.empty());
  for (const auto& [path, bytes] : files) {
    for (Form form : {Form::kCommand, Form::kInProcess}) {
      core::TextSource src(bytes);
      // Reads of 7 bytes make values straddle many reads, and the low size limit lets small inputs
      // reach the error for values that are too long.
      core::ValueStream s(src, {.maxValueBytes = 4096, .readChunk = 7});
      Options o{.form = form, .payloadType = "notification"};
      while (true) {
        auto v = s.Read();
        // Just the end of the input leaves the loop. After other errors reading goes on, so the
        // stream must reach its end after each of them.
        if (!v && v.error().Is(core::ErrEndOfInput())) break;
        if (v) (void)MakeEvent(*v, o);
      }
    }
  }
}

}  // namespace
}  // namespace eventpub
