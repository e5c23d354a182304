/*
 * Gives the tracker's tests a Consul server to talk to, event JSON to publish and a one-line text
 * form of the ring to compare. Constructing ConsulFixture points the process's Consul client at
 * its server, and ringText then reads through that same client, while flagsHead asks the server
 * directly. The message catalogs are registered once, before the first test runs.
 */
#include "alerttrack/alerttrack_testenv.h"

#include <gtest/gtest.h>

#include "alerttrack/resources/assets.h"
#include "alerttrack/ring.h"
#include "common/consul/consul.h"
#include "common/event/metric/metric.h"
#include "common/event/notification/notification.h"
#include "common/event/parse/parse.h"
#include "common/logging/logging.h"
#include "common/translate/translate.h"

namespace alerttrack::testenv {

namespace {

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    translate::SetLocale("en");
    logging::Default().SetLevel(logging::Level::warn);
    auto r = translate::AddCatalogs({alerttrack::resources::EmbeddedFiles, "resources"});
    ASSERT_TRUE(r) << r.error().text();
  }
};

// Registration happens during static initialization because gtest wants environments added before
// RUN_ALL_TESTS; gtest owns and deletes the object.
const auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

std::string envelope(event::PayloadPtr payload) {
  auto e = event::New(std::move(payload));
  EXPECT_TRUE(e);
  auto text = e->MarshalJSON();
  EXPECT_TRUE(text) << text.error().text();
  return text ? *text : "";
}

}  // namespace

ConsulFixture::ConsulFixture(const std::string& token) {
  env.Set("CONSUL_HTTP_ADDR", consul.address());
  // Cleared first, so that a token or configuration inherited from the calling shell cannot
  // replace the fixture's own.
  for (const char* name : {"CONSUL_HTTP_TOKEN", "CONSUL_TOKEN", "CONSUL_TOKEN_FILE", "KIV_CONSUL_CONF"}) {
    env.Unset(name);
  }
  if (!token.empty()) {
    consul.SetToken(token);
    env.Set("CONSUL_HTTP_TOKEN", token);
  }
  consul::Initialize();
}

ConsulFixture::~ConsulFixture() = default;

std::string alertEvent(const std::string& message) {
  auto p = event::notification::NewBase();
  p->Level = event::notification::Level::alert;
  p->Message = message;
  return envelope(p);
}

std::string metricEvent() { return envelope(event::metric::NewPayload("disk", "1.0")); }

std::string ringText(const ztest::ConsulTestServer& consul) {
  (void)consul;
  auto client = consul::Client();
  if (!client) return client.error().text();
  auto view = ReadRing(*client);
  if (!view) return view.error().text();
  std::string out = std::to_string(view->count) + "/" + std::to_string(view->head) + ":";
  for (const auto& a : view->alerts) {
    auto p = event::parse::Payload("notification", a.payload);
    // A payload that does not parse, or parses to another type, still prints "-", which keeps the
    // later messages in their positions.
    auto* n = p ? dynamic_cast<const event::notification::Payload*>(p->get()) : nullptr;
    out += " " + (n ? n->AsBase().Message : std::string("-"));
  }
  return out;
}

long long flagsHead(const ztest::ConsulTestServer& consul) {
  auto kv = consul.GetKey(CountKey());
  // The flags hold head + 1, so 6 means head 5 and 0 means that none is recorded.
  if (!kv || kv->flags == 0) return -1;
  return static_cast<long long>(kv->flags - 1);
}

}  // namespace alerttrack::testenv
