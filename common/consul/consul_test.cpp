/*
 * Runs the Consul operations against a test server and checks their results as well as the
 * requests the server logged. The fixture points the environment at its own server and calls
 * Initialize(), which copies the variables into the process-wide settings; a test that changes a
 * variable later must call Initialize() again before the operations see it. AggregatedStatus is
 * tested without a server. Most NodeNameCache tests inject a clock moved by hand, so the 60 s and
 * 20 s limits are crossed without waiting, while the last two tests measure real time against a
 * stalled server.
 */
#include "common/consul/consul.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/consul_testenv.h"
#include "testing/consul_test_server.h"

namespace consul {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A test server with a required token and the settings pointed at it.
class ConsulOps : public ::testing::Test {
 protected:
  // The environment must be set before Initialize(), which reads it once; in the other order the
  // settings would keep the earlier address and token.
  ConsulOps() : server_(ztest::Config{.token = "secret"}) {
    env_.UseServer(server_.address(), "secret");
    Initialize();
  }
  ~ConsulOps() override { Initialize(); }  // back to the environment restored

  // The delete tests compare the whole vector, so they rely on Entries() giving byte order:
  // "k/sub" comes before "k2" because '/' sorts below '2'.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : server_.Entries()) out.push_back(e.key);
    return out;
  }

  // Declared before server_, so it is built first and destroyed last.
  testenv::CleanEnv env_;
  ztest::ConsulTestServer server_;
};

TEST_F(ConsulOps, KVGetAndPutSendTheTokenAndEncodedKeys) {
  // The space and the percent sign must arrive as %20 and %25, while the "/" stays a path
  // separator.
  ASSERT_TRUE(KVPut("dir/a b%", "v 1"));
  auto put = server_.log().last();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/v1/kv/dir/a%20b%25");
  EXPECT_EQ(put.header("X-Consul-Token"), "secret");
  EXPECT_EQ(put.body, "v 1");

  auto v = KVGet("/dir/a b%");  // one leading "/" is dropped
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, "v 1");
  auto get = server_.log().last();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/v1/kv/dir/a%20b%25");
  EXPECT_EQ(get.header("X-Consul-Token"), "secret");

  // A key with an empty value exists: the fallback "x" would show up only if KVGet returned an
  // error such as ErrKeyNotExist.
  server_.SetKey("empty", "");
  EXPECT_EQ(KVGet("empty").value_or("x"), "");
}

// Callers tell a missing key from a failed read with Is(), so the two must never be mixed up.
TEST_F(ConsulOps, KVGetErrors) {
  auto missing = KVGet("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrKeyNotExist()));
  EXPECT_EQ(missing.error().text(), "the key does not exist");

  // The key is still missing here, but the server fails before it can say so; the result must be
  // the server's error and not ErrKeyNotExist.
  server_.AddFault({.method = "GET", .path_prefix = "/v1/kv/", .status = 500, .body = "boom"});
  auto failed = KVGet("nope");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(ErrKeyNotExist()));
  EXPECT_EQ(failed.error().text(), "Unexpected response code: 500 (boom)");

  // Only the server's token changes. The settings still send "secret", so the read and the write
  // are both denied.
  server_.SetToken("other");
  auto denied = KVGet("nope");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "Unexpected response code: 403 (Permission denied)");
  auto putDenied = KVPut("k", "v");
  ASSERT_FALSE(putDenied);
  EXPECT_EQ(putDenied.error().text(), "Unexpected response code: 403 (Permission denied)");
}

// "a/", "a/x" and "a/y/z" lie below the folder and must go. "ab" and "a-b" only share its first
// letter, and "b/a/x" has "a/" further in, so they stay.
TEST_F(ConsulOps, KVDeleteOfAFolderRemovesTheTreeBelowIt) {
  for (const char* k : {"a", "a/", "a/x", "a/y/z", "ab", "a-b", "b/a/x"}) server_.SetKey(k, "1");
  // With the key "a" gone, KVDelete's read finds nothing and it takes the folder path; were "a"
  // still there, only that one key would be deleted.
  server_.DeleteKey("a");  // "a" is now a folder only
  ASSERT_TRUE(KVDelete("a"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"a-b", "ab", "b/a/x"}));
  auto del = server_.log().last();
  EXPECT_EQ(del.method, "DELETE");
  // The "/" after "a" is what keeps "ab" and "a-b" out of the recursive delete.
  EXPECT_EQ(del.target, "/v1/kv/a/?recurse");
  EXPECT_EQ(del.header("X-Consul-Token"), "secret");
}

TEST_F(ConsulOps, KVDeleteOfAKeyRemovesOnlyThatKey) {
  for (const char* k : {"k", "k/sub", "k2"}) server_.SetKey(k, "1");
  ASSERT_TRUE(KVDelete("k"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"k/sub", "k2"}));
  EXPECT_EQ(server_.log().last().target, "/v1/kv/k");

  // KVDelete's read finds "f/" itself, so the single-key path is taken despite the trailing "/",
  // and "f/x" below it stays.
  server_.SetKey("f/", "folder key");
  server_.SetKey("f/x", "1");
  ASSERT_TRUE(KVDelete("f/"));  // an existing folder key is a key like any other
  EXPECT_EQ(keys(), (std::vector<std::string>{"f/x", "k/sub", "k2"}));
}

TEST_F(ConsulOps, KVDeleteRefusalsAndFailures) {
  server_.SetKey("k", "1");
  for (const char* empty : {"", "/"}) {
    auto r = KVDelete(empty);
    ASSERT_FALSE(r) << empty;
    EXPECT_EQ(r.error().text(), "refusing to delete an empty key");
  }
  // The refusal comes before a client is made, so not even the read is sent. It also keeps
  // KVDelete from calling back() on an empty folder name.
  EXPECT_EQ(server_.log().size(), 0u);

  struct Case {
    const char* method;
    int status;
    std::string body;
  } cases[] = {
      {"DELETE", 403, "Permission denied"},
      {"DELETE", 500, "rpc error"},
      {"DELETE", 503, "No cluster leader"},
      {"GET", 500, "rpc error"},
  };
  for (const auto& c : cases) {
    // "k" exists and leads to the single-key delete; "folder" does not and leads to the tree
    // delete. Each fault is thus met on both paths, and the GET fault stops both at the read.
    for (const char* name : {"k", "folder"}) {
      // Faults and log start fresh in each round, so the DELETE count below covers this call
      // alone.
      server_.ClearFaults();
      server_.log().clear();
      server_.AddFault({.method = c.method, .path_prefix = "/v1/kv/", .status = c.status, .body = c.body});
      auto r = KVDelete(name);
      ASSERT_FALSE(r) << c.method << " " << c.status << " " << name;
      EXPECT_EQ(r.error().text(), "Unexpected response code: " + std::to_string(c.status) + " (" + c.body + ")");
      // A failed read deletes nothing, not even the single key.
      if (std::string(c.method) == "GET") {
        EXPECT_EQ(server_.log().Count("DELETE", "/"), 0u);
      }
    }
  }
  // The key has outlived all eight rounds, four of which named it directly.
  EXPECT_TRUE(server_.GetKey("k"));
}

TEST_F(ConsulOps, KVLoadWritesUnderThePrefix) {
  // "/x" loses its leading "/" and "p" gains a trailing one, giving "p/x" and not "p//x".
  ASSERT_TRUE(KVLoad({{"/x", "1"}, {"y/z", "2"}}, "p"));
  EXPECT_EQ(server_.GetKey("p/x")->value, "1");
  EXPECT_EQ(server_.GetKey("p/y/z")->value, "2");

  // An empty prefix gets no "/", so the key is stored as "top".
  ASSERT_TRUE(KVLoad({{"/top", "3"}}, ""));
  EXPECT_EQ(server_.GetKey("top")->value, "3");
  ASSERT_TRUE(KVLoad({{"w", "4"}}, "q/"));
  EXPECT_EQ(server_.GetKey("q/w")->value, "4");

  // The map is written in key order: "r/a" succeeds, "r/b" is the second PUT and fails, and "r/c"
  // is never sent. Nothing is rolled back.
  server_.AddFault({.method = "PUT", .path_prefix = "/v1/kv/", .nth = 2, .status = 500, .body = "full"});
  auto r = KVLoad({{"a", "1"}, {"b", "2"}, {"c", "3"}}, "r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Unexpected response code: 500 (full)");
  EXPECT_EQ(server_.log().Count("PUT", "/v1/kv/r/"), 2u);  // stopped at the failure
  EXPECT_EQ(server_.GetKey("r/a")->value, "1");
}

TEST_F(ConsulOps, AvailableAndItsErrors) {
  auto ok = Available();
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(*ok);
  EXPECT_EQ(server_.log().last().target, "/v1/health/service/consul");

  server_.SetToken("other");
  auto denied = Available();
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().text().find("403"), std::string::npos);

  // Without a token Available() stops before any request, so its error differs from the 403 above.
  env_.env.Unset("CONSUL_HTTP_TOKEN");
  Initialize();
  auto noToken = Available();
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().text(), "client token unavailable");

  // The token has to come back along with the new address, or the call would end at "client token
  // unavailable" and never try to connect.
  env_.env.Set("CONSUL_TOKEN", "secret");
  env_.env.Set("CONSUL_HTTP_ADDR", "127.0.0.1:1");
  Initialize();
  auto refused = Available();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Get \"http://127.0.0.1:1/v1/health/service/consul\": dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(AggregatedStatus, Ranking) {
  auto check = [](std::string id, std::string status) {
    HealthCheck c;
    c.CheckID = std::move(id);
    c.Status = std::move(status);
    return c;
  };
  // No checks at all count as passing and an unknown status as critical. A maintenance check is
  // known by its id alone, so it wins whatever its status and even after a critical check.
  struct Case {
    std::vector<HealthCheck> checks;
    std::string want;
  } cases[] = {
      {{}, "passing"},
      {{check("serfHealth", "passing"), check("svc", "passing")}, "passing"},
      {{check("serfHealth", "passing"), check("svc", "warning")}, "warning"},
      {{check("a", "warning"), check("b", "critical")}, "critical"},
      {{check("a", "critical"), check("b", "warning")}, "critical"},
      {{check("a", "passing"), check("b", "bogus")}, "critical"},
      {{check("a", "passing"), check("_node_maintenance", "critical")}, "maintenance"},
      {{check("_service_maintenance:web1", "critical")}, "maintenance"},
      {{check("a", "critical"), check("_service_maintenance:web1", "critical")}, "maintenance"},
  };
  for (const auto& c : cases) {
    std::string ids;
    for (const auto& k : c.checks) ids += k.CheckID + "=" + k.Status + " ";
    EXPECT_EQ(AggregatedStatus(c.checks), c.want) << ids;
  }
}

TEST_F(ConsulOps, ServiceInstancePicksPassingThenWarning) {
  auto add = [&](const std::string& svc, const std::string& id, const std::string& status, bool maint = false) {
    ztest::ServiceSpec s;
    s.id = id;
    s.name = svc;
    s.port = 80;
    s.checks = {ztest::CheckSpec{.status = status}};
    s.maintenance = maint;
    server_.AddService(s);
  };
  // The passing instance is added last, so a choice of the first usable one would wrongly return
  // "w1".
  add("three", "c1", "critical");
  add("three", "w1", "warning");
  add("three", "p1", "passing");
  // Two warnings and no passing instance: the earlier one, "w1", must be kept.
  add("two", "c1", "critical");
  add("two", "w1", "warning");
  add("two", "w2", "warning");
  add("one", "c1", "critical");
  // Its own check passes, but maintenance rules the instance out.
  add("maint", "m1", "passing", true);

  struct Case {
    std::string service, wantID, wantErr;
  } cases[] = {
      {"three", "p1", ""},
      {"two", "w1", ""},
      {"one", "", "no instances of the [one] service are available"},
      {"maint", "", "no instances of the [maint] service are available"},
      {"unknown", "", "no instances of the [unknown] service are available"},
  };
  for (const auto& c : cases) {
    auto r = ServiceInstance(c.service);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.service << ": " << r.error().text();
      EXPECT_EQ(r->Service.ID, c.wantID) << c.service;
      EXPECT_EQ(r->Service.Port, 80);
      EXPECT_EQ(r->Node.Node, "ztest-node");
    } else {
      ASSERT_FALSE(r) << c.service;
      EXPECT_EQ(r.error().text(), c.wantErr);
    }
  }
  // The target carries no filter for passing instances: the ranking is done by ServiceInstance,
  // which needs to see the warning ones too.
  EXPECT_EQ(server_.log().last().target, "/v1/health/service/unknown");
}

// The node name as the agent reports it, with the settings' client.
core::Result<std::string> agentNodeName() {
  // Client() keeps the default time-outs, unlike the query behind NodeName(), which sets short
  // ones.
  auto c = Client();
  if (!c) return c.error();
  auto self = c->AgentSelf();
  if (!self) return self.error();
  return self->NodeName;
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // The returned function holds a pointer to this object, so the clock must outlive the cache; the
  // tests declare it first.
  NodeNameCache::Clock fn() {
    return [this] { return now; };
  }
};

TEST_F(ConsulOps, NodeNameIsCachedForAMinute) {
  FakeClock clock;
  NodeNameCache cache(clock.fn(), agentNodeName);
  auto queries = [&] { return server_.log().Count("GET", "/v1/agent/self"); };
  EXPECT_EQ(cache.Get().value_or(""), "ztest-node");
  // An answer from the cache does not restart its life: these 10 s and the next 50 s add up to 60
  // s since the query.
  clock.now += seconds(10);
  EXPECT_EQ(cache.Get().value_or(""), "ztest-node");
  EXPECT_EQ(queries(), 1u);
  clock.now += seconds(50);  // 60 s: not yet more than the cache life
  EXPECT_EQ(cache.Get().value_or(""), "ztest-node");
  EXPECT_EQ(queries(), 1u);
  clock.now += seconds(1);
  EXPECT_EQ(cache.Get().value_or(""), "ztest-node");
  EXPECT_EQ(queries(), 2u);
}

TEST_F(ConsulOps, NodeNameRetriesAFailureAfterTwentySeconds) {
  FakeClock clock;
  NodeNameCache cache(clock.fn(), agentNodeName);
  auto queries = [&] { return server_.log().Count("GET", "/v1/agent/self"); };
  // The fault is used up by the first query, which lets the later retry succeed.
  server_.AddFault({.path_prefix = "/v1/agent/self", .status = 500, .body = "down"});
  auto first = cache.Get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Unexpected response code: 500 (down)");
  // Exactly 20 s is not yet more than kRetryWait, so the stored error is returned without a query;
  // one second more makes the retry due.
  clock.now += seconds(20);
  auto cached = cache.Get();
  ASSERT_FALSE(cached);
  EXPECT_TRUE(cached.error().same(first.error()));
  EXPECT_EQ(queries(), 1u);
  clock.now += seconds(1);
  EXPECT_EQ(cache.Get().value_or(""), "ztest-node");
  EXPECT_EQ(queries(), 2u);
}

// A failed refresh keeps the name known before, with the query's error; an
// empty name from a successful query is a name, not an error.
TEST_F(ConsulOps, NodeNameSurvivesAFailedRefreshAndMayBeEmpty) {
  FakeClock clock;
  std::vector<core::Result<std::string>> answers = {std::string("n1"), core::Error::New("down"), std::string("")};
  std::size_t next = 0;
  // at() throws on a fourth query, so the test also fails if the cache asks too often.
  NodeNameCache cache(clock.fn(), [&]() -> core::Result<std::string> { return answers.at(next++); });
  EXPECT_EQ(cache.Get().value_or("?"), "n1");
  clock.now += seconds(61);
  // Lookup() shows the name and the error together; Get() returns just the name, since an error
  // counts there only while no name is known.
  auto [name, err] = cache.Lookup();
  EXPECT_EQ(name, "n1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "down");
  EXPECT_EQ(cache.Get().value_or("?"), "n1");  // cached, no new query
  // The failed refresh also reset the query time, and with a name known the 20 s retry does not
  // apply, so the next query waits for the full 60 s again.
  clock.now += seconds(61);
  auto empty = cache.Get();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // The successful query cleared the earlier "down" error, although the name it brought is empty.
  EXPECT_FALSE(cache.Lookup().second);
  EXPECT_EQ(next, 3u);
}

TEST_F(ConsulOps, NodeNameConcurrentCallersShareOneQuery) {
  FakeClock clock;
  std::atomic<int> calls{0};
  NodeNameCache cache(clock.fn(), [&]() -> core::Result<std::string> {
    ++calls;
    // The pause lets the other threads pile up on the cache's mutex, which is held during the
    // query. The clock stands still, so each then finds a fresh name and asks nothing.
    std::this_thread::sleep_for(milliseconds(50));
    return std::string("n1");
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(cache.Get().value_or(""), "n1"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ConsulOps, NodeNameOfTheAgentWithinItsShortTimeOut) {
  // The process-wide cache may already know a name from an earlier test;
  // whichever it is, a stalled agent never holds the caller long.
  server_.AddFault({.path_prefix = "/v1/agent/self", .times = 0, .delay = milliseconds(8000)});
  auto start = std::chrono::steady_clock::now();
  (void)NodeName();
  // The bound lies above NodeName()'s 2000 ms time-out, with slack for a slow machine, and far
  // below the 8000 ms stall.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3500));
}

TEST_F(ConsulOps, StalledServerNeverHoldsARequestPastItsTimeOut) {
  server_.AddFault({.path_prefix = "/v1/", .times = 0, .delay = milliseconds(8000)});
  auto cfg = Config();
  ASSERT_TRUE(cfg);
  // Changes this copy only; the process-wide settings keep their own time-out.
  cfg->Timeout = milliseconds(300);
  APIClient c(*cfg);
  auto start = std::chrono::steady_clock::now();
  auto get = c.KVGet("k");
  auto list = c.KVList("p");
  auto health = c.HealthService("consul");
  auto leader = c.StatusLeader();
  // Four requests in a row at 300 ms each take about 1200 ms; a single one waiting out the 8000 ms
  // stall would break the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
  for (const core::Error& e : {get.error(), list.error(), health.error(), leader.error()}) {
    EXPECT_NE(e.text().find("timeout awaiting response (exceeded 300ms)"), std::string::npos) << e.text();
  }
}

}  // namespace
}  // namespace consul
