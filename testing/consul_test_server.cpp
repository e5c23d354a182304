#include "testing/consul_test_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/core/encoding.h"
#include "common/core/text.h"
#include "testing/http_faults.h"
#include "testing/test_support.h"

namespace ztest {
namespace {

using ojson = nlohmann::ordered_json;

// Consul's default limit on a stored value.
constexpr size_t kMaxValueSize = 512 * 1024;
// The most operations Consul takes in one transaction.
constexpr size_t kMaxTxnOps = 64;
// Connections served at once; more wait for a free thread.
constexpr size_t kMaxConnectionThreads = 256;
// High enough that a client which keeps its connection is not cut off in the middle of a test.
constexpr size_t kMaxRequestsPerConnection = 100000;
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
// NodeChecks and ServiceChecks make up checks with these IDs while maintenance is on; they are not
// stored in a spec. The service ID is appended to the second one.
constexpr const char* kNodeMaintID = "_node_maintenance";
constexpr const char* kServiceMaintPrefix = "_service_maintenance:";
// Shown as the check's notes when maintenance was switched on with an empty reason.
constexpr const char* kNodeMaintReason =
    "Maintenance mode is enabled for this node, but no reason was provided. This is a default message.";
constexpr const char* kServiceMaintReason =
    "Maintenance mode is enabled for this service, but no reason was provided. This is a default message.";

// substr cuts at the end of `s`, so a text shorter than the prefix compares unequal instead of
// being read past its end. An empty prefix matches any text, which the listings of the whole store
// rely on.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Packs three bytes into 24 bits and writes them as four groups of six, so "Man" gives "TWFu". The
// casts to uint8_t keep bytes above 0x7f from being sign-extended into the neighbouring groups.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, because the unsigned subtraction would wrap for
  // inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left gives two characters and two pads: "M" is 77, so the groups are 19 and 16, and
  // the text is "TQ==".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left give three characters and one pad, as "Ma" gives "TWE=".
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Compact JSON as Consul writes it: <, > and & escaped, invalid UTF-8
// replaced. Those three characters only occur inside strings, so a plain
// pass over the text is enough.
std::string Dump(const ojson& j) {
  // With the default error handler, dump() would throw on a key or value that is not valid UTF-8.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes decimal digits only. A sign, a blank, trailing text such as "12x", an empty text or a
// number beyond 64 bits gives nullopt; "007" is accepted as 7.
std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A stable node ID in UUID form derived from the node name.
std::string DeriveNodeID(std::string_view name) {
  // Hashes the name from a given start, byte by byte, with xor before multiply. The bytes are read
  // as unsigned, so the ID does not depend on whether plain char is signed.
  auto fnv = [&](uint64_t h) {
    for (unsigned char c : name) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return h;
  };
  // The second hash starts from the first, giving 128 bits in all: `a` fills the first three
  // groups of the ID and `b` the last two.
  uint64_t a = fnv(14695981039346656037ull), b = fnv(a ^ 0x9e3779b97f4a7c15ull);
  // The text has 32 digits and 4 dashes, so with its terminator it takes 37 of the 40 bytes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", unsigned(a >> 32), unsigned((a >> 16) & 0xffff),
                unsigned(a & 0xffff), unsigned(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffull));
  return buf;
}

// A stored node. `create` is the index of its first write and `modify` that of the latest; 0 in
// `create` marks a record just made by the map, since Raise() gives 1 as its first index.
struct NodeRec {
  NodeSpec spec;
  uint64_t create = 0, modify = 0;
};

// A stored service instance, dated like a node. spec.node is filled in and names an entry of
// `nodes`: PutService sees to that, and nodes are not removed.
struct ServiceRec {
  ServiceSpec spec;
  uint64_t create = 0, modify = 0;
};

// A check as shown in answers.
struct CheckView {
  // Node and service checks share this shape; for a node check the service members stay empty.
  // NodeChecks and ServiceChecks fill it by position, so a change in the order of members must be
  // carried over to them.
  std::string node, id, name, status, notes, output, service_id, service_name, type;
  std::vector<std::string> service_tags;
  uint64_t create = 0, modify = 0;
};

// An ordered_json keeps members in the order they are added, so the order of these lines is the
// order in the answer.
ojson CheckJson(const CheckView& c) {
  ojson j = ojson::object();
  j["Node"] = c.node;
  j["CheckID"] = c.id;
  j["Name"] = c.name;
  j["Status"] = c.status;
  j["Notes"] = c.notes;
  j["Output"] = c.output;
  j["ServiceID"] = c.service_id;
  j["ServiceName"] = c.service_name;
  j["ServiceTags"] = c.service_tags;
  j["Type"] = c.type;
  j["CreateIndex"] = c.create;
  j["ModifyIndex"] = c.modify;
  return j;
}

// Starting from object() makes an empty map come out as {}; a default-made value would be null.
ojson StringMap(const std::map<std::string, std::string>& m) {
  ojson j = ojson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// A node has one address here, so all four names carry it.
ojson TaggedAddresses(const std::string& addr) {
  return ojson{{"lan", addr}, {"lan_ipv4", addr}, {"wan", addr}, {"wan_ipv4", addr}};
}

ojson Weights() { return ojson{{"Passing", 1}, {"Warning", 1}}; }

ojson Proxy() { return ojson{{"Mode", ""}, {"MeshGateway", ojson::object()}, {"Expose", ojson::object()}}; }

// One entry as a read shows it. The value goes out in base64, or as null when it is empty.
// LockIndex is fixed at 0, as sessions are not supported. The result() helper in Txn writes the
// same members as text, so the two must be changed together.
ojson KVJson(const KVEntry& e) {
  ojson j = ojson::object();
  j["LockIndex"] = 0;
  j["Key"] = e.key;
  j["Flags"] = e.flags;
  j["Value"] = e.value.empty() ? ojson(nullptr) : ojson(Base64(e.value));
  j["CreateIndex"] = e.create_index;
  j["ModifyIndex"] = e.modify_index;
  return j;
}

// The tags are joined by "and". An empty list matches each instance, which is how a request
// without ?tag= lists them all.
bool HasAllTags(const ServiceSpec& s, const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (std::find(s.tags.begin(), s.tags.end(), t) == s.tags.end()) return false;
  }
  return true;
}

// Collects a repeated parameter: ?tag=a&tag=b gives both values, and an absent one gives an empty
// list.
std::vector<std::string> ParamValues(const httplib::Request& req, const std::string& name) {
  std::vector<std::string> out;
  size_t n = req.get_param_value_count(name);
  for (size_t i = 0; i < n; ++i) out.push_back(req.get_param_value(name, i));
  return out;
}

void Text(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kText);
}

// Takes any JSON value, not just objects: the KV handlers send a bare true or false through it. It
// sets status 200, so a handler with another status must not end here.
void Json(httplib::Response& res, const ojson& j) {
  res.status = 200;
  res.set_content(Dump(j), kJson);
}

}  // namespace

// ---- request log ----

std::string LoggedRequest::header(std::string_view name) const {
  // Gives the first header of that name, compared without case. An absent header and an empty one
  // both give ""; has_header tells them apart.
  for (const auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) return v;
  }
  return "";
}

bool LoggedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return core::EqualFold(h.first, name); });
}

// Returns a copy, so a test can walk through it while connection threads go on logging.
std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

// Counts the entries still kept; total() also counts those dropped to hold the limits.
size_t RequestLog::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// An empty log gives a blank request, because back() on an empty deque is undefined.
LoggedRequest RequestLog::last() const {
  std::lock_guard lock(mu_);
  return entries_.empty() ? LoggedRequest{} : entries_.back();
}

// An empty method matches any method and an empty prefix any path. Dropped entries are no longer
// counted.
size_t RequestLog::Count(std::string_view method, std::string_view path_prefix) const {
  std::lock_guard lock(mu_);
  return std::count_if(entries_.begin(), entries_.end(), [&](const LoggedRequest& r) {
    return (method.empty() || r.method == method) && StartsWith(r.path, path_prefix);
  });
}

size_t RequestLog::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

// The sum of the bodies as kept, after shortening; body_size in an entry tells the full length.
size_t RequestLog::kept_body_bytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

// The byte count must be reset together with the entries, or Add would drop new ones against bytes
// no longer held.
void RequestLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  kept_bytes_ = 0;
  total_ = 0;
}

// Stores a request, shortening its body and dropping the oldest entries to bound memory. Handle
// passes a body already cut, with the full length in body_size; taking the larger of the two keeps
// that length and also serves a caller that left body_size unset.
void RequestLog::Add(LoggedRequest r) {
  r.body_size = std::max(r.body_size, r.body.size());
  if (r.body.size() > kMaxBodyBytes) {
    // resize alone would keep the whole buffer allocated, and kept_bytes_ would then understate
    // what the log holds.
    r.body.resize(kMaxBodyBytes);
    r.body.shrink_to_fit();
  }
  std::lock_guard lock(mu_);
  ++total_;
  // Counted before the move on the next line empties `r`.
  kept_bytes_ += r.body.size();
  entries_.push_back(std::move(r));
  // Drops from the front until both limits hold. The loop ends at the latest with an empty log,
  // whose byte count is 0.
  while (entries_.size() > kMaxEntries || kept_bytes_ > kMaxKeptBytes) {
    kept_bytes_ -= entries_.front().body.size();
    entries_.pop_front();
  }
}

// ---- server ----

struct ConsulTestServer::Impl {
  // Settings and store, guarded by mu.
  mutable std::mutex mu;
  // Once the constructor has run, the node, service and key lists in here are empty; they live in
  // the maps below. The other settings, such as token and leader, are read from here at each
  // request.
  Config cfg;
  // Being sorted by key, the entries under a prefix form one unbroken run that starts at
  // lower_bound(prefix). The recursive reads, listings and deletes depend on it.
  std::map<std::string, KVEntry> kv;
  std::map<std::string, NodeRec> nodes;
  std::map<std::pair<std::string, std::string>, ServiceRec> services;  // by (node, service id)
  // The index given last. Raise() moves it on, and only the rollback in Txn sets it back.
  uint64_t index = 0;

  // Has its own lock, so requests can be logged and inspected without holding `mu`.
  RequestLog log;

  internal::FaultList faults;
  internal::StopSignal stop;

  httplib::Server svr;
  std::thread thread;
  // Set by Start() and not changed afterwards, which is why port() reads it without a lock.
  int port = 0;

  // Loads the Config in a fixed order, which settles the indexes: the own node gets 1, then come
  // listed nodes, the "consul" service, listed services and keys. With nothing listed, the
  // "consul" service gets 2. A listed node or service with the same identity as a built-in one
  // replaces its spec, as it comes later.
  explicit Impl(Config c) : cfg(std::move(c)) {
    // No other thread exists yet; the lock keeps to the rule that the store methods run with `mu`
    // held.
    std::lock_guard lock(mu);
    EnsureNode(cfg.node_name);
    for (auto& n : cfg.nodes) PutNode(std::move(n));
    cfg.nodes.clear();
    if (cfg.consul_service) {
      ServiceSpec s;
      // The node is left empty, so PutService puts the service on the server's own node.
      s.id = s.name = "consul";
      s.port = 8300;
      PutService(std::move(s));
    }
    for (auto& s : cfg.services) PutService(std::move(s));
    cfg.services.clear();
    for (auto& [k, v] : cfg.kv) PutKey(k, v, 0);
    cfg.kv.clear();
  }

  // A std::thread still joinable when destroyed ends the process, so the accept thread must be
  // joined first. If Start() failed to bind there is no thread, and Stop() has nothing to join.
  ~Impl() { Stop(); }

  // Call it once. Options and handlers are set before the bind, and the bind comes before the
  // thread, so `port` is known and the socket is listening when the accept loop starts.
  core::Result<void> Start(int want_port) {
    // Clients keep their connection, as with a Consul agent; Stop() shuts
    // the idle ones down so that nothing waits for their time-out.
    svr.set_keep_alive_max_count(kMaxRequestsPerConnection);
    svr.set_keep_alive_timeout(cfg.idle_timeout.count());
    svr.set_read_timeout(cfg.idle_timeout.count(), 0);
    svr.set_write_timeout(cfg.idle_timeout.count(), 0);
    // Answers go out at once instead of waiting for the client's
    // acknowledgement of the headers.
    svr.set_tcp_nodelay(true);
    // httplib itself refuses a larger body, before the handler is called.
    svr.set_payload_max_length(cfg.max_body_bytes);
    // httplib takes ownership of the queue returned here.
    svr.new_task_queue = [] { return new internal::ConnectionThreads(kMaxConnectionThreads); };
    int listen_fd = -1;
    // Replaces httplib's own socket options, so address reuse is set by hand; it lets a fixed port
    // be bound again soon after an earlier server closed. The callback runs during the bind below,
    // while the captured listen_fd still exists.
    svr.set_socket_options([&listen_fd](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_fd = sock;
    });
    // One handler takes all paths, so that Route can decide on 404 and 405 and such requests are
    // logged too. httplib sends HEAD through the Get handlers.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    svr.Get(".*", handler);
    svr.Put(".*", handler);
    svr.Post(".*", handler);
    svr.Delete(".*", handler);
    svr.Patch(".*", handler);
    svr.Options(".*", handler);
    if (want_port == 0) {
      // The system picks a free port, so servers in parallel tests do not collide.
      port = svr.bind_to_any_port("127.0.0.1");
      if (port < 0) return core::Error::New("consul test server: cannot listen on 127.0.0.1");
    } else {
      if (!svr.bind_to_port("127.0.0.1", want_port)) {
        return core::Error::New("consul test server: cannot listen on 127.0.0.1:" + std::to_string(want_port));
      }
      port = want_port;
    }
    // httplib listens with a backlog of 5: clients connecting at once beyond
    // it would wait for a SYN retransmission (a second or more).
    if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
    thread = std::thread([this] { svr.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it.
    if (!ztest::WaitFor("the accept loop", [this] { return svr.is_running(); })) {
      return core::Error::New("consul test server: accept loop did not start");
    }
    return core::Ok();
  }

  // The order matters: raise the signal that faults are given, stop accepting, shut down open
  // connections, then join. Joining before the shutdown would wait for idle clients to time out. A
  // second call finds no joinable thread and does nothing more.
  void Stop() {
    stop.Stop();
    if (thread.joinable()) {
      svr.stop();
      internal::ShutdownConnections(port);
      thread.join();
    }
  }

  // ---- store (mu held) ----

  uint64_t Raise() { return ++index; }

  // Gives the node of that name, creating one with default settings if there is none. The index
  // rises only in the second case.
  NodeRec& EnsureNode(const std::string& name) {
    auto it = nodes.find(name);
    if (it != nodes.end()) return it->second;
    NodeSpec spec;
    spec.name = name;
    return PutNode(std::move(spec));
  }

  // Inserts a node or replaces the whole spec of an existing one, its checks included; nothing is
  // merged. The creation index survives a replacement. The reference stays valid, as std::map does
  // not move its elements.
  NodeRec& PutNode(NodeSpec spec) {
    if (spec.id.empty()) spec.id = DeriveNodeID(spec.name);
    if (spec.address.empty()) spec.address = cfg.node_address;
    uint64_t idx = Raise();
    // The name must be looked up before the spec is moved into the record below.
    auto& rec = nodes[spec.name];
    if (rec.create == 0) rec.create = idx;
    rec.modify = idx;
    rec.spec = std::move(spec);
    return rec;
  }

  // Fills in what the spec leaves out, then inserts or replaces by node and ID. A service named
  // "web" with one bare check gets the ID "web", the server's own node, and a check "service:web"
  // called "Service 'web' check".
  void PutService(ServiceSpec spec) {
    if (spec.id.empty()) spec.id = spec.name;
    if (spec.node.empty()) spec.node = cfg.node_name;
    // Keeps the rule that a service's node exists, on which nodes.at() in the answers depends. A
    // new node takes an index of its own before the service does.
    EnsureNode(spec.node);
    for (auto& c : spec.checks) {
      if (c.id.empty()) c.id = "service:" + spec.id;
      if (c.name.empty()) c.name = "Service '" + spec.name + "' check";
    }
    uint64_t idx = Raise();
    auto& rec = services[{spec.node, spec.id}];
    if (rec.create == 0) rec.create = idx;
    rec.modify = idx;
    rec.spec = std::move(spec);
  }

  // Stores a value under a fresh index. Overwriting keeps create_index, but a key that was deleted
  // starts anew with both indexes equal. Flags are replaced, not kept. The put() helper in Txn
  // follows the same steps with one index for the transaction.
  void PutKey(const std::string& key, std::string value, uint64_t flags) {
    uint64_t idx = Raise();
    auto& e = kv[key];
    if (e.create_index == 0) {
      e.key = key;
      e.create_index = idx;
    }
    e.modify_index = idx;
    e.value = std::move(value);
    e.flags = flags;
  }

  // Builds the node's checks on demand: the serfHealth one, the maintenance one if switched on,
  // then those of the spec. They have no indexes of their own and show the node's, so a change to
  // any of them has to raise the node's `modify`.
  std::vector<CheckView> NodeChecks(const NodeRec& n) const {
    std::vector<CheckView> out;
    CheckView serf{n.spec.name, "serfHealth", "Serf Health Status", n.spec.serf_status, "", "", "", "", "", {}, n.create, n.modify};
    // Any status but "passing", so "warning" too, gives the unreachable text.
    serf.output = serf.status == "passing" ? "Agent alive and reachable" : "Agent not live or unreachable";
    out.push_back(serf);
    // The check is critical, so ?passing leaves out the instances on a node under maintenance.
    if (n.spec.maintenance) {
      out.push_back({n.spec.name, kNodeMaintID, "Node Maintenance Mode", "critical",
                     n.spec.maintenance_reason.empty() ? kNodeMaintReason : n.spec.maintenance_reason, "", "", "",
                     "maintenance", {}, n.create, n.modify});
    }
    for (const auto& c : n.spec.checks) {
      // A node check without a name shows its ID instead.
      out.push_back({n.spec.name, c.id, c.name.empty() ? c.id : c.name, c.status, c.notes, c.output, "", "", c.type,
                     {}, n.create, n.modify});
    }
    return out;
  }

  // Like NodeChecks, for one instance, with the service's indexes and tags. It relies on
  // PutService having filled in the node, the check IDs and the names.
  static std::vector<CheckView> ServiceChecks(const ServiceRec& r) {
    const ServiceSpec& s = r.spec;
    std::vector<CheckView> out;
    if (s.maintenance) {
      out.push_back({s.node, kServiceMaintPrefix + s.id, "Service Maintenance Mode", "critical",
                     s.maintenance_reason.empty() ? kServiceMaintReason : s.maintenance_reason, "", s.id, s.name,
                     "maintenance", s.tags, r.create, r.modify});
    }
    for (const auto& c : s.checks) {
      out.push_back({s.node, c.id, c.name, c.status, c.notes, c.output, s.id, s.name, c.type, s.tags, r.create,
                     r.modify});
    }
    return out;
  }

  // Orders by ID as bytes, so "_node_maintenance" comes before "serfHealth" and that before
  // "service:web". The stable sort leaves checks with equal IDs in the order they were added, the
  // node's first.
  static void SortChecks(std::vector<CheckView>& v) {
    std::stable_sort(v.begin(), v.end(), [](const CheckView& a, const CheckView& b) { return a.id < b.id; });
  }

  // The node members that lead both a node and a catalogue instance.
  void PutNodeHead(ojson& j, const NodeRec& n) const {
    j["ID"] = n.spec.id;
    j["Node"] = n.spec.name;
    j["Address"] = n.spec.address;
    j["Datacenter"] = cfg.datacenter;
    j["TaggedAddresses"] = TaggedAddresses(n.spec.address);
  }

  // Used for the node list and for the "Node" part of a health entry.
  ojson NodeJson(const NodeRec& n) const {
    ojson j = ojson::object();
    PutNodeHead(j, n);
    j["Meta"] = StringMap(n.spec.meta);
    j["CreateIndex"] = n.create;
    j["ModifyIndex"] = n.modify;
    return j;
  }

  // A flat object: the node's members first, then the service's with the prefix "Service".
  // CreateIndex and ModifyIndex are those of the service, not of the node.
  ojson CatalogServiceJson(const ServiceRec& r) const {
    const ServiceSpec& s = r.spec;
    const NodeRec& n = nodes.at(s.node);
    ojson j = ojson::object();
    PutNodeHead(j, n);
    j["NodeMeta"] = StringMap(n.spec.meta);
    j["ServiceKind"] = "";
    j["ServiceID"] = s.id;
    j["ServiceName"] = s.name;
    j["ServiceTags"] = s.tags;
    j["ServiceAddress"] = s.address;
    ojson tagged = ojson::object();
    // Without an address of its own, the service shows "" and no tagged addresses; clients then
    // have the node's "Address" to go by.
    if (!s.address.empty()) {
      tagged["lan_ipv4"] = ojson{{"Address", s.address}, {"Port", s.port}};
      tagged["wan_ipv4"] = ojson{{"Address", s.address}, {"Port", s.port}};
    }
    j["ServiceTaggedAddresses"] = tagged;
    j["ServiceWeights"] = Weights();
    j["ServiceMeta"] = StringMap(s.meta);
    j["ServicePort"] = s.port;
    j["ServiceEnableTagOverride"] = false;
    j["ServiceProxy"] = Proxy();
    j["ServiceConnect"] = ojson::object();
    j["CreateIndex"] = r.create;
    j["ModifyIndex"] = r.modify;
    return j;
  }

  // The same instance without the prefix and without node members, because a health entry carries
  // the node beside it.
  ojson HealthServiceJson(const ServiceRec& r) const {
    const ServiceSpec& s = r.spec;
    ojson j = ojson::object();
    j["ID"] = s.id;
    j["Service"] = s.name;
    j["Tags"] = s.tags;
    j["Address"] = s.address;
    j["Meta"] = StringMap(s.meta);
    j["Port"] = s.port;
    j["Weights"] = Weights();
    j["EnableTagOverride"] = false;
    j["Proxy"] = Proxy();
    j["Connect"] = ojson::object();
    j["CreateIndex"] = r.create;
    j["ModifyIndex"] = r.modify;
    return j;
  }

  // Instances of a service carrying all `tags`, by node name then ID.
  std::vector<const ServiceRec*> Instances(const std::string& name, const std::vector<std::string>& tags) const {
    // The pointers lead into `services` and hold only while `mu` is held. The order comes from the
    // map's key. An unknown name gives an empty list, which the handlers answer with [] and 200,
    // not 404.
    std::vector<const ServiceRec*> out;
    for (const auto& [key, rec] : services) {
      if (rec.spec.name == name && HasAllTags(rec.spec, tags)) out.push_back(&rec);
    }
    return out;
  }

  // Reads the index and the leader, so `mu` must be held. The index sent is at least 1. A leader
  // that is unset and one that is "" both count as none.
  void SetReadHeaders(httplib::Response& res) const {
    res.set_header("X-Consul-Index", std::to_string(std::max<uint64_t>(index, 1)));
    res.set_header("X-Consul-KnownLeader", cfg.leader && !cfg.leader->empty() ? "true" : "false");
    res.set_header("X-Consul-LastContact", "0");
  }

  // ---- HTTP ----

  // The token a request carries: ?token= first, then X-Consul-Token, then
  // "Authorization: Bearer".
  static std::string RequestToken(const httplib::Request& req) {
    // An empty parameter or header does not count as given; the search goes on with the next
    // place.
    if (std::string t = req.get_param_value("token"); !t.empty()) return t;
    if (std::string t = req.get_header_value("X-Consul-Token"); !t.empty()) return t;
    std::istringstream auth(req.get_header_value("Authorization"));
    std::string scheme, token, extra;
    // The header must be exactly two words: "Bearer abc" gives "abc", while "Bearer a b" gives no
    // token because a third word could be read.
    if (auth >> scheme >> token && !(auth >> extra) && core::EqualFold(scheme, "bearer")) return token;
    return "";
  }

  // Entry point for each request, run on several connection threads at once. Logging comes first,
  // so that requests later refused or answered by a fault are recorded too.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest lr;
    lr.method = req.method;
    lr.target = req.target;
    lr.path = req.path;
    for (const auto& [k, v] : req.headers) lr.headers.emplace_back(k, v);
    // The full length is noted here because the body below is cut; copying no more than the log
    // keeps spares large uploads a second full copy.
    lr.body_size = req.body.size();
    lr.remote_port = req.remote_port;
    lr.body = req.body.substr(0, RequestLog::kMaxBodyBytes);
    log.Add(std::move(lr));

    // A fault that answers ends the request here, before the path or the token is looked at.
    if (internal::ServeFault(faults, stop, req, res, kText)) return;
    // An exception from a handler, such as from nodes.at(), becomes a 500 with its text instead of
    // leaving the handler.
    try {
      Route(req, res);
    } catch (const std::exception& e) {
      Text(res, 500, std::string("internal error: ") + e.what());
    }
  }

  // Finds the endpoint and checks in this order: path (404), method (405), token (403), missing
  // tail (400). A wrong method is thus reported even without a token, and a missing name only to a
  // client with the right one.
  void Route(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    struct Endpoint {
      std::string_view prefix;  // a path ending in "/" takes a tail
      std::vector<std::string_view> methods;
      void (Impl::*fn)(const httplib::Request&, httplib::Response&, const std::string& tail);
      bool needs_token = true;
      std::string_view missing = {};  // the answer when the tail is empty; "": the handler decides
    };
    // Built once, at the first request. No path matches two of these entries, so their order does
    // not matter; a new prefix should keep that, as the first match wins.
    static const std::vector<Endpoint> kEndpoints = {
        {"/v1/kv/", {"GET", "PUT", "DELETE"}, &Impl::KV},
        {"/v1/txn", {"PUT"}, &Impl::Txn},
        {"/v1/catalog/services", {"GET"}, &Impl::CatalogServices},
        {"/v1/catalog/service/", {"GET"}, &Impl::CatalogService, true, "Missing service name"},
        {"/v1/catalog/nodes", {"GET"}, &Impl::CatalogNodes},
        {"/v1/health/service/", {"GET"}, &Impl::HealthService, true, "Missing service name"},
        {"/v1/health/node/", {"GET"}, &Impl::HealthNode, true, "Missing node name"},
        {"/v1/agent/self", {"GET"}, &Impl::AgentSelf},
        {"/v1/agent/service/register", {"PUT"}, &Impl::AgentRegister},
        {"/v1/agent/service/deregister/", {"PUT"}, &Impl::AgentDeregister, true, "Missing service ID"},
        {"/v1/status/leader", {"GET"}, &Impl::StatusLeader, false},
    };
    // The bare path means the empty key, with which ?recurse and ?keys reach the whole store.
    std::string path = p == "/v1/kv" ? "/v1/kv/" : p;
    for (const auto& ep : kEndpoints) {
      bool takes_tail = ep.prefix.back() == '/';
      if (takes_tail ? !StartsWith(path, ep.prefix) : path != ep.prefix) continue;
      // HEAD is allowed where GET is. The handler still sees HEAD in req.method, so KV tests for
      // both.
      std::string method = req.method == "HEAD" ? "GET" : req.method;
      if (std::find(ep.methods.begin(), ep.methods.end(), method) == ep.methods.end()) {
        // Lists the methods with commas; for the KV endpoint this gives "GET,PUT,DELETE".
        std::string allow;
        for (auto m : ep.methods) allow += (allow.empty() ? "" : ",") + std::string(m);
        res.set_header("Allow", allow);
        Text(res, 405, "method " + req.method + " not allowed");
        return;
      }
      // The token is copied in a scope of its own, since the handlers lock `mu` themselves and a
      // std::mutex must not be locked twice by one thread.
      std::string required;
      {
        std::lock_guard lock(mu);
        required = cfg.token;
      }
      // An empty configured token switches the check off.
      if (ep.needs_token && !required.empty() && RequestToken(req) != required) {
        Text(res, 403, "Permission denied");
        return;
      }
      // What follows the prefix, slashes included: "/v1/kv/app/db" gives the key "app/db".
      std::string tail = takes_tail ? path.substr(ep.prefix.size()) : "";
      if (takes_tail && tail.empty() && !ep.missing.empty()) return Text(res, 400, std::string(ep.missing));
      (this->*ep.fn)(req, res, tail);
      return;
    }
    Text(res, 404, "404 page not found\n");
  }

  // Parses an unsigned query parameter; answers 400 and gives nullopt when
  // it is not a number.
  static bool UintParam(const httplib::Request& req, httplib::Response& res, const std::string& name,
                        std::optional<uint64_t>& out) {
    // An absent parameter is fine and leaves `out` empty, which callers tell apart from 0. On
    // false the answer is already written and the caller just returns.
    if (!req.has_param(name)) return true;
    std::string text = req.get_param_value(name);
    out = ParseUint(text);
    if (!out) {
      Text(res, 400, "Invalid " + name + " value: strconv.ParseUint: parsing \"" + text + "\": invalid syntax");
      return false;
    }
    return true;
  }

  // Route has let through only GET, HEAD, PUT and DELETE, so what is left at the end is DELETE.
  void KV(const httplib::Request& req, httplib::Response& res, const std::string& key) {
    if (req.method == "GET" || req.method == "HEAD") return KVGet(req, res, key);
    if (req.method == "PUT") return KVPut(req, res, key);
    return KVDelete(req, res, key);
  }

  // Serves three kinds of read. ?keys wins over ?recurse, and ?raw counts only for a single key.
  void KVGet(const httplib::Request& req, httplib::Response& res, const std::string& key) {
    bool recurse = req.has_param("recurse"), keys = req.has_param("keys");
    if (!recurse && !keys && key.empty()) return Text(res, 400, "Missing key name");
    std::lock_guard lock(mu);
    // Set before the lookup, so that a 404 carries the index too.
    SetReadHeaders(res);
    if (keys) {
      // Both spellings of the parameter are accepted; the second is read only when the first is
      // absent.
      std::string sep = req.has_param("separator") ? req.get_param_value("separator") : req.get_param_value("seperator");
      ojson out = ojson::array();
      std::string last;
      for (auto it = kv.lower_bound(key); it != kv.end() && StartsWith(it->first, key); ++it) {
        std::string name = it->first;
        if (!sep.empty()) {
          // The search starts after the prefix, so separators within the prefix do not count. With
          // prefix "a/" and separator "/", the key "a/b/c" is shortened to "a/b/".
          size_t pos = name.find(sep, key.size());
          if (pos != std::string::npos) name.resize(pos + sep.size());
        }
        // Keys shortened to the same name are neighbours in the sorted map, so comparing with the
        // last one is enough: "a/b/c" and "a/b/d" give one "a/b/".
        if (!out.empty() && name == last) continue;
        last = name;
        out.push_back(name);
      }
      // No match is a 404 with an empty body, not an empty array.
      if (out.empty()) return void(res.status = 404);
      return Json(res, out);
    }
    if (recurse) {
      ojson out = ojson::array();
      for (auto it = kv.lower_bound(key); it != kv.end() && StartsWith(it->first, key); ++it) out.push_back(KVJson(it->second));
      if (out.empty()) return void(res.status = 404);
      return Json(res, out);
    }
    auto it = kv.find(key);
    if (it == kv.end()) return void(res.status = 404);
    // Sends the stored bytes themselves, without base64 or JSON around them.
    if (req.has_param("raw")) {
      res.status = 200;
      res.set_content(it->second.value, "text/plain");
      res.set_header("X-Content-Type-Options", "nosniff");
      return;
    }
    // A single entry is wrapped in an array as well, so clients read it like a recursive answer.
    Json(res, ojson::array({KVJson(it->second)}));
  }

  // Everything that can be refused from the request alone is settled before the lock, so a 400 or
  // 413 leaves the store and its index as they were.
  void KVPut(const httplib::Request& req, httplib::Response& res, const std::string& key) {
    if (key.empty()) return Text(res, 400, "Missing key name");
    if (req.has_param("acquire") || req.has_param("release")) {
      return Text(res, 400, "sessions are not supported by the test server");
    }
    std::optional<uint64_t> flags, cas;
    if (!UintParam(req, res, "flags", flags) || !UintParam(req, res, "cas", cas)) return;
    // The limit is inclusive: 524288 bytes are stored, 524289 are refused.
    if (req.body.size() > kMaxValueSize) {
      return Text(res, 413, "Request body(" + std::to_string(req.body.size()) + " bytes) too large, max size: " +
                                std::to_string(kMaxValueSize) + " bytes.");
    }
    std::lock_guard lock(mu);
    // cas=0 means "only if absent"; any other number must equal the entry's current modify_index.
    // Test and write happen under one lock, so of two clients with the same index only one
    // succeeds. The loser gets 200 with false, and the index stays.
    if (cas) {
      auto it = kv.find(key);
      bool ok = *cas == 0 ? it == kv.end() : it != kv.end() && it->second.modify_index == *cas;
      if (!ok) return Json(res, false);
    }
    // Without ?flags= the flags become 0, even if the key had others before.
    PutKey(key, req.body, flags.value_or(0));
    Json(res, true);
  }

  // Deletes one key or, with ?recurse, all keys that start with the text given. An empty key is
  // allowed only with ?recurse and then clears the store.
  void KVDelete(const httplib::Request& req, httplib::Response& res, const std::string& key) {
    bool recurse = req.has_param("recurse");
    if (recurse && req.has_param("cas")) return Text(res, 400, "Conflicting flags: " + req.target.substr(req.target.find('?') + 1));
    if (!recurse && key.empty()) return Text(res, 400, "Missing key name");
    std::optional<uint64_t> cas;
    if (!UintParam(req, res, "cas", cas)) return;
    std::lock_guard lock(mu);
    if (recurse) {
      // `last` ends one past the final match. The whole range costs one index, and no match at all
      // costs none; both are answered with true.
      auto first = kv.lower_bound(key), last = first;
      while (last != kv.end() && StartsWith(last->first, key)) ++last;
      if (first != last) {
        kv.erase(first, last);
        Raise();
      }
      return Json(res, true);
    }
    auto it = kv.find(key);
    if (it == kv.end()) return Json(res, true);  // Consul answers true for an absent key, with or without cas
    // Stored entries have an index of at least 1, so cas=0 never deletes an existing key.
    if (cas && it->second.modify_index != *cas) return Json(res, false);
    kv.erase(it);
    Raise();
    Json(res, true);
  }

  // ---- transactions ----

  // A key as its JSON string: most are plain and only quoted, the others
  // escaped as every answer escapes them.
  static void AppendKey(std::string& out, const std::string& key) {
    // Bytes above 0x7e, which are negative where char is signed, fail one of the two bounds and
    // take the slow way. <, > and & are excluded because Dump escapes them.
    const bool plain = std::all_of(key.begin(), key.end(), [](char ch) {
      return ch >= 0x20 && ch <= 0x7e && ch != '"' && ch != '\\' && ch != '<' && ch != '>' && ch != '&';
    });
    if (!plain) {
      out += Dump(ojson(key));
      return;
    }
    out += '"';
    out += key;
    out += '"';
  }

  // One operation. `value` holds base64 as read and the raw bytes after DecodeValue. `index` is
  // what cas, check-index and delete-cas compare with; the other verbs ignore it.
  struct TxnOp {
    std::string verb, key, value;
    uint64_t flags = 0, index = 0;
  };

  // A body in the form clients write it: an array of {"KV":{...}} whose
  // members are Verb, Key, Value, Flags and Index at most once each, the
  // strings printable ASCII without escapes, the numbers plain digits. It is
  // read in one pass into the operations, the values still in base64, with
  // no tree built; anything else gives nullopt and is left to the general
  // reader, which answers it as before.
  class PlainTxnReader {
   public:
    // Only a view is kept, so the body must outlive the reader. The operations returned own their
    // texts. Read() is for one call, as the position is not reset.
    explicit PlainTxnReader(std::string_view text) : s_(text) {}

    // Follows the nesting directly: array, object with the single member "KV", its members, and
    // back out. After a comma the loops demand another element, so a trailing comma is refused.
    // Each nullopt just means "not in the plain form", not that the body is wrong.
    std::optional<std::vector<TxnOp>> Read() {
      std::vector<TxnOp> ops;
      if (!Take('[')) return std::nullopt;
      if (!Take(']')) {
        do {
          TxnOp& op = ops.emplace_back();
          std::string_view name;
          if (!Take('{') || !String(name) || name != "KV" || !Take(':') || !Take('{')) return std::nullopt;
          // An empty {"KV":{}} is accepted; its empty verb is reported later as unknown.
          if (!Take('}')) {
            unsigned seen = 0;
            do {
              if (!String(name) || !Take(':') || !Member(name, op, seen)) return std::nullopt;
            } while (Take(','));
            if (!Take('}')) return std::nullopt;
          }
          if (!Take('}')) return std::nullopt;
        } while (Take(','));
        if (!Take(']')) return std::nullopt;
      }
      // Only blanks may follow the closing bracket.
      Blanks();
      if (at_ != s_.size()) return std::nullopt;
      return ops;
    }

   private:
    // Reads the value of one named member into `op`. `seen` has a bit per name: "Key" is number 1
    // and so bit 2, and a second "Key" finds it set and is refused, leaving duplicates to the
    // general reader.
    bool Member(std::string_view name, TxnOp& op, unsigned& seen) {
      static constexpr std::string_view kNames[] = {"Verb", "Key", "Value", "Flags", "Index"};
      const auto* known = std::find(std::begin(kNames), std::end(kNames), name);
      if (known == std::end(kNames)) return false;
      const unsigned bit = 1u << (known - std::begin(kNames));
      if (seen & bit) return false;
      seen |= bit;
      std::string_view text;
      switch (known - std::begin(kNames)) {
        // The comma expression assigns the text and then yields true, so one line both stores and
        // reports success.
        case 0: return String(text) && (op.verb.assign(text), true);
        case 1: return String(text) && (op.key.assign(text), true);
        case 2: return String(text) && (op.value.assign(text), true);
        case 3: return Number(op.flags);
        default: return Number(op.index);
      }
    }
    void Blanks() {
      while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    // Skips blanks, then consumes the character only if it is the one asked for. A failed call
    // leaves that character in place, so Read() can try ']' first and go on with an element.
    bool Take(char c) {
      Blanks();
      if (at_ == s_.size() || s_[at_] != c) return false;
      ++at_;
      return true;
    }
    // `out` points into the body without copying, which works only because texts with a backslash
    // are refused and none needs unescaping. Bytes outside printable ASCII go to the general
    // parser, which checks UTF-8.
    bool String(std::string_view& out) {
      if (!Take('"')) return false;
      const size_t from = at_;
      for (; at_ < s_.size() && s_[at_] != '"'; ++at_) {
        const auto c = static_cast<unsigned char>(s_[at_]);
        if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      }
      if (at_ == s_.size()) return false;
      // The length is taken before at_ steps over the closing quote.
      out = s_.substr(from, at_++ - from);
      return true;
    }
    // "0" is read, "01" is refused as JSON has no leading zeros, and a minus sign leaves no
    // digits. For "1.5" the reading stops at the point, and the caller's next Take fails. A number
    // beyond 64 bits is caught by from_chars.
    bool Number(uint64_t& out) {
      Blanks();
      const size_t from = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      if (at_ == from || (s_[from] == '0' && at_ - from > 1)) return false;
      auto [end, ec] = std::from_chars(s_.data() + from, s_.data() + at_, out);
      return ec == std::errc() && end == s_.data() + at_;
    }

    std::string_view s_;
    size_t at_ = 0;
  };

  // The value of an operation read, base64 still, decoded in place; answers
  // 400 or 413 and gives false when Consul would refuse it.
  static bool DecodeValue(TxnOp& op, httplib::Response& res) {
    // The limit below is applied to the decoded bytes, about three quarters of the base64 text.
    // ParseTxn runs this for each operation, whatever its verb.
    auto value = core::Base64Decode(op.value);
    if (!value) {
      Text(res, 400, "Failed to parse body: illegal base64 data in the value of " + op.key);
      return false;
    }
    if (value->size() > kMaxValueSize) {
      Text(res, 413, "Value for key \"" + op.key + "\" is too large (" + std::to_string(value->size()) + " > " +
                         std::to_string(kMaxValueSize) + " bytes)");
      return false;
    }
    op.value = std::move(*value);
    return true;
  }

  // True means the 413 is already written. 64 operations pass, 65 do not. It is called before any
  // value is decoded.
  static bool TooManyOps(size_t n, httplib::Response& res) {
    if (n <= kMaxTxnOps) return false;
    Text(res, 413, "Transaction contains too many operations (" + std::to_string(n) + " > " +
                       std::to_string(kMaxTxnOps) + ")");
    return true;
  }

  // The operations of a transaction body; answers 400 or 413 and gives
  // nullopt when it is not one Consul would take.
  static std::optional<std::vector<TxnOp>> ParseTxn(const std::string& body, httplib::Response& res) {
    // Tries the fast reader first. If it gives nothing, the whole body is parsed again below, and
    // the messages about a malformed body come from there.
    if (auto plain = PlainTxnReader(body).Read()) {
      if (TooManyOps(plain->size(), res)) return std::nullopt;
      for (TxnOp& op : *plain) {
        if (!DecodeValue(op, res)) return std::nullopt;
      }
      return plain;
    }
    // The last argument switches exceptions off; bad JSON gives a discarded value, tested next.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_array()) {
      Text(res, 400, "Failed to parse body: the body is not a JSON array of operations");
      return std::nullopt;
    }
    if (TooManyOps(j.size(), res)) return std::nullopt;
    std::vector<TxnOp> ops;
    for (const auto& el : j) {
      auto kv = el.is_object() ? el.find("KV") : el.end();
      if (!el.is_object() || kv == el.end() || !kv->is_object()) {
        Text(res, 400, "Failed to parse body: only KV operations are supported by the test server");
        return std::nullopt;
      }
      TxnOp op;
      // True for an absent or null member, which keeps the default; false only for the wrong type.
      auto str = [&](const char* name, std::string& out) {
        auto it = kv->find(name);
        if (it == kv->end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
      };
      auto num = [&](const char* name, uint64_t& out) {
        auto it = kv->find(name);
        if (it == kv->end() || it->is_null()) return true;
        // The parser marks non-negative integers as unsigned, so -1 and 1.0 are both refused.
        if (!it->is_number_unsigned()) return false;
        out = it->get<uint64_t>();
        return true;
      };
      if (!str("Verb", op.verb) || !str("Key", op.key) || !str("Value", op.value) || !num("Flags", op.flags) ||
          !num("Index", op.index)) {
        Text(res, 400, "Failed to parse body: a member of a KV operation has the wrong type");
        return std::nullopt;
      }
      if (!DecodeValue(op, res)) return std::nullopt;
      ops.push_back(std::move(op));
    }
    return ops;
  }

  // PUT /v1/txn: every operation applied in order, all or none. A write
  // gets the one index of the transaction, as one entry of Consul's log.
  void Txn(const httplib::Request& req, httplib::Response& res, const std::string&) {
    // Parsed and decoded before the lock is taken, so a large body does not hold up other
    // requests.
    auto ops = ParseTxn(req.body, res);
    if (!ops) return;
    std::lock_guard lock(mu);
    const uint64_t index_before = index;
    uint64_t txn_index = 0;
    std::vector<std::pair<std::string, std::optional<KVEntry>>> undo;  // earlier states, in the order changed
    // Copies the present state of a key for the rollback, or nullopt if the key is absent. Call it
    // before the change.
    auto keep = [&](const std::string& key) {
      auto it = kv.find(key);
      undo.emplace_back(key, it == kv.end() ? std::nullopt : std::optional<KVEntry>(it->second));
    };
    // Raises the index at the first write and repeats that number afterwards. From index 10, three
    // sets all get 11; a transaction that writes nothing leaves 10.
    auto write_index = [&] { return txn_index != 0 ? txn_index : (txn_index = Raise()); };
    // `at` is the key's entry found before, or the end; the value is
    // moved in, as the operation is applied once.
    auto put = [&](TxnOp& op, std::map<std::string, KVEntry>::iterator at) -> const KVEntry& {
      // The earlier value is moved to the undo list; its key is the list's.
      std::optional<KVEntry> before;
      if (at != kv.end()) {
        const KVEntry& e = at->second;
        // Moving the value out saves a copy, and the entry gets its new value a few lines below.
        // The key is left blank and is put back if the state is restored.
        before = KVEntry{std::string(), std::move(at->second.value), e.flags, e.create_index, e.modify_index};
      }
      undo.emplace_back(op.key, std::move(before));
      uint64_t idx = write_index();
      // A new entry has create_index 0, which the test below uses to tell it from an old one.
      if (at == kv.end()) at = kv.emplace(op.key, KVEntry{}).first;
      auto& e = at->second;
      if (e.create_index == 0) {
        e.key = op.key;
        e.create_index = idx;
      }
      e.modify_index = idx;
      e.value = std::move(op.value);
      e.flags = op.flags;
      return e;
    };
    auto quoted = [](const std::string& key) { return "\"" + key + "\""; };
    // The results are written as text: a save sends thousands of these,
    // and a tree of objects per entry would cost more than the store.
    std::string results;
    // Appends one result and opens the array with the first one; the closing bracket is added when
    // the answer is sent. Only get and get-tree show the value, and an empty value is null as in
    // KVJson.
    auto result = [&](const KVEntry& e, bool with_value) {
      results += results.empty() ? "[" : ",";
      results += R"({"KV":{"LockIndex":0,"Key":)";
      AppendKey(results, e.key);
      results += R"(,"Flags":)" + std::to_string(e.flags) + R"(,"Value":)";
      results += with_value && !e.value.empty() ? "\"" + Base64(e.value) + "\"" : std::string("null");
      results += R"(,"CreateIndex":)" + std::to_string(e.create_index) + R"(,"ModifyIndex":)" +
                 std::to_string(e.modify_index) + "}}";
    };
    ojson errors = ojson::array();
    auto fail = [&](size_t i, std::string what) { errors.push_back(ojson{{"OpIndex", i}, {"What", std::move(what)}}); };
    // Operations act on the store at once, so later ones see what earlier ones did. A failure does
    // not end the loop: the client gets all failures with their positions, and the changes are
    // undone afterwards.
    for (size_t i = 0; i < ops->size(); ++i) {
      TxnOp& op = (*ops)[i];
      auto it = kv.find(op.key);
      const bool exists = it != kv.end();
      if (op.verb == "set") {
        result(put(op, it), false);
      } else if (op.verb == "cas") {
        // The same rule as for ?cas= in KVPut, but a stale index fails the whole transaction here.
        bool ok = op.index == 0 ? !exists : exists && it->second.modify_index == op.index;
        if (!ok) fail(i, "failed to set key " + quoted(op.key) + ", index is stale");
        else result(put(op, it), false);
      } else if (op.verb == "get") {
        if (!exists) fail(i, "key " + quoted(op.key) + " doesn't exist");
        else result(it->second, true);
      } else if (op.verb == "get-tree") {
        // A prefix without matches adds no result and is not a failure, unlike "get" with an
        // absent key.
        for (auto t = kv.lower_bound(op.key); t != kv.end() && StartsWith(t->first, op.key); ++t) {
          result(t->second, true);
        }
      } else if (op.verb == "check-index") {
        if (!exists) fail(i, "key " + quoted(op.key) + " doesn't exist");
        else if (it->second.modify_index != op.index)
          fail(i, "current modify index " + std::to_string(it->second.modify_index) + " != " + std::to_string(op.index));
        else result(it->second, false);
      } else if (op.verb == "check-not-exists") {
        // Success adds no result, as there is no entry to show. The deletes add none either.
        if (exists) fail(i, "key " + quoted(op.key) + " exists");
      } else if (op.verb == "delete") {
        // Deleting an absent key succeeds without taking an index.
        if (exists) {
          keep(op.key);
          write_index();
          kv.erase(it);
        }
      } else if (op.verb == "delete-cas") {
        if (!exists) continue;  // nothing to delete, as Consul takes it
        if (it->second.modify_index != op.index) {
          fail(i, "failed to delete key " + quoted(op.key) + ", index is stale");
          continue;
        }
        keep(op.key);
        write_index();
        kv.erase(it);
      } else if (op.verb == "delete-tree") {
        // All matches are copied to the undo list before the range is erased in one go.
        auto first = kv.lower_bound(op.key), last = first;
        while (last != kv.end() && StartsWith(last->first, op.key)) {
          undo.emplace_back(last->first, last->second);
          ++last;
        }
        if (first != last) {
          write_index();
          kv.erase(first, last);
        }
      } else if (op.verb == "lock" || op.verb == "unlock" || op.verb == "check-session") {
        fail(i, "sessions are not supported by the test server");
      } else {
        fail(i, "unknown KV verb " + quoted(op.verb));
      }
    }
    if (!errors.empty()) {
      // Rolled back whole: every key as it was, the index too.
      for (auto u = undo.rbegin(); u != undo.rend(); ++u) {
        // A saved state means the key existed and is put back; none means the transaction created
        // it, so it is erased. Going backwards matters when a key changed twice: the oldest state
        // is written last and stays.
        if (u->second) {
          if (u->second->key.empty()) u->second->key = u->first;
          kv[u->first] = std::move(*u->second);
        }
        else kv.erase(u->first);
      }
      // The lock has been held since the first change, so no other request can have seen the index
      // that is taken back.
      index = index_before;
      res.status = 409;
      res.set_content(Dump(ojson{{"Results", nullptr}, {"Errors", errors}}), kJson);
      return;
    }
    res.status = 200;
    // Without any results, as after deletes only or an empty array, "Results" is null rather than
    // [].
    res.set_content(R"({"Results":)" + (results.empty() ? std::string("null") : results + "]") + R"(,"Errors":null})",
                    kJson);
  }

  // Maps each service name to the tags of all its instances, each tag once, in the order first
  // met.
  void CatalogServices(const httplib::Request&, httplib::Response& res, const std::string&) {
    std::lock_guard lock(mu);
    std::map<std::string, std::vector<std::string>> tags;
    for (const auto& [k, rec] : services) {
      // This creates the entry even if the instance has no tags, so the service is still listed,
      // with [].
      auto& list = tags[rec.spec.name];
      for (const auto& t : rec.spec.tags) {
        if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
      }
    }
    ojson out = ojson::object();
    for (const auto& [name, list] : tags) out[name] = list;
    SetReadHeaders(res);
    Json(res, out);
  }

  // Lists the instances of one service that carry all the ?tag= values, whatever the state of
  // their checks; filtering by health is left to HealthService.
  void CatalogService(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    std::lock_guard lock(mu);
    ojson out = ojson::array();
    for (const ServiceRec* r : Instances(name, ParamValues(req, "tag"))) out.push_back(CatalogServiceJson(*r));
    SetReadHeaders(res);
    Json(res, out);
  }

  void CatalogNodes(const httplib::Request&, httplib::Response& res, const std::string&) {
    std::lock_guard lock(mu);
    ojson out = ojson::array();
    for (const auto& [name, n] : nodes) out.push_back(NodeJson(n));
    SetReadHeaders(res);
    Json(res, out);
  }

  // A bare ?passing counts as on, and a false value such as ?passing=0 as off. Anything else is a
  // 400, settled before the lock.
  void HealthService(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    bool passing = false;
    if (req.has_param("passing")) {
      std::string v = req.get_param_value("passing");
      if (v.empty() || v == "1" || core::EqualFold(v, "t") || core::EqualFold(v, "true")) {
        passing = true;
      } else if (!(v == "0" || core::EqualFold(v, "f") || core::EqualFold(v, "false"))) {
        return Text(res, 400, "Invalid value for ?passing");
      }
    }
    std::lock_guard lock(mu);
    ojson out = ojson::array();
    for (const ServiceRec* r : Instances(name, ParamValues(req, "tag"))) {
      const NodeRec& n = nodes.at(r->spec.node);
      // The node's checks count for each instance on it, so one failing node check removes all of
      // them from a ?passing answer. A "warning" removes an instance just as "critical" does.
      std::vector<CheckView> checks = NodeChecks(n);
      for (auto& c : ServiceChecks(*r)) checks.push_back(std::move(c));
      SortChecks(checks);
      if (passing && std::any_of(checks.begin(), checks.end(), [](const CheckView& c) { return c.status != "passing"; })) {
        continue;
      }
      ojson entry = ojson::object();
      entry["Node"] = NodeJson(n);
      entry["Service"] = HealthServiceJson(*r);
      ojson cj = ojson::array();
      for (const auto& c : checks) cj.push_back(CheckJson(c));
      entry["Checks"] = cj;
      out.push_back(entry);
    }
    SetReadHeaders(res);
    Json(res, out);
  }

  // Gives the node's own checks together with those of all services on it, sorted as one list. An
  // unknown node gives [] and 200.
  void HealthNode(const httplib::Request&, httplib::Response& res, const std::string& node) {
    std::lock_guard lock(mu);
    ojson out = ojson::array();
    if (auto it = nodes.find(node); it != nodes.end()) {
      std::vector<CheckView> checks = NodeChecks(it->second);
      for (const auto& [key, rec] : services) {
        if (key.first != node) continue;
        for (auto& c : ServiceChecks(rec)) checks.push_back(std::move(c));
      }
      SortChecks(checks);
      for (const auto& c : checks) out.push_back(CheckJson(c));
    }
    SetReadHeaders(res);
    Json(res, out);
  }

  // Describes the server's own node. at() finds it because the constructor created it and nodes
  // are not removed. Names, ID, address, datacenter and meta come from the settings and the store;
  // the other values are fixed.
  void AgentSelf(const httplib::Request&, httplib::Response& res, const std::string&) {
    std::lock_guard lock(mu);
    const NodeRec& n = nodes.at(cfg.node_name);
    ojson config = ojson::object();
    config["Datacenter"] = cfg.datacenter;
    config["PrimaryDatacenter"] = cfg.datacenter;
    config["NodeName"] = cfg.node_name;
    config["NodeID"] = n.spec.id;
    config["Revision"] = "";
    config["Server"] = true;
    config["Version"] = "1.15.4";
    ojson member = ojson::object();
    member["Name"] = cfg.node_name;
    member["Addr"] = n.spec.address;
    member["Port"] = 8301;
    member["Tags"] = ojson{{"dc", cfg.datacenter}, {"id", n.spec.id}, {"role", "consul"}};
    member["Status"] = 1;
    member["ProtocolMin"] = 1;
    member["ProtocolMax"] = 5;
    member["ProtocolCur"] = 2;
    member["DelegateMin"] = 2;
    member["DelegateMax"] = 5;
    member["DelegateCur"] = 4;
    ojson out = ojson::object();
    out["Config"] = config;
    out["Member"] = member;
    out["Meta"] = StringMap(n.spec.meta);
    Json(res, out);
  }

  // The answer is a JSON string, "" when there is no leader. The endpoint table exempts it from
  // the token check.
  void StatusLeader(const httplib::Request&, httplib::Response& res, const std::string&) {
    std::lock_guard lock(mu);
    Json(res, cfg.leader.value_or(""));
  }

  // Puts the service on the server's own node. Registering an ID again replaces the earlier
  // service whole, checks included, and keeps its creation index. Success has an empty body.
  void AgentRegister(const httplib::Request& req, httplib::Response& res, const std::string&) {
    auto spec = ParseRegistration(req.body);
    if (!spec) return Text(res, 400, spec.error().text());
    std::lock_guard lock(mu);
    spec->node = cfg.node_name;
    PutService(std::move(*spec));
    res.status = 200;
  }

  // Looks on the server's own node only; a service with this ID on another node stays.
  // RemoveService below takes it from all nodes.
  void AgentDeregister(const httplib::Request&, httplib::Response& res, const std::string& id) {
    std::lock_guard lock(mu);
    if (services.erase({cfg.node_name, id}) == 0) {
      return Text(res, 404, "Unknown service ID \"" + id + "\". Ensure that the service ID is passed, not the service name.");
    }
    Raise();
    res.status = 200;
  }

  // Defined further down, after the helpers it uses.
  static core::Result<ServiceSpec> ParseRegistration(const std::string& body);
};

namespace {

// Looks up a member the way Consul decodes requests: names compared without case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  // Goes through the members in the parser's sorted order and takes the first match, so of "ID"
  // and "id" in one object "ID" wins. `obj` must be an object, since key() throws otherwise.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (core::EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

core::Error DecodeError(const std::string& what) { return core::Error::New("Request decode failed: " + what); }

// Absent, null and "" all give "", so callers treat an empty text as not given.
core::Result<std::string> StringMember(const nlohmann::json& obj, std::string_view name) {
  const auto* m = Member(obj, name);
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return DecodeError("field \"" + std::string(name) + "\" must be a string");
  return m->get<std::string>();
}

// Reads one check of a registration. The service's ID and name must be settled before, because the
// defaults at the end are made from them.
core::Result<CheckSpec> ParseRegisteredCheck(const nlohmann::json& j, const ServiceSpec& s) {
  if (!j.is_object()) return DecodeError("a check must be an object");
  CheckSpec c;
  for (auto [field, dest] : {std::pair{"CheckID", &c.id}, {"Name", &c.name}, {"Status", &c.status},
                             {"Notes", &c.notes}}) {
    auto v = StringMember(j, field);
    if (!v) return v.error();
    *dest = *v;
  }
  // "ID" serves as a second name for "CheckID" and is read only when that is empty.
  if (c.id.empty()) {
    auto v = StringMember(j, "ID");
    if (!v) return v.error();
    c.id = *v;
  }
  // An agent starts a check critical until it first runs.
  if (c.status.empty()) c.status = "critical";
  if (c.status != "passing" && c.status != "warning" && c.status != "critical") {
    return core::Error::New("Invalid check status: \"" + c.status + "\"");
  }
  // The first kind present in this order sets the type, in lower case: a check with both TTL and
  // HTTP becomes "ttl". With none of them the type keeps its default.
  for (const char* kind : {"TTL", "HTTP", "TCP", "GRPC", "Args"}) {
    if (Member(j, kind)) {
      c.type = kind == std::string_view("Args") ? "script" : std::string(kind);
      c.type = core::ToLower(c.type);
      break;
    }
  }
  if (c.id.empty()) c.id = "service:" + s.id;
  if (c.name.empty()) c.name = "Service '" + s.name + "' check";
  return c;
}

}  // namespace

// Turns a registration body into a spec and stops at the first bad member. Unknown members are
// ignored here, unlike in the fixture files. The node is not read from the body; AgentRegister
// sets it.
core::Result<ServiceSpec> ConsulTestServer::Impl::ParseRegistration(const std::string& body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return DecodeError(e.what());
  }
  if (!j.is_object()) return DecodeError("the body must be a JSON object");
  ServiceSpec s;
  for (auto [field, dest] : {std::pair{"ID", &s.id}, {"Name", &s.name}, {"Address", &s.address}}) {
    auto v = StringMember(j, field);
    if (!v) return v.error();
    *dest = *v;
  }
  if (s.name.empty()) return core::Error::New("Missing service name");
  // Must come before the checks are read, as their default IDs use it.
  if (s.id.empty()) s.id = s.name;
  if (const auto* tags = Member(j, "Tags"); tags && !tags->is_null()) {
    if (!tags->is_array()) return DecodeError("field \"Tags\" must be an array of strings");
    for (const auto& t : *tags) {
      if (!t.is_string()) return DecodeError("field \"Tags\" must be an array of strings");
      s.tags.push_back(t.get<std::string>());
    }
  }
  if (const auto* port = Member(j, "Port"); port && !port->is_null()) {
    // 0 and 65535 are the outermost values accepted; a number with a fraction is refused.
    if (!port->is_number_integer() || port->get<int64_t>() < 0 || port->get<int64_t>() > 65535) {
      return DecodeError("field \"Port\" must be a port number");
    }
    s.port = port->get<int>();
  }
  if (const auto* meta = Member(j, "Meta"); meta && !meta->is_null()) {
    if (!meta->is_object()) return DecodeError("field \"Meta\" must be an object of strings");
    for (auto it = meta->begin(); it != meta->end(); ++it) {
      if (!it->is_string()) return DecodeError("field \"Meta\" must be an object of strings");
      s.meta[it.key()] = it->get<std::string>();
    }
  }
  // "Check" and "Checks" may both be given. The single one goes first, which affects the numbering
  // below.
  if (const auto* check = Member(j, "Check"); check && !check->is_null()) {
    auto c = ParseRegisteredCheck(*check, s);
    if (!c) return c.error();
    s.checks.push_back(*c);
  }
  if (const auto* checks = Member(j, "Checks"); checks && !checks->is_null()) {
    if (!checks->is_array()) return DecodeError("field \"Checks\" must be an array");
    for (const auto& cj : *checks) {
      auto c = ParseRegisteredCheck(cj, s);
      if (!c) return c.error();
      // Keeps default IDs apart: three checks without an ID on service "web" become "service:web",
      // "service:web:2" and "service:web:3". The number is the position in the list, so checks
      // with their own IDs count as well.
      if (c->id == "service:" + s.id && !s.checks.empty()) c->id += ":" + std::to_string(s.checks.size() + 1);
      s.checks.push_back(*c);
    }
  }
  return s;
}

// ---- public interface ----

ConsulTestServer::ConsulTestServer() : ConsulTestServer(Config{}) {}

// Takes any free port and ends the process with a message if the server cannot start, as a
// constructor has no Result to give back. Listen reports the error instead.
ConsulTestServer::ConsulTestServer(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
  if (auto r = impl_->Start(0); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::abort();
  }
}

// Takes over an Impl that Listen has already started.
ConsulTestServer::ConsulTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Starts the server before wrapping it, so a caller never gets one that is not listening. On an
// error the Impl is destroyed on return. Port 0 picks a free port.
core::Result<std::unique_ptr<ConsulTestServer>> ConsulTestServer::Listen(Config config, int port) {
  auto impl = std::make_unique<Impl>(std::move(config));
  if (auto r = impl->Start(port); !r) return r.error();
  return std::unique_ptr<ConsulTestServer>(new ConsulTestServer(std::move(impl)));
}

// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it. Destroying
// the Impl stops the server.
ConsulTestServer::~ConsulTestServer() = default;

int ConsulTestServer::port() const { return impl_->port; }
std::string ConsulTestServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string ConsulTestServer::url() const { return "http://" + address(); }

// Applies to requests whose token is checked after this; an empty token lets all of them through.
void ConsulTestServer::SetToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->cfg.token = std::move(token);
}

// Both nullopt and "" mean that there is no leader, in the read headers as well as in the status
// answer.
void ConsulTestServer::SetLeader(std::optional<std::string> leader) {
  std::lock_guard lock(impl_->mu);
  impl_->cfg.leader = std::move(leader);
}

// A node of the same name is replaced whole, so checks or maintenance set earlier are lost unless
// the new spec has them.
void ConsulTestServer::AddNode(NodeSpec node) {
  std::lock_guard lock(impl_->mu);
  impl_->PutNode(std::move(node));
}

void ConsulTestServer::AddService(ServiceSpec service) {
  std::lock_guard lock(impl_->mu);
  impl_->PutService(std::move(service));
}

// Removes the service from all nodes that have it. However many instances go, the index rises
// once, and not at all if there was none.
bool ConsulTestServer::RemoveService(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  size_t n = std::erase_if(impl_->services, [&](const auto& e) { return e.first.second == id; });
  if (n > 0) impl_->Raise();
  return n > 0;
}

// Looks at the node's own checks first, then at those of its services, and changes the first match
// only. The status is stored as given, without checking the word. Maintenance checks are not found
// here, as they are made up on reading.
bool ConsulTestServer::SetCheckStatus(const std::string& node, const std::string& check_id, const std::string& status) {
  std::lock_guard lock(impl_->mu);
  auto nit = impl_->nodes.find(node);
  if (nit == impl_->nodes.end()) return false;
  // This check has no entry in the list; its state is a member of the node.
  if (check_id == "serfHealth") {
    nit->second.spec.serf_status = status;
    nit->second.modify = impl_->Raise();
    return true;
  }
  for (auto& c : nit->second.spec.checks) {
    if (c.id == check_id) {
      c.status = status;
      // The checks show the index of the record that holds them, so that record is the one to be
      // dated.
      nit->second.modify = impl_->Raise();
      return true;
    }
  }
  for (auto& [key, rec] : impl_->services) {
    if (key.first != node) continue;
    for (auto& c : rec.spec.checks) {
      if (c.id == check_id) {
        c.status = status;
        rec.modify = impl_->Raise();
        return true;
      }
    }
  }
  return false;
}

// The reason is stored even when switching off, but is shown only while maintenance is on; an
// empty one is replaced by the default text.
bool ConsulTestServer::SetNodeMaintenance(const std::string& node, bool on, std::string reason) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->nodes.find(node);
  if (it == impl_->nodes.end()) return false;
  it->second.spec.maintenance = on;
  it->second.spec.maintenance_reason = std::move(reason);
  it->second.modify = impl_->Raise();
  return true;
}

// Acts on all nodes that have a service with this ID, each taking an index of its own.
bool ConsulTestServer::SetServiceMaintenance(const std::string& service_id, bool on, std::string reason) {
  std::lock_guard lock(impl_->mu);
  bool found = false;
  for (auto& [key, rec] : impl_->services) {
    if (key.second != service_id) continue;
    rec.spec.maintenance = on;
    // Copied, not moved, because another instance may need it in a later round.
    rec.spec.maintenance_reason = reason;
    rec.modify = impl_->Raise();
    found = true;
  }
  return found;
}

// Writes without the size limit and the cas test that apply over HTTP.
void ConsulTestServer::SetKey(const std::string& key, std::string value, uint64_t flags) {
  std::lock_guard lock(impl_->mu);
  impl_->PutKey(key, std::move(value), flags);
}

// Returns a copy with the raw value, so it stays good after later changes.
std::optional<KVEntry> ConsulTestServer::GetKey(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->kv.find(key);
  if (it == impl_->kv.end()) return std::nullopt;
  return it->second;
}

// An absent key gives false and leaves the index alone.
bool ConsulTestServer::DeleteKey(const std::string& key) {
  std::lock_guard lock(impl_->mu);
  if (impl_->kv.erase(key) == 0) return false;
  impl_->Raise();
  return true;
}

// A copy of the whole store in key order, taken under one lock and so from one moment.
std::vector<KVEntry> ConsulTestServer::Entries() const {
  std::lock_guard lock(impl_->mu);
  std::vector<KVEntry> out;
  for (const auto& [k, e] : impl_->kv) out.push_back(e);
  return out;
}

uint64_t ConsulTestServer::Index() const {
  std::lock_guard lock(impl_->mu);
  return impl_->index;
}

// The fault list is not covered by `mu`, so no lock is taken here or in ClearFaults.
void ConsulTestServer::AddFault(Fault fault) {
  impl_->faults.Add(std::move(fault));
}

void ConsulTestServer::ClearFaults() {
  impl_->faults.Clear();
}

// Gives the live log, not a copy. It may be used while requests run, as its methods lock for
// themselves.
RequestLog& ConsulTestServer::log() { return impl_->log; }
const RequestLog& ConsulTestServer::log() const { return impl_->log; }

}  // namespace ztest
