/*
 * Exercises the in-process server from both sides: requests go over real loopback sockets through
 * a small HTTP client, while the server object's own methods prepare the store and show what a
 * request changed. Two fixtures give a test its own running server with a client bound to its
 * port, one starting empty and one loaded from a JSON fixture; tests needing other settings build
 * a server themselves. Raw sockets stand in for clients that stall or reuse a connection, and the
 * last tests run the server as a separate program. Expected indexes are read from the store rather
 * than written as numbers, so they do not depend on how many writes came before.
 */
#include "testing/consul_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.h"

namespace ztest {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// A plain client for the server under test; fresh connection per call.
class Http {
 public:
  // The time-outs bound how long a call can hang: 2 seconds to connect and 5 without data while
  // reading. A test that wants a stalled server to fail faster shortens the read time-out through
  // client().
  explicit Http(int port) : client_("127.0.0.1", port) {
    client_.set_connection_timeout(2);
    client_.set_read_timeout(5);
  }
  httplib::Result Get(const std::string& target, const httplib::Headers& h = {}) { return client_.Get(target, h); }
  httplib::Result Put(const std::string& target, const std::string& body, const httplib::Headers& h = {}) {
    return client_.Put(target, h, body, "application/octet-stream");
  }
  httplib::Result Delete(const std::string& target) { return client_.Delete(target); }
  // Fills in the request by hand, so a table of cases can name the method as a string, including
  // ones such as POST that the other helpers do not offer.
  httplib::Result Send(const std::string& method, const std::string& target, const std::string& body = "") {
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.body = body;
    return client_.send(req);
  }
  httplib::Client& client() { return client_; }

 private:
  httplib::Client client_;
};

// Gives the names in the order of the document, which works only because ordered_json keeps
// members as parsed. The plain json type sorts them by name, and the tests that pin the order of
// members would then compare the wrong thing.
std::vector<std::string> MemberNames(const ordered_json& obj) {
  std::vector<std::string> names;
  for (auto it = obj.begin(); it != obj.end(); ++it) names.push_back(it.key());
  return names;
}

// Expects an array of entries, as a recursive read answers. An empty or malformed body makes parse
// throw, so check for status 200 before calling it.
std::vector<std::string> KeysOf(const std::string& body) {
  std::vector<std::string> keys;
  for (const auto& e : ordered_json::parse(body)) keys.push_back(e["Key"].get<std::string>());
  return keys;
}

class ConsulServerTest : public ::testing::Test {
 protected:
  // Must stay declared before http, whose initializer asks this server for its port. Destruction
  // runs the other way round, so the client is gone before the server stops.
  ConsulTestServer consul;
  Http http{consul.port()};
};

TEST_F(ConsulServerTest, KeyReadGivesBase64EntryAndConsulHeaders) {
  consul.SetKey("a/b", "hello", 7);
  consul.SetKey("empty", "");
  // The length is passed because the value starts with a zero byte; built from the bare literal,
  // the string would be empty.
  consul.SetKey("bin", std::string("\0\xff\n", 3));
  auto e = consul.GetKey("a/b");
  ASSERT_TRUE(e);

  auto r = http.Get("/v1/kv/a/b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Compared as text and not as parsed JSON, so that the order of the members and the absence of
  // spaces are checked too. Only the two indexes are filled in from the store.
  EXPECT_EQ(r->body, "[{\"LockIndex\":0,\"Key\":\"a/b\",\"Flags\":7,\"Value\":\"aGVsbG8=\",\"CreateIndex\":" +
                         std::to_string(e->create_index) + ",\"ModifyIndex\":" + std::to_string(e->modify_index) + "}]");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("X-Consul-Index"), std::to_string(consul.Index()));
  EXPECT_EQ(r->get_header_value("X-Consul-KnownLeader"), "true");
  EXPECT_EQ(r->get_header_value("X-Consul-LastContact"), "0");

  r = http.Get("/v1/kv/empty");
  ASSERT_TRUE(r);
  // An empty value is answered as JSON null, not as an empty base64 string, so a client has to
  // accept both forms.
  EXPECT_TRUE(ordered_json::parse(r->body)[0]["Value"].is_null()) << r->body;

  r = http.Get("/v1/kv/bin");
  ASSERT_TRUE(r);
  // The bytes 00 ff 0a split into the 6-bit groups 0, 15, 60 and 10, which base64 writes as A, P,
  // 8 and K.
  EXPECT_EQ(ordered_json::parse(r->body)[0]["Value"], "AP8K");

  r = http.Get("/v1/kv/bin?raw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string("\0\xff\n", 3));

  // The last path is missing although "a/b" exists: without recurse the key must match whole, and
  // a prefix is not enough. A 404 has an empty body but still carries the index header.
  for (const char* missing : {"/v1/kv/nope", "/v1/kv/nope?raw", "/v1/kv/a"}) {
    r = http.Get(missing);
    ASSERT_TRUE(r) << missing;
    EXPECT_EQ(r->status, 404) << missing;
    EXPECT_EQ(r->body, "") << missing;
    EXPECT_EQ(r->get_header_value("X-Consul-Index"), std::to_string(consul.Index())) << missing;
  }
}

TEST_F(ConsulServerTest, ListingsAreSortedByBytesAndFoldAtTheSeparator) {
  // Written out of order on purpose. By unsigned bytes "A" (0x41) comes before "a" (0x61), "a/"
  // before "ab" because "/" is 0x2f, and the key with 0xc3 after "a/d"; a comparison of signed
  // bytes would put that one first in its directory.
  for (const char* k : {"a/d", "a/b/c", "a/", "b", "a/b/e", "a/\xc3\xa9", "A", "ab"}) consul.SetKey(k, "v");
  struct Case {
    std::string target;
    int status;
    std::vector<std::string> keys;
  };
  // With a separator, a key is cut after the first separator that follows the prefix, and equal
  // results are listed once. For prefix "a/", both "a/b/c" and "a/b/e" become "a/b/"; for the
  // empty prefix all keys under "a/" become "a/"; for prefix "a" the same happens while "ab" stays
  // whole. A prefix without a match is a 404 and not an empty array.
  const std::vector<Case> cases = {
      {"/v1/kv/a/?recurse", 200, {"a/", "a/b/c", "a/b/e", "a/d", "a/\xc3\xa9"}},
      {"/v1/kv/?recurse", 200, {"A", "a/", "a/b/c", "a/b/e", "a/d", "a/\xc3\xa9", "ab", "b"}},
      {"/v1/kv/a/b?recurse", 200, {"a/b/c", "a/b/e"}},
      {"/v1/kv/a/?keys", 200, {"a/", "a/b/c", "a/b/e", "a/d", "a/\xc3\xa9"}},
      {"/v1/kv/a/?keys&separator=/", 200, {"a/", "a/b/", "a/d", "a/\xc3\xa9"}},
      {"/v1/kv/?keys&separator=/", 200, {"A", "a/", "ab", "b"}},
      {"/v1/kv/a?keys&separator=/", 200, {"a/", "ab"}},
      {"/v1/kv/zz?recurse", 404, {}},
      {"/v1/kv/zz?keys", 404, {}},
  };
  for (const auto& c : cases) {
    auto r = http.Get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    if (c.status != 200) {
      EXPECT_EQ(r->body, "") << c.target;
      continue;
    }
    std::vector<std::string> got;
    // A keys listing is an array of plain strings, while a recursive read is an array of entry
    // objects, so the two need different parsing. The search relies on "keys" being the first
    // query parameter in the table.
    if (c.target.find("?keys") != std::string::npos) {
      got = ordered_json::parse(r->body).get<std::vector<std::string>>();
    } else {
      got = KeysOf(r->body);
    }
    EXPECT_EQ(got, c.keys) << c.target;
  }
}

TEST_F(ConsulServerTest, PutHonoursCasAndFlags) {
  // Uses EXPECT and not ASSERT because the fatal form returns without a value, which a lambda
  // returning a string cannot do. When the request fails it returns an empty string, so the
  // caller's comparison fails as well instead of reading a missing answer.
  auto put = [&](const std::string& target, const std::string& body) {
    auto r = http.Put(target, body);
    EXPECT_TRUE(r) << target;
    EXPECT_EQ(r ? r->status : 0, 200) << target;
    EXPECT_EQ(r ? r->get_header_value("Content-Type") : "", "application/json");
    return r ? r->body : "";
  };
  // An index of 0 means "only if the key does not exist": the first write creates it, and the same
  // request again is refused. A refusal is still status 200; only the body tells "true" from
  // "false".
  EXPECT_EQ(put("/v1/kv/k?cas=0", "one"), "true");
  auto first = consul.GetKey("k");
  ASSERT_TRUE(first);
  EXPECT_EQ(put("/v1/kv/k?cas=0", "two"), "false");
  // The index must be equal, not merely recent enough: one above the current value is refused as
  // well, and the stored value stays.
  EXPECT_EQ(put("/v1/kv/k?cas=" + std::to_string(first->modify_index + 1), "two"), "false");
  EXPECT_EQ(consul.GetKey("k")->value, "one");

  // A matching index lets the write through. It keeps the entry's create index, raises its modify
  // index, and leaves the store's own index equal to that new modify index, since this was the
  // latest write.
  EXPECT_EQ(put("/v1/kv/k?cas=" + std::to_string(first->modify_index) + "&flags=42", "two"), "true");
  auto second = consul.GetKey("k");
  EXPECT_EQ(second->value, "two");
  EXPECT_EQ(second->flags, 42u);
  EXPECT_EQ(second->create_index, first->create_index);
  EXPECT_GT(second->modify_index, first->modify_index);
  EXPECT_EQ(consul.Index(), second->modify_index);

  // A plain write replaces the flags too, and a stale index stays refused.
  EXPECT_EQ(put("/v1/kv/k", std::string("x\0y", 3)), "true");
  EXPECT_EQ(consul.GetKey("k")->flags, 0u);
  EXPECT_EQ(consul.GetKey("k")->value, std::string("x\0y", 3));
  // The plain write above raised the modify index, so the one remembered in second no longer
  // matches.
  EXPECT_EQ(put("/v1/kv/k?cas=" + std::to_string(second->modify_index), "z"), "false");
  EXPECT_EQ(put("/v1/kv/k?flags=18446744073709551615", ""), "true");
  EXPECT_EQ(consul.GetKey("k")->flags, 18446744073709551615u);

  // The limit for a value is inclusive: 524288 bytes are stored and 524289 are refused with 413,
  // leaving the earlier value. Both bodies are below the server's default body limit of 1 MiB, so
  // it is the value check that answers here.
  EXPECT_EQ(put("/v1/kv/big", std::string(512 * 1024, 'x')), "true");
  auto r = http.Put("/v1/kv/big", std::string(512 * 1024 + 1, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(consul.GetKey("big")->value.size(), 512u * 1024);
}

TEST_F(ConsulServerTest, DeleteSingleRecursiveAndCas) {
  for (const char* k : {"a/", "a/b", "a/c/d", "ab", "z"}) consul.SetKey(k, "v");
  auto del = [&](const std::string& target) {
    auto r = http.Delete(target);
    EXPECT_TRUE(r && r->status == 200) << target;
    return r ? r->body : "";
  };
  // The prefix is compared as plain text: "a/" itself, "a/b" and "a/c/d" go, while "ab" stays
  // because it lacks the slash.
  EXPECT_EQ(del("/v1/kv/a/?recurse"), "true");
  std::vector<std::string> left;
  for (const auto& e : consul.Entries()) left.push_back(e.key);
  EXPECT_EQ(left, (std::vector<std::string>{"ab", "z"}));

  // Deleting a key that does not exist still answers "true"; "false" is kept for an index that
  // does not match, as in the next case.
  EXPECT_EQ(del("/v1/kv/missing"), "true");
  auto z = consul.GetKey("z");
  EXPECT_EQ(del("/v1/kv/z?cas=" + std::to_string(z->modify_index + 1)), "false");
  EXPECT_TRUE(consul.GetKey("z"));
  EXPECT_EQ(del("/v1/kv/z?cas=" + std::to_string(z->modify_index)), "true");
  EXPECT_FALSE(consul.GetKey("z"));
  EXPECT_EQ(del("/v1/kv/ab"), "true");
  EXPECT_FALSE(consul.GetKey("ab"));

  for (const char* k : {"p", "q/r"}) consul.SetKey(k, "v");
  // An empty prefix matches all keys, so this empties the store. Without recurse the same path is
  // refused for lack of a key name.
  EXPECT_EQ(del("/v1/kv/?recurse"), "true");
  EXPECT_TRUE(consul.Entries().empty());
}

// A KV operation of a transaction body; the value is base64 already.
ordered_json TxnOp(const std::string& verb, const std::string& key, const char* value64 = nullptr,
                   uint64_t index = 0) {
  // Optional members are left out, not sent as null or 0. A "cas" built with index 0 therefore
  // carries no Index at all, and the server treats that as "create only if absent".
  ordered_json kv{{"Verb", verb}, {"Key", key}};
  if (value64 != nullptr) kv["Value"] = value64;
  if (index != 0) kv["Index"] = index;
  return ordered_json{{"KV", kv}};
}

TEST_F(ConsulServerTest, TransactionsApplyInOrderAllOrNothing) {
  consul.SetKey("old", "o");
  consul.SetKey("tree/a", "1");
  consul.SetKey("tree/b", "2");
  const uint64_t old_index = consul.GetKey("old")->modify_index;
  auto txn = [&](const ordered_json& ops) {
    auto r = http.Put("/v1/txn", ops.dump());
    EXPECT_TRUE(r);
    // Parsing with exceptions turned off gives a discarded value for a body that is not JSON, so a
    // plain-text error shows up as a wrong status with its body instead of ending the test with an
    // exception.
    return r ? std::make_pair(r->status, ordered_json::parse(r->body, nullptr, false)) : std::make_pair(0, ordered_json());
  };

  // Committed: one index for every write, results in order, writes without
  // their values, a get with it.
  auto [status, body] = txn(ordered_json::array({TxnOp("set", "k1", "b25l"), TxnOp("cas", "k2", "dHdv", 0),
                                                 TxnOp("delete-tree", "tree/"), TxnOp("get", "old"),
                                                 TxnOp("check-index", "old", nullptr, old_index),
                                                 TxnOp("check-not-exists", "tree/a"), TxnOp("set", "k1", "dGhyZWU=")}));
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(body["Errors"].is_null());
  // Seven operations give five results, because delete-tree and check-not-exists add none. The
  // results are thus the set, the cas, the get, the check-index and the second set, which puts the
  // get at position 2.
  ASSERT_EQ(body["Results"].size(), 5u) << body;
  EXPECT_EQ(body["Results"][0]["KV"]["Key"], "k1");
  EXPECT_TRUE(body["Results"][0]["KV"]["Value"].is_null());
  EXPECT_EQ(body["Results"][2]["KV"]["Value"], "bw==");
  // Later operations see the work of earlier ones: the second set of "k1" wins, and
  // check-not-exists on "tree/a" passed only because the delete-tree before it had already removed
  // that key.
  EXPECT_EQ(consul.GetKey("k1")->value, "three");
  EXPECT_EQ(consul.GetKey("k2")->value, "two");
  EXPECT_FALSE(consul.GetKey("tree/a"));
  // All writes of one transaction share a single new index, so both keys carry it although they
  // were set by different operations.
  EXPECT_EQ(consul.GetKey("k1")->modify_index, consul.GetKey("k2")->modify_index);
  EXPECT_EQ(consul.Index(), consul.GetKey("k1")->modify_index);

  // Rolled back: every failure named, nothing changed, the index kept.
  const auto before = consul.Entries();
  const uint64_t index = consul.Index();
  // Operations 0, 1 and 6 would succeed and 2 to 5 fail, so the errors must carry the indexes 2 to
  // 5, counted from 0. Checking goes on after the first failure. The final delete-tree with an
  // empty prefix would wipe the store, which makes any partly applied transaction easy to notice.
  std::tie(status, body) = txn(ordered_json::array(
      {TxnOp("set", "new", "eA=="), TxnOp("delete", "k1"), TxnOp("cas", "k2", "eA==", 1),
       TxnOp("check-not-exists", "old"), TxnOp("get", "missing"), TxnOp("frob", "k1"), TxnOp("delete-tree", "")}));
  ASSERT_EQ(status, 409) << body;
  EXPECT_TRUE(body["Results"].is_null());
  EXPECT_EQ(body["Errors"], ordered_json::parse(R"([
      {"OpIndex":2,"What":"failed to set key \"k2\", index is stale"},
      {"OpIndex":3,"What":"key \"old\" exists"},
      {"OpIndex":4,"What":"key \"missing\" doesn't exist"},
      {"OpIndex":5,"What":"unknown KV verb \"frob\""}])"));
  const auto after = consul.Entries();
  ASSERT_EQ(after.size(), before.size());
  // Compared member by member because KVEntry defines no equality. The modify index is included: a
  // rollback that restored the values by writing them again would show there.
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].key, before[i].key);
    EXPECT_EQ(after[i].value, before[i].value);
    EXPECT_EQ(after[i].modify_index, before[i].modify_index);
  }
  EXPECT_EQ(consul.Index(), index);

  // Bodies Consul refuses before applying anything.
  ordered_json many = ordered_json::array();
  // One operation more than the 64 a transaction may hold. The check for "m0" further down shows
  // that the first 64 were not applied either.
  for (int i = 0; i < 65; ++i) many.push_back(TxnOp("set", "m" + std::to_string(i), "eA=="));
  struct Refused {
    std::string body;
    int status;
    std::string text;
  } refused[] = {
      {many.dump(), 413, "Transaction contains too many operations (65 > 64)"},
      {"{}", 400, "Failed to parse body"},
      {R"([{"KV":{"Verb":"set","Key":"k","Value":"***"}}])", 400, "Failed to parse body"},
      {R"([{"Node":{}}])", 400, "Failed to parse body"},
  };
  for (const auto& c : refused) {
    auto r = http.Put("/v1/txn", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    // rfind with position 0 finds the text only at the very start, so this is a "starts with" test
    // that leaves the rest of the message open.
    EXPECT_EQ(r->body.rfind(c.text, 0), 0u) << r->body;
  }
  EXPECT_FALSE(consul.GetKey("m0"));
  EXPECT_EQ(consul.Index(), index);
}

// A body as clients write it and the same body in any other valid form are
// taken alike; the malformed ones that look like the first are refused.
TEST_F(ConsulServerTest, TransactionBodiesAreReadAlikeInEveryForm) {
  struct Case {
    std::string body;
    int status;
    std::string key;  // written with the value "x" when 200, else the start of the answer
    uint64_t flags = 0;
  };
  // Wraps the given members in a complete one-operation body, so a row shows only what differs.
  // Rows that vary the outer parts or the verb are written out in full.
  const auto set = [](const std::string& members) { return R"([{"KV":{"Verb":"set",)" + members + "}}]"; };
  // Accepted are extra white space, members in another order, escaped characters, unknown members
  // and a null Flags, which counts as 0. Of a repeated member the last one wins: "get" then "set"
  // writes the key. Flags may be at most 18446744073709551615; one more, a sign or a fraction is
  // "a member" of the wrong kind, whereas 01, trailing text or a cut-off body is not JSON at all,
  // and the messages differ accordingly.
  const Case cases[] = {
      {set(R"("Key":"a","Value":"eA==")"), 200, "a"},
      {" [ { \"KV\" : { \"Flags\" : 3 ,\n\"Key\" : \"b\" , \"Value\" : \"eA==\" , \"Verb\" : \"set\" } } ]\t", 200, "b", 3},
      {set(R"("Key":"c\u0031","Value":"eA==")"), 200, "c1"},
      {set("\"Key\":\"d\xc3\xa9\",\"Value\":\"eA==\""), 200, "d\xc3\xa9"},
      {R"([{"KV":{"Verb":"get","Verb":"set","Key":"e","Value":"eA=="}}])", 200, "e"},
      {set(R"("Key":"f","Value":"eA==","Session":{"x":[1]},"Flags":null)"), 200, "f"},
      {R"([{"KV":{"Verb":"set","Key":"g","Value":"eA=="},"Other":1}])", 200, "g"},
      {set(R"("Key":"h","Value":"eA==","Flags":18446744073709551615)"), 200, "h", 18446744073709551615u},
      {set(R"("Key":"i","Value":"eA==","Flags":01)"), 400, "Failed to parse body: the body is not"},
      {set(R"("Key":"i","Value":"eA==","Flags":-1)"), 400, "Failed to parse body: a member"},
      {set(R"("Key":"i","Value":"eA==","Flags":1.5)"), 400, "Failed to parse body: a member"},
      {set(R"("Key":"i","Value":"eA==","Flags":18446744073709551616)"), 400, "Failed to parse body: a member"},
      {set(R"("Key":"i","Value":"eA==")") + "x", 400, "Failed to parse body: the body is not"},
      {R"([{"KV":{"Verb":"set","Key":"i")", 400, "Failed to parse body: the body is not"},
      {set(R"("Key":"i","Value":"e*==")"), 400, "Failed to parse body: illegal base64 data in the value of i"},
  };
  for (const Case& c : cases) {
    auto r = http.Put("/v1/txn", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body << "\n" << r->body;
    if (c.status != 200) {
      EXPECT_EQ(r->body.rfind(c.key, 0), 0u) << c.body << "\n" << r->body;
      continue;
    }
    auto stored = consul.GetKey(c.key);
    ASSERT_TRUE(stored) << c.body;
    EXPECT_EQ(stored->value, "x") << c.body;
    EXPECT_EQ(stored->flags, c.flags) << c.body;
  }
  // All refused rows use the key "i", so this one check covers them together. A new refused row
  // should use that key too, and an accepted one must not.
  EXPECT_FALSE(consul.GetKey("i"));
}

TEST_F(ConsulServerTest, MalformedRequestsGetATextAnswer) {
  consul.SetKey("k", "v");
  struct Case {
    std::string method, target, body;
    int status;
    std::string body_start;
  };
  // An empty cas is refused and not read as 0, which would mean "create only". Numbers must be
  // unsigned and fit 64 bits, so 18446744073709551616 fails. A port given as a string is not
  // converted. An unknown path, or extra text after a fixed one, is 404, while a known path with
  // an unsupported method is 405.
  const std::vector<Case> cases = {
      {"PUT", "/v1/kv/k?cas=abc", "x", 400, "Invalid cas value"},
      {"PUT", "/v1/kv/k?cas=", "x", 400, "Invalid cas value"},
      {"PUT", "/v1/kv/k?cas=-1", "x", 400, "Invalid cas value"},
      {"PUT", "/v1/kv/k?flags=1.5", "x", 400, "Invalid flags value"},
      {"PUT", "/v1/kv/k?flags=18446744073709551616", "x", 400, "Invalid flags value"},
      {"DELETE", "/v1/kv/k?cas=x", "", 400, "Invalid cas value"},
      {"DELETE", "/v1/kv/k?recurse&cas=1", "", 400, "Conflicting flags"},
      {"PUT", "/v1/kv/", "x", 400, "Missing key name"},
      {"GET", "/v1/kv/", "", 400, "Missing key name"},
      {"DELETE", "/v1/kv/", "", 400, "Missing key name"},
      {"PUT", "/v1/agent/service/register", "{not json", 400, "Request decode failed"},
      {"PUT", "/v1/agent/service/register", "[1]", 400, "Request decode failed"},
      {"PUT", "/v1/agent/service/register", "{\"Name\":\"s\",\"Port\":\"80\"}", 400, "Request decode failed"},
      {"PUT", "/v1/agent/service/register", "{\"ID\":\"x\"}", 400, "Missing service name"},
      {"PUT", "/v1/agent/service/deregister/nope", "", 404, "Unknown service ID \"nope\""},
      {"PUT", "/v1/agent/service/deregister/", "", 400, "Missing service ID"},
      {"GET", "/v1/catalog/service/", "", 400, "Missing service name"},
      {"GET", "/v1/health/service/", "", 400, "Missing service name"},
      {"GET", "/v1/health/node/", "", 400, "Missing node name"},
      {"GET", "/v1/nonsense", "", 404, "404 page not found"},
      {"GET", "/v1/catalog/services/extra", "", 404, "404 page not found"},
      {"POST", "/v1/kv/k", "x", 405, "method POST not allowed"},
      {"GET", "/v1/agent/service/register", "", 405, "method GET not allowed"},
  };
  for (const auto& c : cases) {
    auto r = http.Send(c.method, c.target, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body.substr(0, c.body_start.size()), c.body_start) << c.method << " " << c.target;
    // Ten characters are the length of "text/plain", so a charset parameter after it does not
    // matter.
    EXPECT_EQ(r->get_header_value("Content-Type").substr(0, 10), "text/plain") << c.method << " " << c.target;
  }
  // Many rows aim a write or a delete at this key. Its old value shows that a refused request
  // changes nothing, and the read after it that the server still answers normally.
  EXPECT_EQ(consul.GetKey("k")->value, "v");
  auto r = http.Get("/v1/kv/k?raw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "v");
}

TEST(ConsulServerToken, RequiredTokenFromHeaderBearerOrQuery) {
  Config cfg;
  cfg.token = "s3cret";
  ConsulTestServer consul(cfg);
  // Direct store access does not go through HTTP and needs no token, so the key can be prepared
  // while requests without one are refused.
  consul.SetKey("k", "v");
  Http http(consul.port());
  struct Case {
    std::string name, target;
    httplib::Headers headers;
    int status;
  };
  // The token in the query decides when one is given: a wrong one there is refused although the
  // header is right. An Authorization header counts only with the Bearer scheme. The leader query
  // is answered without any token, unlike the catalogue and agent paths.
  const std::vector<Case> cases = {
      {"no token", "/v1/kv/k", {}, 403},
      {"wrong header", "/v1/kv/k", {{"X-Consul-Token", "nope"}}, 403},
      {"wrong bearer", "/v1/kv/k", {{"Authorization", "Bearer nope"}}, 403},
      {"basic scheme", "/v1/kv/k", {{"Authorization", "Basic s3cret"}}, 403},
      {"wrong query beats right header", "/v1/kv/k?token=nope", {{"X-Consul-Token", "s3cret"}}, 403},
      {"header", "/v1/kv/k", {{"X-Consul-Token", "s3cret"}}, 200},
      {"bearer", "/v1/kv/k", {{"Authorization", "Bearer s3cret"}}, 200},
      {"query", "/v1/kv/k?token=s3cret", {}, 200},
      {"catalog without token", "/v1/catalog/services", {}, 403},
      {"agent without token", "/v1/agent/self", {}, 403},
      {"leader needs none", "/v1/status/leader", {}, 200},
  };
  for (const auto& c : cases) {
    auto r = http.Get(c.target, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r->body.rfind("Permission denied", 0), 0u) << c.name << ": " << r->body;
    }
  }
  auto put = http.Put("/v1/kv/k", "changed");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 403);
  EXPECT_EQ(consul.GetKey("k")->value, "v");

  // An empty token switches the check off for the running server, and the next request without one
  // is served.
  consul.SetToken("");
  auto r = http.Get("/v1/kv/k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The data is arranged to make the later checks tell something: "mq-b" is listed before "mq-a" to
// show sorting, two services name no node and so land on "n1", one instance has its own address,
// one node is in maintenance and another fails its node check, and one check has neither ID nor
// name to show the defaults.
constexpr const char* kFixture = R"({
  "NodeName": "n1", "Datacenter": "dc9", "NodeAddress": "10.0.0.1", "Leader": "10.0.0.1:8300",
  "Nodes": [{"Node": "n2", "Address": "10.0.0.2", "Maintenance": true},
            {"Node": "n3", "Address": "10.0.0.3", "SerfHealth": "critical"}],
  "Services": [
    {"ID": "mq-b", "Name": "rabbitmq", "Node": "n2", "Tags": ["amqp"], "Port": 5672},
    {"ID": "mq-a", "Name": "rabbitmq", "Tags": ["amqp", "primary"], "Address": "10.9.9.9", "Port": 5671,
     "Meta": {"zone": "x"}, "Checks": [{"CheckID": "mq-alive", "Name": "alive", "Status": "passing"}]},
    {"ID": "mq-c", "Name": "rabbitmq", "Node": "n3", "Port": 5672},
    {"ID": "web1", "Name": "web", "Tags": ["http"], "Port": 80, "Maintenance": true,
     "Checks": [{"Status": "warning", "Output": "slow"}]}
  ],
  "KV": {"config/x": "1"}
})";

class ConsulFixtureTest : public ::testing::Test {
 protected:
  // Static because it runs while the members are being initialized, before the server below
  // exists. On a parse failure it records the error and returns a default Config, so the fixture
  // can still be built; the error text is read only when the check fails.
  static Config Load() {
    auto cfg = ParseFixture(kFixture);
    EXPECT_TRUE(cfg) << cfg.error().text();
    return cfg ? *cfg : Config{};
  }
  ConsulTestServer consul{Load()};
  Http http{consul.port()};

  ordered_json GetJson(const std::string& target) {
    auto r = http.Get(target);
    EXPECT_TRUE(r && r->status == 200) << target;
    if (!r) return nullptr;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << target;
    // Comparing with the current index assumes nothing writes to the store between the answer and
    // this line, which holds as long as a test uses this helper from its only active thread.
    EXPECT_EQ(r->get_header_value("X-Consul-Index"), std::to_string(consul.Index())) << target;
    return ordered_json::parse(r->body);
  }
};

TEST_F(ConsulFixtureTest, CatalogListsServicesInstancesAndNodes) {
  // The tags of a service are the union over its instances, each listed once: "amqp" from both and
  // "primary" from "mq-a". The "consul" service is not in the fixture; it comes from
  // Config::consul_service, which is on by default.
  EXPECT_EQ(GetJson("/v1/catalog/services").dump(),
            R"({"consul":[],"rabbitmq":["amqp","primary"],"web":["http"]})");

  ordered_json mq = GetJson("/v1/catalog/service/rabbitmq");
  ASSERT_EQ(mq.size(), 3u);
  EXPECT_EQ(MemberNames(mq[0]),
            (std::vector<std::string>{"ID", "Node", "Address", "Datacenter", "TaggedAddresses", "NodeMeta",
                                      "ServiceKind", "ServiceID", "ServiceName", "ServiceTags", "ServiceAddress",
                                      "ServiceTaggedAddresses", "ServiceWeights", "ServiceMeta", "ServicePort",
                                      "ServiceEnableTagOverride", "ServiceProxy", "ServiceConnect", "CreateIndex",
                                      "ModifyIndex"}));
  // By node, then service ID.
  EXPECT_EQ(mq[0]["ServiceID"], "mq-a");
  EXPECT_EQ(mq[0]["Node"], "n1");
  EXPECT_EQ(mq[0]["Address"], "10.0.0.1");
  EXPECT_EQ(mq[0]["Datacenter"], "dc9");
  // An instance's own address appears as ServiceAddress and does not replace Address, which
  // remains the node's. A client should fall back to Address when ServiceAddress is empty, as it
  // is for the next instance.
  EXPECT_EQ(mq[0]["ServiceAddress"], "10.9.9.9");
  EXPECT_EQ(mq[0]["ServicePort"], 5671);
  EXPECT_EQ(mq[0]["ServiceMeta"]["zone"], "x");
  EXPECT_EQ(mq[1]["ServiceID"], "mq-b");
  EXPECT_EQ(mq[1]["Address"], "10.0.0.2");
  EXPECT_EQ(mq[1]["ServiceAddress"], "");  // uses the node's address

  EXPECT_EQ(GetJson("/v1/catalog/service/rabbitmq?tag=primary").size(), 1u);
  // A service nobody registered is an empty array with status 200, unlike a missing key, which is
  // a 404.
  EXPECT_EQ(GetJson("/v1/catalog/service/unknown").dump(), "[]");

  ordered_json nodes = GetJson("/v1/catalog/nodes");
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(MemberNames(nodes[0]), (std::vector<std::string>{"ID", "Node", "Address", "Datacenter", "TaggedAddresses",
                                                             "Meta", "CreateIndex", "ModifyIndex"}));
  EXPECT_EQ(nodes[1]["Node"], "n2");
  EXPECT_EQ(nodes[1]["Address"], "10.0.0.2");
  // The text form of a UUID has 36 characters: 32 hexadecimal digits and 4 hyphens. The fixture
  // gives no IDs, so these are the derived ones, and they must differ between nodes.
  EXPECT_EQ(nodes[0]["ID"].get<std::string>().size(), 36u);
  EXPECT_NE(nodes[0]["ID"], nodes[1]["ID"]);
}

TEST_F(ConsulFixtureTest, HealthShowsChecksMaintenanceAndFilters) {
  auto ids = [](const ordered_json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["Service"]["ID"].get<std::string>());
    return out;
  };
  // Joins ID and status, as in "serfHealth=passing", so one comparison covers which checks there
  // are, their order and their states.
  auto check_ids = [](const ordered_json& checks) {
    std::vector<std::string> out;
    for (const auto& c : checks) out.push_back(c["CheckID"].get<std::string>() + "=" + c["Status"].get<std::string>());
    return out;
  };
  ordered_json all = GetJson("/v1/health/service/rabbitmq");
  EXPECT_EQ(ids(all), (std::vector<std::string>{"mq-a", "mq-b", "mq-c"}));
  EXPECT_EQ(MemberNames(all[0]), (std::vector<std::string>{"Node", "Service", "Checks"}));
  std::vector<std::string> service_members = MemberNames(all[0]["Service"]);
  // Pins only the first six members and their order, leaving those that follow open.
  service_members.resize(6);
  EXPECT_EQ(service_members, (std::vector<std::string>{"ID", "Service", "Tags", "Address", "Meta", "Port"}));
  EXPECT_EQ(MemberNames(all[0]["Checks"][0]),
            (std::vector<std::string>{"Node", "CheckID", "Name", "Status", "Notes", "Output", "ServiceID",
                                      "ServiceName", "ServiceTags", "Type", "CreateIndex", "ModifyIndex"}));
  // An instance carries its own checks together with those of its node, sorted by CheckID as
  // bytes. The underscore (0x5f) sorts before lower-case letters, which is why the maintenance
  // checks come first in the lists below.
  EXPECT_EQ(check_ids(all[0]["Checks"]), (std::vector<std::string>{"mq-alive=passing", "serfHealth=passing"}));
  EXPECT_EQ(all[0]["Checks"][0]["ServiceID"], "mq-a");
  EXPECT_EQ(check_ids(all[1]["Checks"]), (std::vector<std::string>{"_node_maintenance=critical", "serfHealth=passing"}));
  EXPECT_EQ(check_ids(all[2]["Checks"]), (std::vector<std::string>{"serfHealth=critical"}));

  // An instance passes only if all its checks do, those of its node included: "mq-b" drops out for
  // its node's maintenance and "mq-c" for the critical serfHealth. The filter goes by the value
  // and not by mere presence, as "passing=false" leaves all three in.
  EXPECT_EQ(ids(GetJson("/v1/health/service/rabbitmq?passing")), (std::vector<std::string>{"mq-a"}));
  EXPECT_EQ(ids(GetJson("/v1/health/service/rabbitmq?passing=false")).size(), 3u);
  EXPECT_EQ(ids(GetJson("/v1/health/service/rabbitmq?tag=amqp")), (std::vector<std::string>{"mq-a", "mq-b"}));
  // Repeated tags must all be present on the instance, so adding "primary" leaves out "mq-b",
  // which has only "amqp".
  EXPECT_EQ(ids(GetJson("/v1/health/service/rabbitmq?tag=amqp&tag=primary")), (std::vector<std::string>{"mq-a"}));
  EXPECT_EQ(GetJson("/v1/health/service/unknown").dump(), "[]");

  ordered_json web = GetJson("/v1/health/service/web");
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(check_ids(web[0]["Checks"]),
            (std::vector<std::string>{"_service_maintenance:web1=critical", "serfHealth=passing", "service:web1=warning"}));
  EXPECT_EQ(web[0]["Checks"][2]["Output"], "slow");

  // The node's view gathers its own checks and those of all services on it. "web1" and "mq-a" both
  // run on "n1", and serfHealth appears once and not once per service.
  EXPECT_EQ(check_ids(GetJson("/v1/health/node/n1")),
            (std::vector<std::string>{"_service_maintenance:web1=critical", "mq-alive=passing", "serfHealth=passing",
                                      "service:web1=warning"}));
  EXPECT_EQ(GetJson("/v1/health/node/nobody").dump(), "[]");

  // Settings changed in code show on the next request.
  ASSERT_TRUE(consul.SetNodeMaintenance("n2", false));
  ASSERT_TRUE(consul.SetCheckStatus("n3", "serfHealth", "passing"));
  ASSERT_TRUE(consul.SetServiceMaintenance("mq-a", true, "upgrade"));
  ordered_json now = GetJson("/v1/health/service/rabbitmq?passing");
  // The three changes turn the earlier result round: the two instances that were filtered out now
  // pass, and "mq-a" drops out through its new maintenance check.
  EXPECT_EQ(ids(now), (std::vector<std::string>{"mq-b", "mq-c"}));
  ordered_json a = GetJson("/v1/health/service/rabbitmq?tag=primary");
  EXPECT_EQ(a[0]["Checks"][0]["CheckID"], "_service_maintenance:mq-a");
  EXPECT_EQ(a[0]["Checks"][0]["Notes"], "upgrade");
  EXPECT_FALSE(consul.SetCheckStatus("n1", "no-such-check", "passing"));
}

TEST_F(ConsulFixtureTest, AgentSelfLeaderAndFixtureKeys) {
  ordered_json self = ordered_json::parse(http.Get("/v1/agent/self")->body);
  EXPECT_EQ(self["Config"]["NodeName"], "n1");
  EXPECT_EQ(self["Config"]["Datacenter"], "dc9");
  EXPECT_EQ(self["Config"]["Server"], true);
  EXPECT_TRUE(self["Config"]["Version"].is_string());
  EXPECT_EQ(self["Config"]["NodeID"].get<std::string>().size(), 36u);
  EXPECT_EQ(self["Member"]["Name"], "n1");
  EXPECT_EQ(self["Member"]["Addr"], "10.0.0.1");
  EXPECT_TRUE(self["Member"]["Port"].is_number());
  EXPECT_TRUE(self["Member"]["Status"].is_number());

  auto leader = http.Get("/v1/status/leader");
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->body, "\"10.0.0.1:8300\"");
  consul.SetLeader(std::nullopt);
  // Having no leader is still a JSON answer: a string of no characters, so the body is two quote
  // marks and not empty.
  EXPECT_EQ(http.Get("/v1/status/leader")->body, "\"\"");
  EXPECT_EQ(http.Get("/v1/kv/config/x")->get_header_value("X-Consul-KnownLeader"), "false");

  EXPECT_EQ(consul.GetKey("config/x")->value, "1");
}

TEST_F(ConsulServerTest, AgentRegisterAndDeregister) {
  auto r = http.Put("/v1/agent/service/register",
                    R"({"ID":"api-1","Name":"api","Tags":["v1"],"Address":"10.1.1.1","Port":8080,)"
                    R"("Check":{"TTL":"10s"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto health = ordered_json::parse(http.Get("/v1/health/service/api")->body);
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0]["Service"]["Port"], 8080);
  EXPECT_EQ(health[0]["Service"]["Address"], "10.1.1.1");
  // The request names no node, so the service lands on the agent's own, here with the default name
  // from Config.
  EXPECT_EQ(health[0]["Node"]["Node"], "ztest-node");
  // A new check is critical until it first reports.
  EXPECT_EQ(health[0]["Checks"][1]["CheckID"], "service:api-1");
  EXPECT_EQ(health[0]["Checks"][1]["Status"], "critical");
  EXPECT_EQ(health[0]["Checks"][1]["Type"], "ttl");
  EXPECT_EQ(ordered_json::parse(http.Get("/v1/catalog/services")->body)["api"], ordered_json::array({"v1"}));

  r = http.Put("/v1/agent/service/deregister/api-1", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Taking away the last instance removes the service as well, and the query then answers like one
  // for a name never registered.
  EXPECT_EQ(http.Get("/v1/catalog/service/api")->body, "[]");
}

TEST_F(ConsulServerTest, RequestLogRecordsMethodTargetHeadersAndBody) {
  http.Put("/v1/kv/a%20b?flags=3", "payload", {{"X-Consul-Token", "tok"}});
  http.Get("/v1/kv/?recurse");
  std::vector<LoggedRequest> log = consul.log().entries();
  // Relies on the request being in the log by the time its client has the answer; otherwise this
  // count would depend on timing.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].target, "/v1/kv/a%20b?flags=3");
  // The path is decoded and has no query, while the target stays as sent. Count matches against
  // the decoded path, so a prefix with a space must be written as a space and not as %20.
  EXPECT_EQ(log[0].path, "/v1/kv/a b");
  EXPECT_EQ(log[0].header("x-consul-token"), "tok");
  EXPECT_EQ(log[0].body, "payload");
  EXPECT_EQ(consul.GetKey("a b")->flags, 3u);
  EXPECT_EQ(consul.log().Count("GET", "/v1/kv/"), 1u);
  EXPECT_EQ(consul.log().Count("", "/v1/kv/"), 2u);
  EXPECT_EQ(consul.log().last().target, "/v1/kv/?recurse");
  consul.log().clear();
  EXPECT_EQ(consul.log().size(), 0u);
}

TEST_F(ConsulServerTest, FaultsRefuseTheNthRequestDropAndStall) {
  consul.SetKey("k", "v");
  Fault refuse;
  refuse.method = "GET";
  refuse.path_prefix = "/v1/kv/";
  // With times left at 1, the fault covers requests 2 to 2+1-1, that is only the second matching
  // one, which gives 200, 503, 200.
  refuse.nth = 2;
  refuse.status = 503;
  refuse.body = "rpc error: No cluster leader";
  consul.AddFault(refuse);
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = http.Get("/v1/kv/k");
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
    if (r->status == 503) {
      EXPECT_EQ(r->body, refuse.body);
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 200}));
  EXPECT_EQ(http.Put("/v1/kv/k", "w")->status, 200);  // other methods do not count

  consul.ClearFaults();
  Fault drop;
  drop.path_prefix = "/v1/status/";
  drop.drop = true;
  // Zero means without end: from nth, here the default 1, all matching requests are dropped. Both
  // attempts below therefore fail, while a path outside the prefix is still served.
  drop.times = 0;
  consul.AddFault(drop);
  for (int i = 0; i < 2; ++i) {
    auto r = http.Get("/v1/status/leader");
    EXPECT_FALSE(r) << "answered " << r->status;
  }
  EXPECT_EQ(http.Get("/v1/kv/k")->status, 200);

  consul.ClearFaults();
  Fault stall;
  stall.delay = 30s;
  consul.AddFault(stall);
  // The second argument is in microseconds, so the client gives up after 0.3 seconds, long before
  // the 30-second delay is over.
  http.client().set_read_timeout(0, 300'000);
  auto start = std::chrono::steady_clock::now();
  auto r = http.Get("/v1/kv/k");
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The stall hit only the first request.
  http.client().set_read_timeout(5);
  // Requests are counted as they come in, so this one is number 2 and outside the fault, even
  // though the first may still be waiting in the server.
  EXPECT_EQ(http.Get("/v1/kv/k")->status, 200);
}

TEST(ConsulServerStop, StopWakesStalledRequests) {
  auto start = std::chrono::steady_clock::now();
  {
    // The inner block makes the server's destructor run before the time is taken, so the measured
    // span includes the stop.
    ConsulTestServer consul;
    Fault stall;
    stall.delay = 60s;
    consul.AddFault(stall);
    std::thread client([port = consul.port()] {
      Http http(port);
      http.client().set_read_timeout(0, 200'000);
      (void)http.Get("/v1/kv/k");
    });
    // The client has given up after 0.2 seconds, but the server is still within the 60-second
    // delay. Ending well below 60 seconds therefore needs the destructor to cut that wait short.
    client.join();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A raw TCP connection to the server, for clients that misbehave.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket or connect leaves connected_ false instead of throwing, so callers must
    // check connected() before they send.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close the same number a second time, by then
  // perhaps belonging to another connection. This also rules out moving, which is why a vector of
  // connections holds pointers.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns writing to a closed connection into an error; without it SIGPIPE would end
  // the whole test program. Sending only part of the text counts as a failure too.
  bool Send(std::string_view text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  // Whether the server closed the connection within `within` (reading and
  // dropping whatever it answered before).
  bool ClosedByServer(std::chrono::milliseconds within) {
    // Fixed once, so a server that keeps sending data cannot stretch the wait: each round polls
    // only for what is left.
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both mean that the
      // server has given up the connection.
      if (n <= 0) return true;
    }
  }
  // One answer with a Content-Length, whole.
  std::string ReadAnswer() {
    // Reads one byte at a time so as not to take bytes of a following answer on the same
    // connection. The reads wait until data comes or the connection closes, so call it only after
    // sending a whole request.
    std::string text;
    char c;
    while (text.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) text += c;
    auto at = text.find("Content-Length: ");
    // "Content-Length: " has 16 characters, and stoul stops at the carriage return after the
    // digits. Without the header the length is 0 and only the head is returned.
    size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
    for (size_t i = 0; i < length && ::recv(fd_, &c, 1, 0) == 1; ++i) text += c;
    return text;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(ConsulServerConnections, IdleAndSlowClientsNeitherStarveOthersNorStay) {
  Config cfg;
  cfg.idle_timeout = 10s;
  ConsulTestServer consul(cfg);
  consul.SetKey("k", "v");
  // More silent and half-sent connections than a fixed pool has threads.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<RawConnection>(consul.port()));
    ASSERT_TRUE(slow.back()->connected());
    if (i % 2 == 1) {
      // The blank line that ends the headers is left out, so the server has to keep waiting for
      // the rest of the request. The other half of the connections send nothing at all.
      ASSERT_TRUE(slow.back()->Send("GET /v1/kv/k HTTP/1.1\r\nHost: x\r\n"));
    }
  }
  // Gives the server time to take on the slow connections, so that the request below really
  // competes with them.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  Http http(consul.port());
  auto r = http.Get("/v1/kv/k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Answered well before the time-out, which would free a starved pool.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Every one of them is closed once it has been silent for the time-out.
  for (auto& c : slow) EXPECT_TRUE(c->ClosedByServer(60s));

}

TEST(ConsulServerConnections, ConnectionsStayOpenForMoreRequestsUntilStop) {
  auto start = std::chrono::steady_clock::now();
  {
    Config cfg;
    cfg.idle_timeout = 60s;
    ConsulTestServer consul(cfg);
    RawConnection c(consul.port());
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.Send("PUT /v1/kv/k HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nv"));
      std::string answer = c.ReadAnswer();
      EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << i;
      EXPECT_EQ(answer.substr(answer.size() - 4), "true") << i;
    }
    auto log = consul.log().entries();
    ASSERT_EQ(log.size(), 3u);
    // The same client port in the first and the last entry shows that all three requests used one
    // connection.
    EXPECT_EQ(log[0].remote_port, log[2].remote_port);
    // The connection idles; stopping does not wait for its time-out.
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ConsulServerLog, KeepsBoundedBodiesAndTheNewestEntries) {
  RequestLog log;
  const std::string big(RequestLog::kMaxBodyBytes * 4, 'b');
  // 32 MiB divided by 64 KiB is 512 cut bodies, so 562 requests go 50 beyond the bound. Each body
  // is 256 KiB before it is cut; the bound applies to what is kept, while body_size still gives
  // the full length.
  const size_t bigOnes = RequestLog::kMaxKeptBytes / RequestLog::kMaxBodyBytes + 50;
  for (size_t i = 0; i < bigOnes; ++i) log.Add({.method = "PUT", .target = std::to_string(i), .body = big});
  EXPECT_EQ(log.total(), bigOnes);
  EXPECT_LE(log.kept_body_bytes(), RequestLog::kMaxKeptBytes);
  EXPECT_LT(log.size(), bigOnes);
  LoggedRequest last = log.last();
  EXPECT_EQ(last.target, std::to_string(bigOnes - 1));
  EXPECT_EQ(last.body, big.substr(0, RequestLog::kMaxBodyBytes));
  EXPECT_EQ(last.body_size, big.size());

  log.clear();
  // These entries have no bodies, so only the bound on their number applies. Of 100010 requests
  // the first ten, "0" to "9", are dropped, which leaves "10" at the front.
  for (size_t i = 0; i < RequestLog::kMaxEntries + 10; ++i) log.Add({.method = "GET", .target = std::to_string(i)});
  EXPECT_EQ(log.size(), RequestLog::kMaxEntries);
  EXPECT_EQ(log.entries().front().target, "10");
  EXPECT_EQ(log.Count("GET", ""), RequestLog::kMaxEntries);
}

TEST_F(ConsulServerTest, BodiesBeyondTheLimitAreRefusedUnread) {
  // One byte above the default Config::max_body_bytes. Such a request is refused before it is
  // logged, hence the empty log below.
  auto r = http.Put("/v1/kv/huge", std::string((1 << 20) + 1, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_FALSE(consul.GetKey("huge"));
  EXPECT_EQ(consul.log().size(), 0u);
  // A value Consul refuses is still answered in Consul's words, and logged cut.
  r = http.Put("/v1/kv/big", std::string(600 * 1024, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // 600 KiB is below the body limit of 1 MiB but above the 512 KiB a value may have. The request
  // is therefore read and logged, with its full length and only the first 64 KiB of the body.
  EXPECT_EQ(consul.log().last().body_size, 600u * 1024);
  EXPECT_EQ(consul.log().last().body.size(), RequestLog::kMaxBodyBytes);
}

TEST(ConsulServerConcurrency, CasIncrementsFromManyThreadsLoseNothing) {
  ConsulTestServer consul;
  consul.SetKey("counter", "0");
  constexpr int kThreads = 6, kPerThread = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Http http(consul.port());
      // A refused write is normal here and just leads to another try; done counts only the
      // accepted ones. The bound on attempts ends the loop if writes never get through, and the
      // final sum then shows the shortfall.
      for (int done = 0, attempts = 0; done < kPerThread && attempts < 10000; ++attempts) {
        // Index first, then value: a change between the two reads makes the cas fail.
        auto r = http.Get("/v1/kv/counter");
        auto raw = http.Get("/v1/kv/counter?raw");
        if (!r || r->status != 200 || !raw || raw->status != 200) {
          ++failures;
          continue;
        }
        // In the other order a write could be lost: read the value 5, let another thread store 6,
        // then read the index of that 6, and the cas would succeed in writing 6 again.
        uint64_t index = nlohmann::json::parse(r->body)[0]["ModifyIndex"].get<uint64_t>();
        int current = std::stoi(raw->body);
        auto put = http.Put("/v1/kv/counter?cas=" + std::to_string(index), std::to_string(current + 1));
        if (put && put->body == "true") ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with 20 accepted increments each must end at exactly 120; a lower number means
  // that one write replaced another.
  EXPECT_EQ(consul.GetKey("counter")->value, std::to_string(kThreads * kPerThread));
}

TEST(ConsulFixture, BadFixturesAreRefusedWithTheirPlace) {
  struct Case {
    std::string json, error_part;
  };
  // Each row gives only a part of the message. Where the mistake is inside a list, that part
  // includes the position counted from 0, such as "Nodes[0].Checks[0]".
  const std::vector<Case> cases = {
      {"{", "fixture: "},
      {"[]", "top level: must be an object"},
      {R"({"Tokn":"x"})", "unknown member \"Tokn\""},
      {R"({"Services":[{"Name":"a","Prot":1}]})", "Services[0]: unknown member \"Prot\""},
      {R"({"Services":[{"ID":"a"}]})", "Services[0]: \"Name\" is required"},
      {R"({"Services":[{"Name":"a","Port":"80"}]})", "\"Port\" must be a port number"},
      {R"({"Nodes":[{"Node":"n","Checks":[{"CheckID":"c","Status":"ok"}]}]})",
       "Nodes[0].Checks[0]: \"Status\" must be \"passing\", \"warning\" or \"critical\""},
      {R"({"Leader":5})", "\"Leader\" must be a string or null"},
      {R"({"KV":{"a":1}})", "\"KV\" must be an object of strings"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseFixture(c.json);
    ASSERT_FALSE(cfg) << c.json;
    EXPECT_NE(cfg.error().text().find(c.error_part), std::string::npos) << c.json << " -> " << cfg.error().text();
  }
  // Null and the empty string both end up as nullopt, the value Config uses for "no leader".
  EXPECT_FALSE(ParseFixture(R"({"Leader":null})")->leader);
  EXPECT_FALSE(ParseFixture(R"({"Leader":""})")->leader);
  auto missing = LoadFixture("/nonexistent/fixture.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open /nonexistent/fixture.json: no such file or directory");
}

TEST(ConsulTestServerProgram, ServesUntilTerminated) {
  TempDir dir;
  std::string fixture = dir.WriteFile("fixture.json", R"({"NodeName":"prog-node","KV":{"k":"from fixture"}})");
  auto child = Child::Start({BinPath("consul-test-server"), "--port", "0", "--token", "t0k", "--fixture", fixture});
  ASSERT_TRUE(child) << child.error().text();
  // The program prints its address only after it has started listening, so once this line arrives
  // the port can be used without further waiting.
  auto line = child->ReadLine(60s);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("127.0.0.1:", 0), 0u) << *line;
  int port = std::stoi(line->substr(10));
  Http http(port);
  auto denied = http.Get("/v1/kv/k?raw");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  auto r = http.Get("/v1/kv/k?raw", {{"X-Consul-Token", "t0k"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "from fixture");
  auto self = nlohmann::json::parse(http.Get("/v1/agent/self", {{"X-Consul-Token", "t0k"}})->body);
  EXPECT_EQ(self["Config"]["NodeName"], "prog-node");

  child->Signal(SIGTERM);
  ChildResult res = child->Wait(60s);
  EXPECT_FALSE(res.timed_out);
  // The program blocks SIGTERM and collects it with sigwait, then returns 0. A signal that killed
  // it instead would not give that exit code. The signal is blocked before the address is printed,
  // so sending it after reading the line cannot come too early.
  EXPECT_EQ(res.exit_code, 0) << res.err;
}

// The sample the README starts the server with: the broker's service and
// the Consul keys of its credentials.
TEST(ConsulTestServerProgram, TheShippedSampleFixtureLoads) {
  // Reads the sample from the source tree and checks only that it parses and holds these entries;
  // no server is started. Renaming one of its keys makes at() throw, which fails the test.
  auto cfg = LoadFixture(SourceDir() + "/scripts/services/consul-sample.json");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->token, "demo-token");
  EXPECT_EQ(cfg->kv.at("config/application/rabbitmq/username"), "guest");
  EXPECT_EQ(cfg->kv.at("config/application/rabbitmq/password"), "guest");
}

TEST(ConsulTestServerProgram, BadArgumentsAndFixtureFail) {
  // The time-out matters when the program wrongly accepts its arguments: it would then serve until
  // a signal and never end by itself.
  ChildResult r = RunChild({BinPath("consul-test-server"), "--fixture", "/nonexistent.json"}, {.timeout = 10s});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "consul-test-server: open /nonexistent.json: no such file or directory\n");
  r = RunChild({BinPath("consul-test-server"), "--bogus"}, {.timeout = 10s});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus"), std::string::npos) << r.err;
}

// The help went to standard error (a stray "help" was refused with 2); it now
// takes the suite's form: the help on standard output, the complaint alone on
// standard error.
TEST(ConsulTestServerProgram, HelpAndWrongWordsFollowTheSuitesForm) {
  // Standard error is compared whole, so a help text printed there would fail the row. The help
  // itself is expected on standard output in all rows, also after a complaint, and the exit code
  // tells the cases apart: 0 for help, 2 for a bad option, 3 for a stray word.
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err;  // standard error, whole
  } rows[] = {
      {{"help"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"bogus"}, 3, "consul-test-server: unexpected argument bogus\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv{BinPath("consul-test-server")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ChildResult r = RunChild(argv, {.timeout = 10s});
    EXPECT_EQ(r.exit_code, row.code) << row.args[0];
    EXPECT_EQ(r.err, row.err) << row.args[0];
    EXPECT_EQ(r.out.rfind("consul-test-server - Help\n\nUsage:\n", 0), 0u) << row.args[0] << ": " << r.out;
    EXPECT_NE(r.out.find("-fixture file"), std::string::npos) << row.args[0];
  }
}

}  // namespace
}  // namespace ztest
