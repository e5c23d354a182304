/*
 * Runs consul::APIClient against a ConsulTestServer and checks both ends of each exchange: the
 * decoded result the caller gets, and the target and headers the server logged. The fixture's
 * tests share one setup of a server that wants a token, one extra node and two instances of a
 * service. Keys are planted or read back on the server directly, so a client mistake in one
 * direction can't hide one in the other. Faults replace the server's answer where a test needs a
 * status or body it would not give by itself. The connection tests build their own server, and the
 * JSON test needs none.
 */
#include "common/consul/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "testing/consul_test_server.h"

namespace consul {
namespace {

// GoogleTest builds a new fixture object for each test, so keys, log entries and faults never
// carry over from one test to the next.
class RawClient : public ::testing::Test {
 protected:
  // config() reads server_.address(), so server_ has to be constructed first; that follows from
  // the order in which the members are declared, not from this list.
  RawClient() : server_(fixture()), client_(config()) {}

  // Static because it runs to build server_, before any member of the fixture exists.
  static ztest::Config fixture() {
    ztest::Config cfg;
    cfg.token = "tok";
    cfg.nodes = {ztest::NodeSpec{.name = "n2", .address = "10.0.0.2", .meta = {{"rack", "r1"}}}};
    // The two instances differ on purpose: web1 sits on n2 with no address of its own and a
    // warning check, web2 names no node or check but has its own address.
    cfg.services = {
        ztest::ServiceSpec{.id = "web1", .name = "web", .node = "n2", .tags = {"https", "<b>"}, .port = 443,
                           .checks = {ztest::CheckSpec{.id = "web-check", .status = "warning"}}},
        ztest::ServiceSpec{.id = "web2", .name = "web", .tags = {"http"}, .address = "10.0.0.9", .port = 80},
    };
    return cfg;
  }
  // The token has to equal the one in fixture(); a client without it gets a 403, as the anonymous
  // client further down shows.
  ClientConfig config() const {
    ClientConfig c;
    c.Address = server_.address();
    c.Token = "tok";
    return c;
  }
  // Path and query as the server received them, still percent-encoded. It sees the latest request
  // only, so read it before making another call.
  std::string lastTarget() const { return server_.log().last().target; }

  ztest::ConsulTestServer server_;
  APIClient client_;
};

TEST_F(RawClient, KeyValueRequestsAndAnswers) {
  server_.SetKey("a/b/c", "1");
  server_.SetKey("a/d", "2");
  // A key equal to the listed prefix. It has no separator after the prefix, so the key listing
  // returns it uncut, beside "a/b/" (cut from a/b/c) and "a/d".
  server_.SetKey("a/", "");

  auto keys = client_.KVKeys("a/", "/");
  ASSERT_TRUE(keys) << keys.error().text();
  // The separator is a query value and its "/" is encoded, while the "/" in the path stays as it
  // is.
  EXPECT_EQ(lastTarget(), "/v1/kv/a/?keys&separator=%2F");
  EXPECT_EQ(*keys, (std::vector<std::string>{"a/", "a/b/", "a/d"}));
  EXPECT_EQ(client_.KVKeys("zzz/", "/").value().size(), 0u);  // 404 is an empty listing

  auto list = client_.KVList("a");
  ASSERT_TRUE(list);
  EXPECT_EQ(lastTarget(), "/v1/kv/a?recurse");
  ASSERT_EQ(list->size(), 3u);
  // Entries come in key order, not in the order they were set: "a/", "a/b/c", "a/d".
  EXPECT_EQ((*list)[1].Key, "a/b/c");
  EXPECT_EQ((*list)[1].Value, "1");
  EXPECT_EQ((*list)[0].Value, "");
  EXPECT_EQ(client_.KVList("none/").value().size(), 0u);

  auto entry = client_.KVGet("a/d");
  // Two layers: the Result says whether the request worked, the optional inside whether the key
  // exists. A missing key is therefore a success holding nullopt, which is why value() can be
  // called on it below.
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->Value, "2");
  EXPECT_EQ((*entry)->ModifyIndex, server_.GetKey("a/d")->modify_index);
  EXPECT_FALSE(client_.KVGet("a/zz").value());
  EXPECT_EQ(server_.log().last().header("X-Consul-Token"), "tok");
}

// A dot segment would be resolved on the way and address another key (or
// the whole store): such keys never leave the client.
TEST_F(RawClient, DotSegmentsAreRefused) {
  server_.SetKey("config/a", "1");
  // Emptied so that the count after the loop covers only what these calls sent.
  server_.log().clear();
  for (std::string key : {"x/../config", "..", "./config", "config/.", "x/../", "/../config", "a/./b"}) {
    // The message quotes the key as the caller passed it, so "/../config" keeps its leading slash
    // here.
    const std::string want = "invalid key \"" + key + "\": a key has no \".\" or \"..\" segments";
    EXPECT_EQ(client_.KVGet(key).error().text(), want);
    EXPECT_EQ(client_.KVList(key).error().text(), want);
    EXPECT_EQ(client_.KVKeys(key, "/").error().text(), want);
    EXPECT_EQ(client_.KVPut(key, "v").error().text(), want);
    EXPECT_EQ(client_.KVDeleteKey(key).error().text(), want);
    EXPECT_EQ(client_.KVDeleteTree(key).error().text(), want);
  }
  EXPECT_EQ(server_.log().size(), 0u);
  EXPECT_TRUE(server_.GetKey("config/a"));
  // Dots inside a segment are ordinary characters.
  for (std::string key : {"a..b", ".hidden/x", "x/...", "v1.2/..x"}) {
    ASSERT_TRUE(client_.KVPut(key, "v")) << key;
    EXPECT_TRUE(server_.GetKey(key)) << key;
  }
}

TEST_F(RawClient, ConditionalWritesAndDeletes) {
  // A failed condition is the value false and not an error, so value() is valid for both outcomes.
  EXPECT_TRUE(client_.KVPut("lock", "me", {.CAS = 0}).value());
  EXPECT_EQ(lastTarget(), "/v1/kv/lock?cas=0");
  EXPECT_FALSE(client_.KVPut("lock", "you", {.CAS = 0}).value());
  EXPECT_EQ(server_.GetKey("lock")->value, "me");

  EXPECT_TRUE(client_.KVPut("f", "x", {.Flags = 42}).value());
  EXPECT_EQ(lastTarget(), "/v1/kv/f?flags=42");
  EXPECT_EQ(server_.GetKey("f")->flags, 42u);

  uint64_t index = server_.GetKey("lock")->modify_index;
  // One past the current ModifyIndex can't match, so the key has to survive this call and still be
  // there for the matching delete.
  EXPECT_FALSE(client_.KVDeleteKey("lock", index + 1).value());
  EXPECT_TRUE(server_.GetKey("lock"));
  EXPECT_TRUE(client_.KVDeleteKey("lock", index).value());
  EXPECT_EQ(lastTarget(), "/v1/kv/lock?cas=" + std::to_string(index));
  EXPECT_FALSE(server_.GetKey("lock"));

  // "/" loses its leading slash and becomes the empty key, so both spellings have to be refused
  // alike.
  for (const char* empty : {"", "/"}) {
    EXPECT_FALSE(client_.KVPut(empty, "v")) << empty;
    EXPECT_FALSE(client_.KVGet(empty)) << empty;
    EXPECT_FALSE(client_.KVDeleteKey(empty)) << empty;
    auto tree = client_.KVDeleteTree(empty);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().text(), "refusing to delete the whole key/value store");
  }
  server_.SetKey("t/1", "1");
  server_.SetKey("u", "1");
  ASSERT_TRUE(client_.KVDeleteTree("t/"));
  EXPECT_EQ(server_.Entries().size(), 2u);  // f and u
  ASSERT_TRUE(client_.KVDeleteAll());
  EXPECT_EQ(lastTarget(), "/v1/kv/?recurse");
  EXPECT_EQ(server_.Entries().size(), 0u);
}

// Numbers a hostile or broken server sends outside the field's range read
// as absent instead of being cast.
TEST_F(RawClient, TransactionsCommitOrRollBackWhole) {
  server_.SetKey("t/old", "o");
  const uint64_t old = server_.GetKey("t/old")->modify_index;
  using Ops = std::vector<KVTxnOp>;
  // The value holds a NUL byte, so its length is given: x, NUL, <, y, > make 5 bytes, where a
  // plain literal would stop after the x. The cas with index 0 creates t/b, since it does not
  // exist yet.
  auto done = client_.KVTxn(Ops{{"set", "/t/a", std::string("x\0<y>", 5), 7, 0},
                                {"cas", "t/b", "", std::nullopt, 0},
                                {"check-index", "t/old", "", std::nullopt, old},
                                {"get", "t/old", "", std::nullopt, 0},
                                {"delete", "t/none", "", std::nullopt, 0}});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->Committed);
  EXPECT_TRUE(done->Errors.empty());
  // Five operations give four entries: the delete of the absent t/none succeeds but adds none. The
  // get is thus still at index 3.
  ASSERT_EQ(done->Results.size(), 4u);
  EXPECT_EQ(done->Results[0].Key, "t/a");
  EXPECT_EQ(done->Results[0].Flags, 7u);
  EXPECT_EQ(done->Results[3].Value, "o");
  EXPECT_EQ(server_.GetKey("t/a")->value, std::string("x\0<y>", 5));
  EXPECT_EQ(server_.GetKey("t/a")->flags, 7u);
  EXPECT_EQ(server_.GetKey("t/b")->value, "");
  EXPECT_EQ(server_.log().last().header("X-Consul-Token"), "tok");

  // Rolled back, read whole or for the outcome alone: the reason named,
  // nothing written.
  using Txn = core::Result<KVTxnResult> (APIClient::*)(std::span<const KVTxnOp>) const;
  for (Txn txn : {&APIClient::KVTxn, &APIClient::KVTxnWrite}) {
    // The delete alone would succeed; the cas with index 0 fails because t/b exists by now, giving
    // OpIndex 1. t/a must then still be there, which also leaves the second pass the same starting
    // state.
    auto refused = (client_.*txn)(Ops{{"delete", "t/a", "", std::nullopt, 0}, {"cas", "t/b", "z", std::nullopt, 0}});
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_FALSE(refused->Committed);
    ASSERT_EQ(refused->Errors.size(), 1u);
    EXPECT_EQ(refused->Errors[0].OpIndex, 1);
    EXPECT_EQ(refused->Errors[0].What, "failed to set key \"t/b\", index is stale");
    EXPECT_TRUE(server_.GetKey("t/a"));
  }
  // Committed writes whose entries are not read.
  auto written = client_.KVTxnWrite(Ops{{"set", "t/w", "w", std::nullopt, 0}});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(written->Committed);
  EXPECT_TRUE(written->Results.empty());
  EXPECT_EQ(server_.GetKey("t/w")->value, "w");

  // Refused before anything is sent.
  server_.log().clear();
  // 65 operations, one over the limit; each is valid by itself, so only the count can cause the
  // refusal.
  std::vector<KVTxnOp> many(kMaxTxnOps + 1, KVTxnOp{"set", "t/m", "v", std::nullopt, 0});
  EXPECT_FALSE(client_.KVTxn(many));
  EXPECT_FALSE(client_.KVTxn(Ops{{"set", "t/../x", "v", std::nullopt, 0}}));
  EXPECT_EQ(server_.log().size(), 0u);
  // Another status is an error with it.
  server_.AddFault({.method = "PUT", .path_prefix = "/v1/txn", .status = 500, .body = "raft down"});
  auto failed = client_.KVTxn(Ops{{"set", "t/c", "v", std::nullopt, 0}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Unexpected response code: 500 (raft down)");
}

TEST_F(RawClient, OutOfRangeNumbersReadAsAbsent) {
  // Each is outside what an int port can hold: far too large or small, 2^32, a fraction, and 2^64,
  // which is one more than a uint64_t takes.
  for (const char* port : {"1e300", "-1e300", "4294967296", "2.5", "18446744073709551616"}) {
    // Removes the previous pass's fault, so this port is answered from its own body.
    server_.ClearFaults();
    server_.AddFault({.method = "GET", .path_prefix = "/v1/health/service/web", .status = 200,
                      .body = std::string(R"([{"Node":{"Node":"n","CreateIndex":1e300},"Service":{"ID":"w","Port":)") + port + "}}]"});
    auto entries = client_.HealthService("web");
    ASSERT_TRUE(entries) << port << ": " << entries.error().text();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].Service.Port, 0) << port;
    EXPECT_EQ((*entries)[0].Node.CreateIndex, 0u) << port;
    // A number that can't be used costs only its own field; the rest of the entry is still
    // decoded.
    EXPECT_EQ((*entries)[0].Service.ID, "w");
  }
  server_.ClearFaults();
  server_.AddFault({.method = "GET", .path_prefix = "/v1/catalog/service/web", .status = 200,
                    .body = R"([{"ServiceID":"w","ServicePort":65535,"ModifyIndex":7.0}])"});
  auto ok = client_.CatalogServiceEntries("web");
  ASSERT_TRUE(ok && ok->size() == 1u);
  EXPECT_EQ((*ok)[0].ServicePort, 65535);
  // 7.0 is written with a fraction part but is a whole number, so it is taken as 7, unlike 2.5
  // above.
  EXPECT_EQ((*ok)[0].ModifyIndex, 7u);
}

TEST_F(RawClient, CatalogueHealthStatusAndAgent) {
  auto services = client_.CatalogServices();
  ASSERT_TRUE(services) << services.error().text();
  EXPECT_EQ(lastTarget(), "/v1/catalog/services");
  ASSERT_TRUE(services->count("web"));
  auto tags = services->at("web");
  // The tags are gathered from both instances; sorting keeps the check independent of the order
  // they arrive in.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"<b>", "http", "https"}));
  EXPECT_TRUE(services->count("consul"));

  auto entries = client_.CatalogServiceEntries("web");
  ASSERT_TRUE(entries);
  EXPECT_EQ(lastTarget(), "/v1/catalog/service/web");
  ASSERT_EQ(entries->size(), 2u);
  // Picks web1 by its id, since the order of the registrations is not assumed. The size check
  // above makes both indexes valid.
  const CatalogService* web1 = (*entries)[0].ServiceID == "web1" ? &(*entries)[0] : &(*entries)[1];
  EXPECT_EQ(web1->Node, "n2");
  EXPECT_EQ(web1->Address, "10.0.0.2");
  EXPECT_EQ(web1->ServiceAddress, "");
  EXPECT_EQ(web1->ServicePort, 443);
  // If NodeMeta were nullopt, at() on the empty map would throw and fail the test, instead of an
  // empty optional being dereferenced.
  EXPECT_EQ(web1->NodeMeta.value_or(StringMap{}).at("rack"), "r1");
  EXPECT_EQ(client_.CatalogServiceEntries("nothing").value().size(), 0u);

  auto nodes = client_.CatalogNodes();
  ASSERT_TRUE(nodes);
  // n2 from the fixture and one node the server adds itself.
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ(lastTarget(), "/v1/catalog/nodes");

  auto health = client_.HealthService("web");
  ASSERT_TRUE(health);
  EXPECT_EQ(lastTarget(), "/v1/health/service/web");
  ASSERT_EQ(health->size(), 2u);
  for (const auto& e : *health) {
    // Holds for web2 as well, although the fixture gives it no check.
    EXPECT_FALSE(e.Checks.empty());
    if (e.Service.ID == "web2") {
      EXPECT_EQ(e.Service.Address, "10.0.0.9");
    }
  }

  auto checks = client_.HealthNode("n2");
  ASSERT_TRUE(checks);
  EXPECT_EQ(lastTarget(), "/v1/health/node/n2");
  std::vector<std::string> ids;
  for (const auto& c : *checks) ids.push_back(c.CheckID + "=" + c.Status);
  // The fixture defines only web-check; serfHealth comes from the server. The order of the two is
  // part of the expectation.
  EXPECT_EQ(ids, (std::vector<std::string>{"serfHealth=passing", "web-check=warning"}));

  EXPECT_EQ(client_.StatusLeader().value(), "127.0.0.1:8300");
  server_.SetLeader(std::nullopt);
  EXPECT_EQ(client_.StatusLeader().value(), "");

  auto self = client_.AgentSelf();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->NodeName, "ztest-node");
  EXPECT_EQ(self->Datacenter, "dc1");
}

TEST_F(RawClient, EveryRequestCarriesTheTokenAndFailuresCarryTheStatus) {
  (void)client_.CatalogServices();
  (void)client_.HealthNode("n2");
  (void)client_.KVPut("x", "1");
  for (const auto& r : server_.log().entries()) EXPECT_EQ(r.header("X-Consul-Token"), "tok") << r.target;

  // With Token left empty the header is omitted altogether, not sent with an empty value.
  APIClient anonymous(ClientConfig{.Address = server_.address()});
  auto denied = anonymous.CatalogNodes();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "Unexpected response code: 403 (Permission denied)");
  EXPECT_FALSE(server_.log().last().has_header("X-Consul-Token"));
}

TEST_F(RawClient, ListingsAreDecodedEntryByEntryAndBadAnswersRefused) {
  struct Case {
    std::string body;
    std::string want;  // the error, or "" for an empty listing
  } cases[] = {
      {"null", ""},
      {"[]", ""},
      {R"({"Key":"a"})", "invalid answer from /v1/kv/p: not a list"},
      {R"([{"Key":"a","Value":"%%"}])", "invalid answer from /v1/kv/p: value is not base64"},
      {R"([{"Key":"a"},)", "invalid answer from /v1/kv/p: json: unexpected end of input"},
  };
  for (const auto& c : cases) {
    server_.ClearFaults();
    // Status 200 lets the answer pass the status check, so an error can only come from decoding
    // the body. In the last case one entry is complete before the input ends, and KVList still
    // returns the error, not a partial list.
    server_.AddFault(ztest::Fault{.path_prefix = "/v1/kv/p", .times = 0, .status = 200, .body = c.body});
    auto list = client_.KVList("p");
    if (c.want.empty()) {
      ASSERT_TRUE(list) << c.body << ": " << list.error().text();
      EXPECT_TRUE(list->empty()) << c.body;
    } else {
      ASSERT_FALSE(list) << c.body;
      EXPECT_EQ(list.error().text(), c.want) << c.body;
    }
  }
  // The fault's prefix /v1/kv/p also matches requests for "p/", so it must go before the real keys
  // are listed.
  server_.ClearFaults();
  for (int i = 0; i < 3; ++i) server_.SetKey("p/" + std::to_string(i), std::string(i, 'v'));
  std::vector<std::string> seen;
  ASSERT_TRUE(client_.KVListEach("p/", [&](KVPair&& kv) { seen.push_back(kv.Key + "=" + kv.Value); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"p/0=", "p/1=v", "p/2=vv"}));
}

TEST(ClientConnections, ThreadsKeepTheirConnectionUnlessReuseIsOff) {
  ztest::Config cfg;
  // Short enough for the sleep near the end to outlast it.
  cfg.idle_timeout = std::chrono::seconds(1);
  ztest::ConsulTestServer server(cfg);
  // Returns the client-side port of each request since the last call, then empties the log.
  // Requests with the same port came over the same connection.
  auto ports = [&] {
    std::vector<int> out;
    for (const auto& r : server.log().entries()) out.push_back(r.remote_port);
    server.log().clear();
    return out;
  };
  APIClient kept(ClientConfig{.Address = server.address()});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept.KVPut("k", std::to_string(i)));
  std::vector<int> first = ports();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(std::count(first.begin(), first.end(), first[0]), 3) << "one connection for the thread";

  std::thread other([&] { (void)kept.KVGet("k"); });
  // Joined before this thread sends again, which fixes the log order: two[0] is the other thread's
  // request, two[1] this one's.
  other.join();
  ASSERT_TRUE(kept.KVGet("k"));
  std::vector<int> two = ports();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0], two[1]) << "another thread has its own";
  EXPECT_EQ(two[1], first[0]);

  APIClient fresh(ClientConfig{.Address = server.address(), .ReuseConnections = false});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh.KVPut("k", "v"));
  std::vector<int> each = ports();
  // std::unique drops only neighbouring duplicates, so the ports are sorted first; getting end()
  // back means that none repeated.
  std::sort(each.begin(), each.end());
  EXPECT_EQ(std::unique(each.begin(), each.end()), each.end()) << "a connection per request";

  // The server closes the idle connection; the next request connects anew.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto after = kept.KVGet("k");
  ASSERT_TRUE(after) << after.error().text();
  // The request succeeded and came from a new port, so the closed connection was replaced without
  // the caller seeing an error.
  EXPECT_NE(ports().at(0), first[0]);
}

TEST(CatalogServiceJSON, MemberOrderAndEscapes) {
  CatalogService s;
  s.ID = "id1";
  s.Node = "n1";
  s.Address = "10.0.0.1";
  s.Datacenter = "dc1";
  // Given with wan first, printed with lan first, because the map sorts its keys.
  s.TaggedAddresses = StringMap{{"wan", "1.2.3.4"}, {"lan", "10.0.0.1"}};
  s.ServiceID = "web1";
  s.ServiceName = "web";
  s.ServiceTags = std::vector<std::string>{"a&b", "<x>"};
  s.ServicePort = 8080;
  s.CreateIndex = 5;
  s.ModifyIndex = 7;
  EXPECT_EQ(ToJSON(s), R"({
  "ID": "id1",
  "Node": "n1",
  "Address": "10.0.0.1",
  "Datacenter": "dc1",
  "TaggedAddresses": {
    "lan": "10.0.0.1",
    "wan": "1.2.3.4"
  },
  "NodeMeta": null,
  "ServiceID": "web1",
  "ServiceName": "web",
  "ServiceAddress": "",
  "ServiceTags": [
    "a\u0026b",
    "\u003cx\u003e"
  ],
  "ServicePort": 8080,
  "ServiceEnableTagOverride": false,
  "CreateIndex": 5,
  "ModifyIndex": 7
})");
}

}  // namespace
}  // namespace consul
