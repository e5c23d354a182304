// kiv-config run as operators and scripts run it, against the Consul test
// server: listing, loading and deleting key trees (with Consul failing
// part-way), the delete guard, service instances, the base URL, the host
// name, and the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/consul_test_server.h"
#include "testing/test_support.h"

namespace {

using ::testing::HasSubstr;
using KV = std::map<std::string, std::string>;

constexpr const char* kConsulToken = "ztest-consul-token-c0f9";

class KivConfig : public ::testing::Test {
 protected:
  // Runs kiv-config against the fixture's Consul; a later NAME=value
  // replaces the fixture's value of that name, a NAME without "=" removes it.
  ztest::ChildResult config(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), ztest::BinPath("kiv-config"));
    ztest::ChildOptions o;
    o.timeout = std::chrono::seconds(60);
    o.cwd = dir_.path();
    o.env = {"CONSUL_HTTP_ADDR=" + consul_.address(), std::string("CONSUL_HTTP_TOKEN=") + kConsulToken,
             "KIV_LOG_FORMAT=message"};
    o.unset_env = {"CONSUL_TOKEN",  "CONSUL_TOKEN_FILE", "KIV_CONSUL_CONF", "ZOL_SERVICES_ENDPOINT", "KIV_HOSTNAME",
                   "KIV_LOG_LEVEL", "KIV_LOG_ENABLE",    "ZOLROOT",         "ZOLDEPLOYID",           "LC_ALL",
                   "LANG"};
    ztest::OverrideEnv(o, env);
    return ztest::RunChild(args, o);
  }

  void put(const KV& kv) {
    for (const auto& [k, v] : kv) consul_.SetKey(k, v);
  }
  KV store() const {
    KV out;
    for (const auto& e : consul_.Entries()) out[e.key] = e.value;
    return out;
  }

  ztest::TempDir dir_;
  ztest::ConsulTestServer consul_{ztest::Config{.token = kConsulToken}};
};

TEST_F(KivConfig, ListPrintsTheTreeBelowTheBase) {
  put({{"config/app/db/url", "postgres://db:5432/x"},
       {"config/app/db/user", " spaced = value "},
       {"config/app/name", "n"},
       {"config/application", "not below config/app"},
       {"top", "1"}});
  const std::string app = "db/url=postgres://db:5432/x\ndb/user= spaced = value \nname=n\n";
  const struct {
    std::string base, out;
  } rows[] = {
      {"config/app", app},
      {"/config/app", app},
      {"config/app/", app},
      {"config/app/db", "url=postgres://db:5432/x\nuser= spaced = value \n"},
      {"config/app/name", "n\n"},
      {"top", "1\n"},
      {"nothere", ""},
      {"config/app/nothere", ""},
      {"/",
       "config/app/db/url=postgres://db:5432/x\nconfig/app/db/user= spaced = value \nconfig/app/name=n\n"
       "config/application=not below config/app\ntop=1\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.base);
    EXPECT_TRUE(ztest::Exited(config({"-base", r.base, "list", "ignored", "words"}), 0, r.out, ""));
  }
  EXPECT_TRUE(
      ztest::Exited(config({"list"}), 1, "", "An error occurred in the list command: The -base option is required\n"));

  consul_.AddFault({.method = "GET", .path_prefix = "/v1/kv/", .status = 500, .body = "store failed"});
  EXPECT_TRUE(ztest::Exited(config({"-base", "config/app", "list"}), 1, "",
                            "An error occurred in the list command: Unexpected response code: 500 (store failed)\n"));
}

TEST_F(KivConfig, LoadStoresItemsBelowTheBase) {
  put({{"cfg/keep", "old"}});
  const std::string file = dir_.WriteFile("items.txt", "a=1\n# comment=x\n b = two words \r\nnot an item\n=own\n");
  EXPECT_TRUE(
      ztest::Exited(config({"-base", "cfg/x", "load", "-values", "p=1,#q=2,  r = 3 ,word", "-sep", ","}), 0, "", ""));
  EXPECT_TRUE(ztest::Exited(config({"-base", "/cfg/y/", "load", "-file", file}), 0, "", ""));
  EXPECT_TRUE(ztest::Exited(
      config({"-verbose", "-base", "cfg/z", "load", "-file", "items.txt", "-values", "a=values;c=3", "-sep", ";"}), 0,
      "a=values\nc=3\n", ""));
  // With ";" as separator the file is one item: its first "=" splits it.
  EXPECT_EQ(store(), (KV{{"cfg/keep", "old"},
                         {"cfg/x/p", "1"},
                         {"cfg/x/r", "3"},
                         {"cfg/y/", "own"},
                         {"cfg/y/a", "1"},
                         {"cfg/y/b", "two words"},
                         {"cfg/z/a", "values"},
                         {"cfg/z/c", "3"}}));

  // What list prints, load reads back.
  auto listed = config({"-base", "cfg/y", "list"});
  ASSERT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, "=own\na=1\nb=two words\n");
  dir_.WriteFile("listed.txt", listed.out);
  EXPECT_TRUE(ztest::Exited(config({"-base", "copy", "load", "-file", "listed.txt"}), 0, "", ""));
  EXPECT_EQ(config({"-base", "copy", "list"}).out, listed.out);
}

TEST_F(KivConfig, LoadRefusesBadInputAndChangesNothing) {
  put({{"cfg/a", "old"}, {"cfg/b", "old"}});
  const KV before = store();
  const std::string big(16 * 1024 * 1024 + 1, 'x');
  dir_.WriteFile("big.txt", "a=" + big);
  const std::string e = "An error occurred in the load command: ";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } rows[] = {
      {{"-base", "cfg", "load"}, 1, e + "No file or values specified\n"},
      {{"-base", "cfg", "load", "-values", "a=1", "extra", "words"}, 1, e + "Invalid arguments: [extra words]\n"},
      {{"load", "-values", "a=1"}, 1, e + "The -base option is required\n"},
      {{"-base", "cfg", "load", "-file", "missing.txt", "-values", "a=1"},
       1,
       e + "open missing.txt: no such file or directory\n"},
      {{"-base", "cfg", "load", "-replace", "-file", "missing.txt"},
       1,
       e + "open missing.txt: no such file or directory\n"},
      {{"-base", "cfg", "load", "-replace", "-file", "."}, 1, e + "read .: is a directory\n"},
      {{"-base", "cfg", "load", "-file", "big.txt"}, 1, e + "The file big.txt is larger than 16777216 bytes\n"},
      {{"-base", "/", "load", "-replace", "-values", "a=1"},
       1,
       e + "The -replace option cannot replace the whole key/value store; give a -base below the root\n"},
      {{"-base", "cfg", "load", "-values", "a=1\n../escape=2"}, 1,
       e + "invalid key \"cfg/../escape\": a key has no \".\" or \"..\" segments\n"},
      {{"-base", "cfg/..", "load", "-replace", "-values", "a=1"}, 1,
       e + "invalid key \"cfg/../a\": a key has no \".\" or \"..\" segments\n"},
      {{"-base", "cfg", "load", "-nosuch"}, 2, "flag provided but not defined: -nosuch\n"},
  };
  for (const auto& r : rows) {
    auto res = config(r.args);
    EXPECT_EQ(res.exit_code, r.code) << r.args.back() << "\n" << res.err;
    EXPECT_THAT(res.err, ::testing::StartsWith(r.err)) << r.args.back();
    EXPECT_EQ(store(), before) << r.args.back();
  }
  EXPECT_EQ(consul_.log().Count("PUT", "/v1/kv/"), 0u);
  EXPECT_EQ(consul_.log().Count("DELETE", "/v1/kv/"), 0u);
}

TEST_F(KivConfig, LoadReplaceWritesFirstAndPrunesAfter) {
  const KV old = {{"app/a", "old"},   {"app/b", "old"},     {"app/sub/c", "old"},
                  {"app/", "folder"}, {"apple", "sibling"}, {"app2/x", "sibling"}};
  put(old);
  // Consul refuses the second write: the old tree is still all there.
  consul_.AddFault({.method = "PUT", .path_prefix = "/v1/kv/app/", .nth = 2, .status = 500, .body = "disk full"});
  EXPECT_TRUE(ztest::Exited(config({"-base", "/app", "load", "-replace", "-values", "a=new\nd=new\ne=new"}), 1, "",
                            "An error occurred in the load command: Unexpected response code: 500 (disk full)\n"));
  for (const auto& [k, v] : old) EXPECT_TRUE(consul_.GetKey(k)) << k << " lost";
  EXPECT_EQ(consul_.GetKey("app/b")->value, "old");
  EXPECT_EQ(consul_.log().Count("DELETE", "/v1/kv/"), 0u);

  // A stale key that cannot be deleted: the new values are in, the command fails.
  consul_.ClearFaults();
  consul_.AddFault({.method = "DELETE", .path_prefix = "/v1/kv/app/b", .status = 500, .body = "locked"});
  EXPECT_TRUE(ztest::Exited(
      config({"-base", "app", "load", "-replace", "-values", "a=new\nd=new"}), 1, "",
      "An error occurred in the load command: The new values are stored, but the old key app/b could not be "
      "deleted: Unexpected response code: 500 (locked)\n"));
  EXPECT_EQ(consul_.GetKey("app/a")->value, "new");
  EXPECT_EQ(consul_.GetKey("app/d")->value, "new");

  consul_.ClearFaults();
  EXPECT_TRUE(ztest::Exited(config({"-verbose", "-base", "app", "load", "-replace", "-values", "a=new\nd=new"}), 0,
                            "a=new\nd=new\n", ""));
  EXPECT_EQ(store(), (KV{{"app/a", "new"}, {"app/d", "new"}, {"apple", "sibling"}, {"app2/x", "sibling"}}));
}

TEST_F(KivConfig, DeleteGuardAndTrees) {
  const KV all = {{"config/a", "1"}, {"config/b/c", "2"}, {"config", "own"},  {"configs/x", "3"},
                  {"other/k", "4"},  {"other/kk", "5"},   {"other/k2/z", "6"}};
  put(all);
  const std::string e = "An error occurred in the delete command: ";
  const struct {
    std::string base;
    std::string shown;  // the path the message names
  } guarded[] = {
      {"/", "/"},
      {"//", "/"},
      {"config", "config"},
      {"/config", "config"},
      {"config/", "config/"},
      {"//config", "/config"},
      {"/config/", "config/"},
      {"config//", "config//"},
  };
  for (const auto& g : guarded) {
    SCOPED_TRACE(g.base);
    EXPECT_TRUE(ztest::Exited(config({"-base", g.base, "delete"}), 1, "",
                              e + "The -force option is required to delete the path " + g.shown + "\n"));
    EXPECT_EQ(store(), all) << g.base;
  }
  EXPECT_TRUE(ztest::Exited(config({"delete"}), 1, "", e + "The -base option is required\n"));
  // A dot segment cannot lead round the guard, nor out of a tree.
  const struct {
    std::string base, deleted, listed;  // the keys the messages name
  } dotted[] = {
      {"x/../config", "x/../config", "x/../config/"},
      {"x/../", "x/../", "x/../"},
      {"/..", "..", "../"},
      {"other/../..", "other/../..", "other/../../"},
  };
  auto invalid = [](const std::string& key) {
    return "invalid key \"" + key + "\": a key has no \".\" or \"..\" segments\n";
  };
  for (const auto& d : dotted) {
    SCOPED_TRACE(d.base);
    EXPECT_TRUE(ztest::Exited(config({"-base", d.base, "delete", "-force"}), 1, "", e + invalid(d.deleted)));
    EXPECT_TRUE(ztest::Exited(config({"-base", d.base, "list"}), 1, "",
                              "An error occurred in the list command: " + invalid(d.listed)));
    EXPECT_EQ(store(), all);
  }

  // A single key goes alone; a folder goes with everything below it.
  EXPECT_TRUE(
      ztest::Exited(config({"-verbose", "-base", "/other/k", "delete"}), 0, "Deleting KV tree at '/other/k'\n", ""));
  EXPECT_FALSE(consul_.GetKey("other/k"));
  EXPECT_TRUE(consul_.GetKey("other/kk"));
  EXPECT_TRUE(ztest::Exited(config({"-base", "other", "delete"}), 0, "", ""));
  EXPECT_FALSE(consul_.GetKey("other/kk"));
  EXPECT_FALSE(consul_.GetKey("other/k2/z"));

  // Consul failing the deletion is reported, and the tree stays.
  consul_.AddFault({.method = "DELETE", .path_prefix = "/v1/kv/configs", .status = 500, .body = "no"});
  EXPECT_TRUE(ztest::Exited(config({"-base", "configs", "delete"}), 1, "", e + "Unexpected response code: 500 (no)\n"));
  EXPECT_TRUE(consul_.GetKey("configs/x"));
  consul_.ClearFaults();

  EXPECT_TRUE(ztest::Exited(config({"-base", "config/", "delete", "-force"}), 0, "", ""));
  EXPECT_EQ(store(), (KV{{"config", "own"}, {"configs/x", "3"}}));
  EXPECT_TRUE(ztest::Exited(config({"-base", "/", "delete", "-force"}), 0, "", ""));
  EXPECT_EQ(store(), KV{});
  EXPECT_TRUE(ztest::Exited(config({"-base", "x", "delete", "-nosuch"}), 2, "Usage: kiv-config -base [path] list\n",
                            "flag provided but not defined: -nosuch\n"));
}

TEST_F(KivConfig, ServiceInstances) {
  auto add = [&](std::string id, std::string name, std::vector<std::string> tags, std::string address, int port,
                 std::string status = "passing") {
    consul_.AddService({.id = std::move(id),
                        .name = std::move(name),
                        .tags = std::move(tags),
                        .address = std::move(address),
                        .port = port,
                        .checks = {{.status = std::move(status)}}});
  };
  add("web1", "web", {}, "10.0.0.1", 8001);
  add("web2", "web", {"x"}, "10.0.0.2", 8002);
  add("web3", "web", {}, "10.0.0.3", 8003, "critical");
  add("web4", "web", {}, "10.0.0.4", 8004, "warning");
  add("ctl1", "ctl", {"controller", "primary"}, "10.0.1.1", 9001);
  add("ctl2", "ctl", {"controller", "backup"}, "10.0.1.2", 9002);
  add("ctl3", "ctl", {"controller", "active", "backup"}, "10.0.1.3", 9003);
  add("ctl4", "ctl", {"controller", "active", "backup"}, "10.0.1.4", 9004, "critical");
  add("lone1", "lone", {"controller", "Primary"}, "10.0.2.1", 9101);
  add("bare1", "bare", {}, "", 7001);

  std::set<std::string> seen;
  for (int i = 0; i < 12; ++i) {
    auto r = config({"service", "web"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    seen.insert(r.out);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1:8001\n", "10.0.0.2:8002\n"}));
  const std::string e = "An error occurred in the service command: ";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } rows[] = {
      {{"service", "ctl"}, 0, "10.0.1.3:9003\n", ""},
      {{"service", " bare "}, 0, "127.0.0.1:7001\n", ""},  // the node's address
      {{"service", "lone"}, 1, "", e + "The service 'lone' was not found\n"},
      {{"service", "nope"}, 1, "", e + "The service 'nope' was not found\n"},
      {{"service"}, 1, "", e + "Missing required service name argument\n"},
      {{"service", "a", "b"}, 1, "", e + "Too many arguments: [a b]. Exactly one service name argument expected.\n"},
      {{"service", "  "}, 1, "", e + "Invalid service name: '  '\n"},
      {{"service", "-x"}, 2, "Usage: kiv-config service [service]\n", "flag provided but not defined: -x\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.back());
    EXPECT_TRUE(ztest::Exited(config(r.args), r.code, r.out, r.err));
  }
  consul_.RemoveService("ctl3");
  EXPECT_TRUE(ztest::Exited(config({"service", "ctl"}), 0, "10.0.1.1:9001\n", ""));
}

TEST_F(KivConfig, HttpAndHostname) {
  const std::string e = "An error occurred in the http command: ";
  EXPECT_TRUE(
      ztest::Exited(config({"http"}, {"ZOL_SERVICES_ENDPOINT=https://web.example"}), 0, "https://web.example\n", ""));
  consul_.AddService({.id = "httpd", .name = "httpd", .tags = {"https"}, .port = 8443});
  EXPECT_TRUE(ztest::Exited(config({"http"}), 0, "https://127.0.0.1:8443\n", ""));
  EXPECT_TRUE(ztest::Exited(config({"http", "extra"}), 1, "", e + "Unknown argument(s): [extra]\n"));
  EXPECT_TRUE(ztest::Exited(config({"http"}, {"CONSUL_HTTP_TOKEN"}), 1, "",
                            e + "Consul is not available: client token unavailable\n"));
  consul_.RemoveService("httpd");
  EXPECT_TRUE(ztest::Exited(config({"http"}), 1, "", e + "no instances of the [httpd] service are available\n"));

  EXPECT_TRUE(ztest::Exited(config({"hostname"}, {"KIV_HOSTNAME=node7.example.com"}), 0, "node7.example.com\n", ""));
  EXPECT_TRUE(ztest::Exited(config({"hostname", "-short"}, {"KIV_HOSTNAME=node7.example.com"}), 0, "node7\n", ""));
  EXPECT_TRUE(ztest::Exited(config({"hostname", "-short"}, {"KIV_HOSTNAME=10.1.2.3"}), 0, "10.1.2.3\n", ""));
  // Every command needs a Consul client, the host name too.
  const std::string notPem = dir_.WriteFile("ca.pem", "not a certificate\n");
  EXPECT_TRUE(
      ztest::Exited(config({"hostname"}, {"CONSUL_HTTP_ADDR=https://127.0.0.1:1", "CONSUL_CACERT=" + notPem}), 1, "",
                    "Consul is not available: TLS configuration failed: no certificates found in " + notPem + "\n"));
}

TEST_F(KivConfig, CommandLine) {
  auto page = config({});
  EXPECT_EQ(page.exit_code, 0);
  ztest::ExpectGolden(page.out, "tests/kiv_config/testdata/usage.golden");
  ztest::ExpectGolden(page.err, "tests/kiv_config/testdata/usage-options.golden");
  auto help = config({"-h"});
  EXPECT_EQ(help.exit_code, 2);
  EXPECT_EQ(help.out, page.out);
  EXPECT_EQ(help.err, page.err);
  auto bad = config({"-nosuch", "list"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, page.out);
  EXPECT_EQ(bad.err, "flag provided but not defined: -nosuch\n" + page.err);

  auto version = config({"-version", "list"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out,
              ::testing::MatchesRegex("[^\n]+\nCommand    - kiv-config\nVersion    - 1\\.3\\.0\\+[0-9a-z]+\n"
                                      "Build Date - [^\n]+\nCompiler   - [^\n]+\n\n"));
  EXPECT_TRUE(ztest::Exited(config({"frob"}), 1, "", "Invalid command: frob\n"));
  EXPECT_TRUE(ztest::Exited(config({"List"}), 1, "", "Invalid command: List\n"));

  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } helps[] = {
      {{"list", "-h"}, "Usage: kiv-config -base [path] list\n", ""},
      {{"hostname", "--help"}, "Usage: kiv-config hostname <-short>\n", ""},
      {{"http", "-h"}, "Usage: kiv-config http\n", ""},
      {{"service", "-help"}, "Usage: kiv-config service [service]\n", ""},
      {{"delete", "-h"}, "Usage: kiv-config -base [path] list\n", ""},
      {{"load", "-h"},
       "Usage: kiv-config -base [path] load <-file [file]> <-replace> <-values [values]> <-sep>\n",
       "  -file string\n    \tfilename of key=value lines to load into Consul\n"
       "  -replace\n    \tDeletes any existing subtree and fully replaces the contents\n"
       "  -sep string\n    \tValue separator string (default \"\\n\")\n"
       "  -values string\n    \tkey=value pairs separated by value of -sep\n"},
  };
  for (const auto& h : helps) {
    SCOPED_TRACE(h.args[0]);
    EXPECT_TRUE(ztest::Exited(config(h.args), 2, h.out, h.err));
  }
}

}  // namespace
