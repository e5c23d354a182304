/*
 * Checks the event envelope from creation through validation, routing and writing, then its time
 * stamps, payload properties and the application payload body. Most tests run a table of inputs
 * through one function and compare the exact text or value, so a changed error message fails here
 * too. Several tests change process-wide state: the TZ and KIV_HOSTNAME variables and the node
 * name source. They put back a known state at their end, because other tests expect the host name
 * "testhost" and a zone of -05:00.
 */
#include "common/event/event.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "common/core/env.h"
#include "common/event/event_testenv.h"
#include "common/service/identity.h"

namespace event {
namespace {

using nlohmann::json;

// With no payload there is no type, so the envelope is made but does not validate. The error names
// the type, the third field checked, which shows that the id and the time stamp were already
// filled in.
TEST(Envelope, NewWithoutPayload) {
  auto e = New(nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Version, 2);
  EXPECT_EQ(e->ID.size(), 36u);
  EXPECT_EQ(e->Type, "");
  EXPECT_EQ(e->PayloadType, "");
  EXPECT_EQ(e->Headers.count("zol-content-type"), 0u);
  EXPECT_EQ(e->Headers.at("__tenant"), "provider");
  EXPECT_EQ(e->Headers.at("zol-event-source"), service::ServiceID());
  EXPECT_EQ(e->User, UserID());
  EXPECT_TRUE(IsEventTimeStamp(e->TimeStamp)) << e->TimeStamp;
  EXPECT_EQ(e->Validate().error().text(), "missing required field: type");
  EXPECT_EQ(e->RoutingKey(), "");
  EXPECT_NE(New(nullptr)->ID, e->ID);
}

// Ids come from a per-thread block of random bytes: they keep the version
// 4 form across several blocks, and a forked child, which starts from a
// copy of its parent's memory, draws ids of its own.
TEST(Envelope, IdsAreRandomVersionFourAcrossBlocksAndForks) {
  // Keeps the ids drawn before the fork; the child's ids are looked up in it further down.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    // The hyphens split 32 hex digits into groups of 8, 4, 4, 4 and 12. Position 14 then holds the
    // version digit, and position 19 the variant, whose top two bits are 10, which leaves 8, 9, a
    // or b.
    for (std::size_t at : {8u, 13u, 18u, 23u}) ASSERT_EQ(id[at], '-') << id;
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
  int fds[2];
  // The pipe must exist before the fork so that both processes hold its ends.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
  // buffers copied from the parent. It reports a short write through its exit status, as a failed
  // assertion here would not reach the parent.
  if (child == 0) {
    std::string ids = NewUUID() + NewUUID();
    ssize_t n = ::write(fds[1], ids.data(), ids.size());
    ::_exit(n == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string fromChild;
  char buf[128];
  // The read returns 0 only once every write end is closed, so the parent has to close its own
  // copy first or this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) fromChild.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(fromChild.size(), 72u);
  // Drawn after the fork on purpose. A child that went on with its copy of the parent's random
  // block would produce these same two ids, while a look into the earlier ids alone would not
  // notice it.
  const std::string mine[] = {NewUUID(), NewUUID()};
  for (const std::string& theirs : {fromChild.substr(0, 36), fromChild.substr(36)}) {
    EXPECT_EQ(seen.count(theirs), 0u) << theirs;
    for (const std::string& m : mine) EXPECT_NE(theirs, m);
  }
}

// The two type fields come from differently named payload methods: Type takes PayloadType()
// ("orders") and PayloadType takes MediaType() ("application/x-orders"). The content type header
// describes the envelope and does not follow the payload's media type.
TEST(Envelope, NewWithPayloadSetsTypesAndContentType) {
  auto e = NewEvent(std::make_shared<ApplicationPayload>("orders", "application/x-orders", json::object()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "orders");
  EXPECT_EQ(e->PayloadType, "application/x-orders");
  EXPECT_EQ(e->Headers.at("zol-content-type"), "application/vnd.zol.event");
  EXPECT_TRUE(e->Validate());
  EXPECT_EQ(e->RoutingKey(), "application.orders");
}

// An envelope renewed is the one New would make, whatever the record held
// before: its headers those New sets and no other, its texts new.
TEST(Envelope, RenewMakesWhatNewMakesInAnyRecord) {
  auto payload = [] { return std::make_shared<ApplicationPayload>("orders", "application/x-orders", json::object()); };
  // A record as it may look after use: one extra header sorts before those New sets and one after
  // them, one sits among them, and a deployment id is present with a foreign value. Renew must
  // drop or overwrite each of these.
  ZOLEvent published = *New(payload());
  published.Headers["routing-key"] = "application.orders";
  published.Headers["0-first"] = "x";
  published.Headers["zol-deployment-id"] = "another";
  published.Headers["zz-last"] = "y";
  // The opposite case: headers New sets are missing and must be added again, and the version and
  // user are wrong.
  ZOLEvent stale = published;
  stale.Version = 1;
  stale.User = "someone";
  stale.Headers.erase("__tenant");
  stale.Headers.erase("zol-event-source");
  const ZOLEvent records[] = {ZOLEvent{}, *New(nullptr), *New(payload()), published, stale};
  // Without a payload, a record that had one must also lose its content type header and both type
  // texts.
  for (bool withPayload : {true, false}) {
    for (const ZOLEvent& before : records) {
      SCOPED_TRACE(::testing::Message() << withPayload << " " << before.Headers.size());
      ZOLEvent e = before;
      PayloadPtr p = withPayload ? PayloadPtr(payload()) : nullptr;
      // Taken before the move, to show that the envelope holds the very object passed in and not a
      // clone.
      const ZOLEventPayload* given = p.get();
      Renew(e, std::move(p));
      // A fresh envelope is the reference for everything except the id and the time stamp, which
      // differ between two calls and are checked on their own.
      ZOLEvent want = *New(withPayload ? PayloadPtr(payload()) : nullptr);
      EXPECT_EQ(e.Version, want.Version);
      EXPECT_EQ(e.Type, want.Type);
      EXPECT_EQ(e.PayloadType, want.PayloadType);
      EXPECT_EQ(e.User, want.User);
      EXPECT_EQ(e.Headers, want.Headers);
      EXPECT_EQ(e.Payload.get(), given);
      EXPECT_EQ(e.ID.size(), 36u);
      EXPECT_NE(e.ID, before.ID);
      EXPECT_NE(e.ID, want.ID);
      EXPECT_TRUE(IsEventTimeStamp(e.TimeStamp)) << e.TimeStamp;
    }
  }
}

// Each of the first rows repairs the field the row before complained about, while the bad version
// 9 stays. This fixes the order id, timeStamp, type, version. Versions 1 and 2 are accepted.
TEST(Envelope, ValidateOrderAndVersions) {
  struct Case {
    std::string id, ts, type;
    std::int64_t version;
    std::string want;  // "" = valid
  } cases[] = {
      {"", "", "", 9, "missing required field: id"},
      {"i", "", "", 9, "missing required field: timeStamp"},
      {"i", "t", "", 9, "missing required field: type"},
      {"i", "t", "x", 3, "unsupported event version: 3"},
      {"i", "t", "x", 0, "unsupported event version: 0"},
      {"i", "t", "x", -1, "unsupported event version: -1"},
      {"i", "t", "x", 1, ""},
      {"i", "not a time", "x", 2, ""},  // the shape is not checked here
  };
  for (const auto& c : cases) {
    ZOLEvent e;
    e.ID = c.id;
    e.TimeStamp = c.ts;
    e.Type = c.type;
    e.Version = c.version;
    auto r = e.Validate();
    // A successful result gives an empty error text, so one comparison serves valid and invalid
    // rows.
    EXPECT_EQ(r.error().text(), c.want) << c.id << "/" << c.type << "/" << c.version;
  }
}

// A payload with a settable routing key.
class KeyPayload final : public ZOLEventPayload {
 public:
  explicit KeyPayload(std::string key) : key_(std::move(key)) {}
  std::string MediaType() const override { return "m"; }
  std::string PayloadType() const override { return "t"; }
  std::int64_t PayloadVersion() const override { return 1; }
  std::string RoutingKey() const override { return key_; }
  core::Result<void> Validate() const override { return core::Ok(); }
  core::Result<void> WriteJSON(core::JsonWriter& w) const override {
    w.BeginObject().EndObject();
    return core::Ok();
  }
  std::string String() const override { return "&{}"; }
  std::shared_ptr<ZOLEventPayload> Clone() const override { return std::make_shared<KeyPayload>(*this); }

 private:
  std::string key_;
};

// The envelope puts its type and a dot before the payload's key, or uses the type alone when the
// key is empty. A key beginning with "application." passes unchanged; the dot counts, so
// "applicationx" is prefixed like any other.
TEST(Envelope, RoutingKey) {
  struct Case {
    std::string payloadKey, want;
  } cases[] = {
      {"pass.fail", "notification.pass.fail"},
      {"", "notification"},
      {"application.x.y", "application.x.y"},
      {"applicationx", "notification.applicationx"},
  };
  for (const auto& c : cases) {
    ZOLEvent e;
    e.Type = "notification";
    e.Payload = std::make_shared<KeyPayload>(c.payloadKey);
    EXPECT_EQ(e.RoutingKey(), c.want) << c.payloadKey;
  }
}

TEST(Envelope, JSONMemberOrderAndNullPayload) {
  ZOLEvent e;
  e.Version = 2;
  e.ID = "id<1>";
  e.TimeStamp = testing::kStamp;
  e.Headers = {{"b", "2"}, {"a", "x&y"}};
  EXPECT_EQ(*e.MarshalJSON(),
            R"({"version":2,"id":"id\u003c1\u003e","type":"","payloadType":"",)"
            R"("timeStamp":"2018-03-02T15:10:57.123456-05:00","user":"",)"
            R"("headers":{"a":"x\u0026y","b":"2"},"payload":null})");
}

TEST(TimeStamps, Layout) {
  // 2018-03-02T20:10:57.1234567Z: the seventh fraction digit is cut, not rounded.
  auto t = core::Time::FromUnix(1520021457, 123456789);
  // The time carries the local zone, so this line needs the test process to run at -05:00. The
  // next one shows the same instant in UTC, with a numeric offset instead of "Z".
  EXPECT_EQ(TimeStamp(t), "2018-03-02T15:10:57.123456-05:00");
  EXPECT_EQ(TimeStamp(t.UTC()), "2018-03-02T20:10:57.123456+00:00");
}

// Two functions of different strictness are compared. The shape check wants exactly six fraction
// digits and a numeric offset, while Time takes other fraction lengths and "Z". Month 13 fails
// both, so the shape check looks at value ranges as well as at punctuation.
TEST(TimeStamps, ShapeCheckAndReading) {
  struct Case {
    std::string text;
    bool eventShape, reads;
  } cases[] = {
      {"2018-03-02T15:10:57.123456-05:00", true, true},
      {"2018-03-02T20:10:57.123456+00:00", true, true},
      {"2018-03-02T20:10:57.123456Z", false, true},
      {"2018-03-02T20:10:57Z", false, true},
      {"2018-03-02T15:10:57.123-05:00", false, true},
      {"2018-03-02T15:10:57.1234567-05:00", false, true},
      {"2018-03-02T15:10:57.123456-0500", false, false},
      {"2018-13-02T15:10:57.123456-05:00", false, false},
      {"yesterday", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEventTimeStamp(c.text), c.eventShape) << c.text;
    auto [t, err] = Time(c.text);
    EXPECT_EQ(!err, c.reads) << c.text;
    if (err) {
      // The current time comes with the error.
      auto now = core::Time::Now();
      // The clock moves between the two readings, hence a tolerance of under five seconds.
      EXPECT_LT(std::abs(now.Unix() - t.Unix()), 5) << c.text;
    }
  }
  auto [t, err] = Time("2018-03-02T20:10:57.5Z");
  ASSERT_FALSE(err);
  // The stamp is padded to six digits on writing, and the zone read from "Z" comes back as +00:00.
  EXPECT_EQ(TimeStamp(t), "2018-03-02T20:10:57.500000+00:00");
}

TEST(TimeStamps, ShapeCheckAgreesWithTheReader) {
  // The quick check must answer as the layout reader does, the edge cases
  // included; the reader is the reference.
  const char* cases[] = {
      "2024-02-29T23:59:59.999999+14:00", "2023-02-29T10:00:00.000000+00:00", "2000-02-29T10:00:00.000000-01:00",
      "1900-02-29T10:00:00.000000-01:00", "2018-04-31T10:00:00.000000+00:00", "2018-04-30T24:00:00.000000+00:00",
      "2018-04-30T23:60:00.000000+00:00", "2018-04-30T23:59:60.000000+00:00", "2018-04-30T23:59:59.000000+24:00",
      "2018-04-30T23:59:59.000000+25:00", "2018-04-30T23:59:59.000000+01:60", "2018-04-30T23:59:59.000000+01:61",
      "2018-00-10T10:00:00.000000+00:00", "2018-01-00T10:00:00.000000+00:00", "0000-01-01T00:00:00.000000+00:00",
      "2018-03-02T15:10:57,123456-05:00", "2018-03-02T5:10:57.123456-05:00",  "2018-03-02 15:10:57.123456-05:00",
      "2018-03-02T15:10:57.12345a-05:00", "2018-03-02T15:10:57.123456*05:00", "2018-03-02T15:10:57.123456-05:00 ",
      "2018-03-02T15:10:57.123456Z",
  };
  for (const char* c : cases) {
    // Only agreement is tested, with no fixed answers: if both sides changed in the same way, this
    // would still pass. The table covers leap years (2000 is one, 1900 is not), month lengths, the
    // upper limits of clock and offset, and wrong separators.
    EXPECT_EQ(IsEventTimeStamp(c), static_cast<bool>(core::ParseTime(core::kEventLayout, c))) << c;
  }
}

// POSIX zone texts count westward, so EST5 is -05:00 and IST-5:30 is +05:30. The first zone
// returns at the end to show that going back to an earlier zone is noticed too.
TEST(TimeStamps, NowFollowsTheClockAndTheZone) {
  struct Case {
    const char* tz;
    const char* offset;
  } cases[] = {{"EST5", "-05:00"}, {"UTC0", "+00:00"}, {"IST-5:30", "+05:30"}, {"EST5", "-05:00"}};
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old != nullptr ? old : "";
  for (const auto& c : cases) {
    // One after the other within the same second: the zone change is seen.
    setenv("TZ", c.tz, 1);
    tzset();
    core::EnvironmentChanged();
    auto before = core::Time::Now();
    std::string s = TimeStampNow();
    auto after = core::Time::Now();
    ASSERT_TRUE(IsEventTimeStamp(s)) << s;
    // The offset starts at index 26: 19 characters of date and time, the dot and six fraction
    // digits.
    EXPECT_EQ(s.substr(26), c.offset) << c.tz;
    auto t = core::ParseTime(core::kEventLayout, s);
    ASSERT_TRUE(t) << s;
    // Microseconds, truncated.
    EXPECT_GE(t->UnixNano(), before.UnixNano() / 1000 * 1000) << s;
    EXPECT_LE(t->UnixNano(), after.UnixNano()) << s;
  }
  // A variable that was not set is removed again, because an empty TZ is not the same as none.
  if (old != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  core::EnvironmentChanged();
}

TEST(TimeStamps, AFreshStampAndItsNearMisses) {
  const std::string now = TimeStampNow();
  // Each row replaces one character of a stamp just made; a zero character leaves it whole. Index
  // 13 is the first colon, 19 the dot, 20 to 25 the fraction and 26 the offset's sign. The full
  // length is 32, so one character more or less is refused below.
  struct Case {
    std::size_t at;
    char c;
    bool want;
  } cases[] = {
      {0, 0, true},      // unchanged
      {25, '9', true},   // another fraction of the same second
      {21, 'x', false},  // a fraction digit that is not one
      {19, 'x', false},
      {26, 'Z', false},  // another offset
      {13, '-', false},
  };
  for (const auto& c : cases) {
    std::string s = now;
    if (c.c != 0) s[c.at] = c.c;
    EXPECT_EQ(IsEventTimeStamp(s), c.want) << s;
  }
  EXPECT_FALSE(IsEventTimeStamp(now + "0"));
  EXPECT_FALSE(IsEventTimeStamp(now.substr(0, 31)));
}

TEST(Properties, TextForm) {
  EXPECT_EQ(PropertiesString({}), "[]");
  EXPECT_EQ(PropertiesString({{"k", "v"}}), "[k:v]");
  EXPECT_EQ(PropertiesString({{"a", "1"}, {"b", "2"}}), "[a:1, b:2]");
}

// A key may have up to 32 characters. Its parts between dots must not be empty and cannot start
// with a digit, but may contain a hyphen or start with an underscore. An empty key is reported as
// invalid, and an empty property set passes.
TEST(Properties, ValidateKeys) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {std::string(32, 'k'), ""},
      {std::string(33, 'k'), "the property key is too long: " + std::string(33, 'k')},
      {"_a.b-c", ""},
      {"a..b", "invalid property key: a..b"},
      {".a", "invalid property key: .a"},
      {"a.", "invalid property key: a."},
      {"1a", "invalid property key: 1a"},
      {"", "invalid property key: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateProperties({{c.key, "v"}}).error().text(), c.want) << c.key;
  }
  EXPECT_TRUE(ValidateProperties({}));
}

// The node name is left out only when the answer has both an error and an empty name. A name that
// comes with an error is still used, and an empty name without an error is stored as it is.
TEST(Properties, DefaultsFollowTheNodeNameAnswer) {
  using Answer = std::pair<std::string, core::Error>;
  struct Case {
    Answer answer;
    bool hasNode;
    std::string node;
  } cases[] = {
      {{"node1", core::Error()}, true, "node1"},
      {{"", core::Error()}, true, ""},
      {{"", core::Error::New("connection refused")}, false, ""},
      {{"stale", core::Error::New("timeout")}, true, "stale"},
  };
  for (const auto& c : cases) {
    // The answer is captured by value because the source stays installed after this loop variable
    // is gone.
    SetNodeNameSource([a = c.answer] { return a; });
    Properties p = DefaultPayloadProperties();
    EXPECT_EQ(p.at("hostname"), "testhost");
    EXPECT_EQ(p.count("consulNodeName"), c.hasNode ? 1u : 0u) << c.node;
    if (c.hasNode) {
      EXPECT_EQ(p.at("consulNodeName"), c.node);
    }
  }
  SetNodeNameSource([] { return Answer("node1", core::Error()); });
}

TEST(Properties, DefaultsSeeANewHostAndSourceAtOnceAndAskAgainAfterAnError) {
  setenv("KIV_HOSTNAME", "first", 1);
  core::EnvironmentChanged();
  EXPECT_EQ(DefaultPayloadProperties().at("hostname"), "first");
  setenv("KIV_HOSTNAME", "second", 1);
  core::EnvironmentChanged();
  EXPECT_EQ(DefaultPayloadProperties().at("hostname"), "second");

  int asked = 0;
  // This source refers to a local variable, so it must be replaced before the test returns; the
  // calls further down do that.
  SetNodeNameSource([&asked] {
    ++asked;
    return std::pair<std::string, core::Error>("", core::Error::New("refused"));
  });
  EXPECT_EQ(DefaultPayloadProperties().count("consulNodeName"), 0u);
  EXPECT_EQ(DefaultPayloadProperties().count("consulNodeName"), 0u);
  // Two calls must ask twice; had the first failure been remembered, the count would be 1.
  EXPECT_EQ(asked, 2);  // a failed answer is not kept

  SetNodeNameSource([] { return std::pair<std::string, core::Error>("node9", core::Error()); });
  EXPECT_EQ(DefaultPayloadProperties().at("consulNodeName"), "node9");
  // Puts back the host name and node name that other tests read.
  setenv("KIV_HOSTNAME", "testhost", 1);
  core::EnvironmentChanged();
  SetNodeNameSource([] { return std::pair<std::string, core::Error>("node1", core::Error()); });
}

// Unwrapping "a" gives an object that is not searched again, so its "b" keeps the pair. "c" stays
// because its second element is text, and "g" because lists are not entered. "d" is a plain object
// and is searched, so "e" becomes 7. A list or null as the second element also counts as non-text.
TEST(Application, UnJava) {
  json body = json::parse(R"({
    "a": ["cls.A", {"b": ["cls.B", 5]}],
    "c": ["x", "y"],
    "d": {"e": ["cls.E", 7]},
    "f": ["cls.L", [1, 2]],
    "g": [{"h": ["cls.H", 1]}, 2],
    "i": ["cls.N", null]
  })");
  UnJava(body);
  EXPECT_EQ(body, json::parse(R"({
    "a": {"b": ["cls.B", 5]},
    "c": ["x", "y"],
    "d": {"e": 7},
    "f": [1, 2],
    "g": [{"h": ["cls.H", 1]}, 2],
    "i": null
  })"));
}

// Reading accepts every one of these bodies; only writing insists on an object. The refusal shows
// the body in a plain form of its own: list elements without commas, text without quotes, 1000000
// as 1e+06 and null as <nil>.
TEST(Application, WritingNeedsAnObjectBody) {
  struct Case {
    const char* body;
    const char* want;  // JSON or error text
    bool ok;
  } cases[] = {
      {"{}", "{}", true},
      {R"({"z":1,"a":["cls",{"n":0.5}],"s":"<&>"})", R"({"a":{"n":0.5},"s":"\u003c\u0026\u003e","z":1})", true},
      {"[1,2]", "unsupported application payload: [1 2]", false},
      {R"("text")", "unsupported application payload: text", false},
      {"1000000", "unsupported application payload: 1e+06", false},
      {"null", "unsupported application payload: <nil>", false},
  };
  for (const auto& c : cases) {
    ApplicationPayload p;
    ASSERT_TRUE(p.UnmarshalJSON(c.body)) << c.body;
    auto out = p.MarshalJSON();
    if (c.ok) {
      EXPECT_EQ(*out, c.want);
    } else {
      EXPECT_EQ(out.error().text(), c.want);
    }
  }
}

// White space around the value is allowed, but a second value, trailing text or no value at all is
// an error.
TEST(Application, UnmarshalKeepsMediaTypeAndReadsOneValue) {
  ApplicationPayload p("orders", "application/x-orders", json());
  ASSERT_TRUE(p.UnmarshalJSON(" {\"n\": 12} \n"));
  EXPECT_EQ(p.MediaType(), "application/x-orders");
  EXPECT_TRUE(p.Body["n"].is_number_unsigned()) << "an integer stays one";
  EXPECT_FALSE(p.UnmarshalJSON("{} {}"));
  EXPECT_FALSE(p.UnmarshalJSON("{} x"));
  EXPECT_FALSE(p.UnmarshalJSON(""));
}

// The version is read from the third list element, as an integer or as text holding one: "3" gives
// 3 and 4 gives 4. A fraction, text that is no number, a missing member, a shorter list or an
// object body gives 0 instead of an error.
TEST(Application, PayloadVersion) {
  struct Case {
    const char* body;
    std::int64_t want;
  } cases[] = {
      {R"(["cls", 0, {"version": "3"}])", 3},
      {R"(["cls", 0, {"version": 4}])", 4},
      {R"(["cls", 0, {"version": 4.5}])", 0},
      {R"(["cls", 0, {"version": ""}])", 0},
      {R"(["cls", 0, {"version": "x"}])", 0},
      {R"(["cls", 0, {}])", 0},
      {R"(["cls", {"version": 3}])", 0},
      {R"(["cls", 0, 5])", 0},
      {R"({"version": 3})", 0},
  };
  for (const auto& c : cases) {
    ApplicationPayload p;
    ASSERT_TRUE(p.UnmarshalJSON(c.body));
    EXPECT_EQ(p.PayloadVersion(), c.want) << c.body;
  }
  ApplicationPayload p("orders", "", json::object());
  EXPECT_EQ(p.RoutingKey(), "application.orders");
  EXPECT_EQ(p.PayloadType(), "orders");
  EXPECT_TRUE(p.Validate());
}

}  // namespace
}  // namespace event
