// An in-process Consul-compatible HTTP server for tests.
//
//   ztest::ConsulTestServer consul;                 // listening on 127.0.0.1:<ephemeral>
//   ztest::EnvGuard env;
//   env.Set("CONSUL_HTTP_ADDR", consul.address());
//   consul.SetKey("config/a", "1");
//   ... run the code under test ...
//   EXPECT_EQ(consul.log().Count("PUT", "/v1/kv/"), 1u);
//
// It serves the key/value store (with transactions: /v1/txn, at most 64
// operations, applied all or none: 200 with Results, or 409 with Errors
// and nothing changed), the catalogue, health, agent/self,
// status/leader and agent service (de)registration the way a Consul agent
// answers them, with an optional required token, fault injection and a
// request log. Each instance has its own store, so every test starts clean.
// All methods are safe to call from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.h"

namespace ztest {

// A health check. Status is "passing", "warning" or "critical".
struct CheckSpec {
  std::string id = {};    // CheckID; defaults to "service:<service id>" for a service check
  std::string name = {};  // defaults to "Service '<name>' check" / the id
  std::string status = "passing";
  std::string notes = {};
  std::string output = {};
  std::string type = {};  // "ttl", "http", ... (free text)
};

// A node of the catalogue. The agent's own node always exists; other nodes
// appear when a service names them or when listed in Config::nodes.
struct NodeSpec {
  std::string name = {};
  std::string id = {};       // node ID (UUID); derived from the name when empty
  std::string address = {};  // defaults to Config::node_address
  std::map<std::string, std::string> meta = {};
  std::string serf_status = "passing";   // status of the node's "serfHealth" check
  bool maintenance = false;              // adds the critical "_node_maintenance" check
  std::string maintenance_reason = {};   // Notes of that check; a default text when empty
  std::vector<CheckSpec> checks = {};    // further node-level checks
};

// One service instance.
struct ServiceSpec {
  std::string id = {};    // defaults to the name
  std::string name = {};
  std::string node = {};  // defaults to the agent's node
  std::vector<std::string> tags = {};
  std::string address = {};  // empty: the instance uses its node's address
  int port = 0;
  std::map<std::string, std::string> meta = {};
  std::vector<CheckSpec> checks = {};
  bool maintenance = false;  // adds the critical "_service_maintenance:<id>" check
  std::string maintenance_reason = {};
};

struct Config {
  std::string token;  // required ACL token; empty: no token check
  std::string node_name = "ztest-node";
  std::string datacenter = "dc1";
  std::string node_address = "127.0.0.1";
  std::optional<std::string> leader = std::string("127.0.0.1:8300");  // nullopt: no leader
  bool consul_service = true;  // the agent's own "consul" service, as a server agent has
  std::vector<NodeSpec> nodes;
  std::vector<ServiceSpec> services;
  std::map<std::string, std::string> kv;  // initial keys (values as given)
  // A connection is closed when it stays silent this long, between requests
  // or within one.
  std::chrono::seconds idle_timeout{5};
  // The longest request body read; a longer one is refused with 413 unread.
  std::size_t max_body_bytes = 1 << 20;
};

// Reads a JSON fixture:
//   {"Token": "t", "NodeName": "n1", "Datacenter": "dc1", "NodeAddress": "10.0.0.1",
//    "Leader": "10.0.0.1:8300" | "" | null, "ConsulService": true,
//    "Nodes": [{"Node": "n2", "ID": "...", "Address": "10.0.0.2", "Meta": {},
//               "SerfHealth": "passing", "Maintenance": false, "MaintenanceReason": "",
//               "Checks": [{"CheckID": "disk", "Name": "Disk", "Status": "warning",
//                           "Notes": "", "Output": "", "Type": ""}]}],
//    "Services": [{"ID": "mq1", "Name": "rabbitmq", "Node": "n2", "Tags": ["amqp"],
//                  "Address": "", "Port": 5672, "Meta": {}, "Maintenance": false,
//                  "MaintenanceReason": "", "Checks": [...]}],
//    "KV": {"key": "text value"}}
// Every member is optional; unknown members are refused so typos show.
core::Result<Config> LoadFixture(const std::string& path);
core::Result<Config> ParseFixture(std::string_view json_text);

// A key/value entry as stored.
struct KVEntry {
  std::string key;
  std::string value;
  uint64_t flags = 0;
  uint64_t create_index = 0;
  uint64_t modify_index = 0;
};

// One request as received.
struct LoggedRequest {
  std::string method;
  std::string target;  // path with query, as sent ("/v1/kv/a?recurse")
  std::string path;    // decoded path without query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // the first RequestLog::kMaxBodyBytes bytes of the body
  std::size_t body_size = 0;  // the body's whole length
  int remote_port = 0;        // the client's port: the same for requests over one connection

  // The first value of a header (name compared without case); "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// The server's request log; thread-safe. It keeps the most recent requests
// only, at most kMaxEntries of them and kMaxKeptBytes of their bodies, so a
// long run or big uploads do not fill the memory.
class RequestLog {
 public:
  static constexpr std::size_t kMaxEntries = 100000;
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
  static constexpr std::size_t kMaxKeptBytes = 32 << 20;

  std::vector<LoggedRequest> entries() const;
  size_t size() const;
  // The most recent request; an empty one when the log is empty.
  LoggedRequest last() const;
  // Requests whose method matches (empty: any) and whose path starts with
  // `path_prefix`.
  size_t Count(std::string_view method, std::string_view path_prefix) const;
  // Every request received since the start or the last clear(), kept or not.
  size_t total() const;
  // Bytes of bodies the kept entries hold.
  size_t kept_body_bytes() const;
  void clear();

  // Adds the request, cutting its body to kMaxBodyBytes (body_size keeps
  // the whole length) and dropping the oldest entries beyond the bounds.
  void Add(LoggedRequest r);

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::deque<LoggedRequest> entries_;
  size_t kept_bytes_ = 0;
  size_t total_ = 0;
};

// A fault for requests whose method matches (empty: any) and whose decoded
// path starts with `path_prefix`. Matching requests are counted from 1; the
// fault hits requests nth .. nth+times-1 (times 0: every one from nth on).
// On a hit the server first waits `delay` (cut short when the server stops),
// then drops the connection without an answer (`drop`), or answers `status`
// with `body` as text (status != 0), or otherwise serves the request normally.
struct Fault {
  std::string method = {};
  std::string path_prefix = "/";
  int nth = 1;
  int times = 1;
  int status = 0;
  std::string body = {};
  std::chrono::milliseconds delay{0};
  bool drop = false;
};

class ConsulTestServer {
 public:
  // Starts on 127.0.0.1 with an ephemeral port; returns once listening.
  // A failure to listen aborts the test program with a message.
  ConsulTestServer();
  explicit ConsulTestServer(Config config);
  // Starts on 127.0.0.1:`port` (0: ephemeral), reporting a failure.
  static core::Result<std::unique_ptr<ConsulTestServer>> Listen(Config config, int port);
  // Stops listening, wakes stalled requests and joins the server threads.
  ~ConsulTestServer();
  ConsulTestServer(const ConsulTestServer&) = delete;
  ConsulTestServer& operator=(const ConsulTestServer&) = delete;

  int port() const;
  // "127.0.0.1:PORT", the form CONSUL_HTTP_ADDR takes.
  std::string address() const;
  // "http://127.0.0.1:PORT".
  std::string url() const;

  // Settings; take effect for the next request.
  void SetToken(std::string token);
  void SetLeader(std::optional<std::string> leader);
  void AddNode(NodeSpec node);
  void AddService(ServiceSpec service);
  bool RemoveService(const std::string& id);
  // Sets the status of check `check_id` on `node` ("serfHealth" included);
  // false when there is no such check.
  bool SetCheckStatus(const std::string& node, const std::string& check_id, const std::string& status);
  bool SetNodeMaintenance(const std::string& node, bool on, std::string reason = "");
  bool SetServiceMaintenance(const std::string& service_id, bool on, std::string reason = "");

  // Direct store access, without HTTP. Writes raise the index like PUT/DELETE.
  void SetKey(const std::string& key, std::string value, uint64_t flags = 0);
  std::optional<KVEntry> GetKey(const std::string& key) const;
  bool DeleteKey(const std::string& key);
  // All entries in ascending key order.
  std::vector<KVEntry> Entries() const;
  // The store's current index (raised by every write).
  uint64_t Index() const;

  // Fault injection.
  void AddFault(Fault fault);
  void ClearFaults();

  RequestLog& log();
  const RequestLog& log() const;

  struct Impl;

 private:
  explicit ConsulTestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The program form: consul-test-server --port N --token T --fixture file.json.
// Prints the listening address as the first line of standard output and
// serves until SIGINT or SIGTERM. Returns the exit code.
int ConsulTestServerMain(int argc, char** argv);

}  // namespace ztest
