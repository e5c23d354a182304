/*
 * Talks to Consul's HTTP API and turns its JSON answers into plain structs. A request method
 * checks and escapes its key or name, sends the request through one shared routine that adds
 * address, token and limits, and passes the answer to a decoder. Failures come back as error
 * results: transport errors unchanged, unexpected statuses with the start of the body, unusable
 * JSON with the path it came from. Lists are decoded one element at a time to keep memory low.
 * Missing members of an answer are tolerated, but a value that is not base64 fails the call.
 */
#include "common/consul/client.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>

#include "common/core/encoding.h"
#include "common/core/json.h"

namespace consul {
namespace {

using nlohmann::json;

// The most bytes of an error answer's body that StatusError copies into its message.
constexpr size_t kErrorBodyLimit = 1024;

// Drops one slash only: "/a" becomes "a", while "//a" becomes "/a".
std::string_view trimLeadingSlash(std::string_view key) {
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return key;
}

// Checks the key before building the path, so a bad key fails without a request. An empty key
// passes and gives "/v1/kv/", the root of the store; methods that need a real key test for that
// themselves.
core::Result<std::string> kvPath(std::string_view key) {
  if (auto ok = CheckKey(key); !ok) return ok.error();
  return "/v1/kv/" + http::EscapePath(trimLeadingSlash(key));
}

core::Error emptyKey() { return core::Error::New("missing key name"); }


// Member readers that tolerate absent and null members.
std::string text(const json& j, const char* name) {
  // On a value that is not an object, find returns end(), so such an element reads as having no
  // members instead of throwing. The other readers rely on this too.
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Other types are kept as their JSON text, so the number 5 reads as "5".
  return it->dump();
}

// Numbers out of the target's range (a "Port" of 1e300) read as absent:
// casting them would be undefined.
uint64_t u64(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number()) return 0;
  auto v = core::JsonAsUint(*it, name);
  return v ? *v : 0;
}

int integer(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number()) return 0;
  auto v = core::JsonAsInt(*it, name);
  // A second range check, as the value may fit 64 bits but not int: 3000000000 reads as 0.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*v);
}

bool boolean(const json& j, const char* name) {
  auto it = j.find(name);
  // Only a JSON true counts; the string "true" or the number 1 reads as false.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::optional<StringMap> stringMap(const json& j, const char* name) {
  auto it = j.find(name);
  // An absent or null member gives nullopt and {} gives an empty map. ToJSON needs the difference
  // to write null or {} back.
  if (it == j.end() || !it->is_object()) return std::nullopt;
  StringMap m;
  for (auto& [k, v] : it->items()) m[k] = v.is_string() ? v.get<std::string>() : v.dump();
  return m;
}

std::optional<std::vector<std::string>> stringList(const json& j, const char* name) {
  auto it = j.find(name);
  // Keeps an absent or null list apart from an empty one, as stringMap does; callers that do not
  // care fold both with value_or.
  if (it == j.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

CatalogNode parseNode(const json& j) {
  CatalogNode n;
  n.ID = text(j, "ID");
  n.Node = text(j, "Node");
  n.Address = text(j, "Address");
  n.Datacenter = text(j, "Datacenter");
  n.TaggedAddresses = stringMap(j, "TaggedAddresses");
  n.Meta = stringMap(j, "Meta");
  n.CreateIndex = u64(j, "CreateIndex");
  n.ModifyIndex = u64(j, "ModifyIndex");
  return n;
}

HealthCheck parseCheck(const json& j) {
  HealthCheck c;
  c.Node = text(j, "Node");
  c.CheckID = text(j, "CheckID");
  c.Name = text(j, "Name");
  c.Status = text(j, "Status");
  c.Notes = text(j, "Notes");
  c.Output = text(j, "Output");
  c.ServiceID = text(j, "ServiceID");
  c.ServiceName = text(j, "ServiceName");
  // A null tag list and an empty one become the same empty vector here, unlike in
  // parseCatalogService, which keeps them apart.
  c.ServiceTags = stringList(j, "ServiceTags").value_or(std::vector<std::string>{});
  c.Type = text(j, "Type");
  c.CreateIndex = u64(j, "CreateIndex");
  c.ModifyIndex = u64(j, "ModifyIndex");
  return c;
}

CatalogService parseCatalogService(const json& j) {
  CatalogService s;
  s.ID = text(j, "ID");
  s.Node = text(j, "Node");
  s.Address = text(j, "Address");
  s.Datacenter = text(j, "Datacenter");
  s.TaggedAddresses = stringMap(j, "TaggedAddresses");
  s.NodeMeta = stringMap(j, "NodeMeta");
  s.ServiceID = text(j, "ServiceID");
  s.ServiceName = text(j, "ServiceName");
  s.ServiceAddress = text(j, "ServiceAddress");
  s.ServiceTags = stringList(j, "ServiceTags");
  s.ServicePort = integer(j, "ServicePort");
  s.ServiceEnableTagOverride = boolean(j, "ServiceEnableTagOverride");
  s.CreateIndex = u64(j, "CreateIndex");
  s.ModifyIndex = u64(j, "ModifyIndex");
  return s;
}

ServiceEntry parseServiceEntry(const json& j) {
  ServiceEntry e;
  // A part that is missing or has the wrong type leaves its fields at their defaults; the entry
  // itself is still returned.
  if (auto it = j.find("Node"); it != j.end() && it->is_object()) e.Node = parseNode(*it);
  if (auto it = j.find("Service"); it != j.end() && it->is_object()) {
    const json& s = *it;
    e.Service.ID = text(s, "ID");
    e.Service.Service = text(s, "Service");
    e.Service.Tags = stringList(s, "Tags").value_or(std::vector<std::string>{});
    e.Service.Address = text(s, "Address");
    e.Service.Meta = stringMap(s, "Meta").value_or(StringMap{});
    e.Service.Port = integer(s, "Port");
  }
  if (auto it = j.find("Checks"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) e.Checks.push_back(parseCheck(c));
  }
  return e;
}

// Gives nullopt only when Value is a string that is not base64. A null Value, which Consul sends
// for an empty one, leaves p.Value untouched.
std::optional<KVPair> parseKV(const json& j) {
  KVPair p;
  p.Key = text(j, "Key");
  p.CreateIndex = u64(j, "CreateIndex");
  p.ModifyIndex = u64(j, "ModifyIndex");
  p.LockIndex = u64(j, "LockIndex");
  p.Flags = u64(j, "Flags");
  p.Session = text(j, "Session");
  if (auto it = j.find("Value"); it != j.end() && it->is_string()) {
    auto bytes = core::Base64Decode(it->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    p.Value = std::move(*bytes);
  }
  return p;
}

core::Error invalidAnswer(std::string_view path, std::string_view why) {
  return core::Error::New("invalid answer from " + std::string(path) + ": " + std::string(why));
}

// Parses the body with the bounded reader and hands it to fn; JSON errors
// become the error "invalid answer from <path>: <reason>".
template <typename Fn>
auto decode(const http::Response& r, std::string_view path, Fn fn) -> decltype(fn(json())) {
  // fn has to return a core::Result, because the parse error is returned through the same type. It
  // runs before decode returns, so it may capture the caller's locals by reference.
  auto j = core::ParseJson(r.Body);
  if (!j) return invalidAnswer(path, j.error().text());
  return fn(*j);
}

// The same for the outcome of a call, whose error passes through unchanged.
template <typename Fn>
auto decode(const core::Result<http::Response>& r, std::string_view path, Fn fn) -> decltype(fn(json())) {
  if (!r) return r.error();
  return decode(*r, path, fn);
}

// Decodes a list answer element by element (a listing of many keys never
// exists as one parsed tree), handing each parsed element to fn; null is an
// empty list.
template <typename Each>
core::Result<void> decodeEach(const http::Response& r, std::string_view path, Each fn) {
  core::Error stop;  // fn's own error, returned as it is
  // fn answers with an empty Error to go on, or with a set one to stop. The error is also kept in
  // stop, so that it can be told from a JSON error afterwards.
  auto array = core::ForEachJsonElement(r.Body, [&](json&& j) { return stop = fn(j); });
  // Tested before array, so that fn's error is not wrapped a second time as an invalid answer.
  if (stop) return stop;
  if (!array) return invalidAnswer(path, array.error().text());
  // The body is no list. Only now is it parsed whole, to let null through and refuse anything
  // else, such as {}.
  if (!*array) {
    auto j = core::ParseJson(r.Body);
    if (!j || !j->is_null()) return invalidAnswer(path, "not a list");
  }
  return core::Ok();
}

template <typename T, typename Parse>
core::Result<std::vector<T>> decodeArray(const http::Response& r, std::string_view path, Parse parse) {
  // Collects the parsed elements and drops them all when the list turns out broken, so a caller
  // gets the whole list or an error. The parse function cannot stop the walk itself; KVGet
  // therefore uses an optional as T and looks at it afterwards.
  std::vector<T> out;
  auto ok = decodeEach(r, path, [&](const json& j) {
    out.push_back(parse(j));
    return core::Error();
  });
  if (!ok) return ok.error();
  return out;
}

template <typename T, typename Parse>
core::Result<std::vector<T>> decodeArray(const core::Result<http::Response>& r, std::string_view path, Parse parse) {
  if (!r) return r.error();
  return decodeArray<T>(*r, path, parse);
}

// Used for single-key writes and deletes, where false is a valid answer: the server did not apply
// the change, for example because a check-and-set index no longer matched.
core::Result<bool> decodeBool(const core::Result<http::Response>& r, std::string_view path) {
  return decode(r, path, [&](const json& j) -> core::Result<bool> {
    if (!j.is_boolean()) return invalidAnswer(path, "not a boolean");
    return j.get<bool>();
  });
}

std::string escapeJSONMarkup(std::string s) {
  // The markup characters only ever appear inside strings of the output.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // The two separators are the UTF-8 bytes E2 80 A8 and E2 80 A9. The length test comes first,
      // so a text that ends in the middle of such a sequence is copied as it is.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the sequence; the loop's own step skips the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Walks the segments between slashes and compares each one whole: "a/../b" and "./a" are refused,
// while "a..b", "a//b" and the empty key pass. Such segments would name another path once a URL is
// normalized.
core::Result<void> CheckKey(std::string_view key) {
  for (std::string_view rest = key;;) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") {
      return core::Error::New("invalid key \"" + std::string(key) + "\": a key has no \".\" or \"..\" segments");
    }
    if (slash == std::string_view::npos) return core::Ok();
    rest.remove_prefix(slash + 1);
  }
}

// Cuts the body first and then strips line ends, so a 403 with "Permission denied" and a newline
// gives "Unexpected response code: 403 (Permission denied)".
core::Error StatusError(const http::Response& r) {
  std::string body = r.Body.size() > kErrorBodyLimit ? r.Body.substr(0, kErrorBodyLimit) : r.Body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return core::Error::New("Unexpected response code: " + std::to_string(r.Status) + " (" + body + ")");
}

std::string ToJSON(const CatalogService& s) {
  // The ordered type writes members in the order they are assigned below, so moving a line changes
  // the output.
  nlohmann::ordered_json j;
  auto mapOrNull = [](const std::optional<StringMap>& m) {
    return m ? nlohmann::ordered_json(*m) : nlohmann::ordered_json(nullptr);
  };
  j["ID"] = s.ID;
  j["Node"] = s.Node;
  j["Address"] = s.Address;
  j["Datacenter"] = s.Datacenter;
  j["TaggedAddresses"] = mapOrNull(s.TaggedAddresses);
  j["NodeMeta"] = mapOrNull(s.NodeMeta);
  j["ServiceID"] = s.ServiceID;
  j["ServiceName"] = s.ServiceName;
  j["ServiceAddress"] = s.ServiceAddress;
  j["ServiceTags"] = s.ServiceTags ? nlohmann::ordered_json(*s.ServiceTags) : nlohmann::ordered_json(nullptr);
  j["ServicePort"] = s.ServicePort;
  j["ServiceEnableTagOverride"] = s.ServiceEnableTagOverride;
  j["CreateIndex"] = s.CreateIndex;
  j["ModifyIndex"] = s.ModifyIndex;
  // Invalid UTF-8 is replaced rather than making dump throw. The markup is escaped after the dump,
  // because dump would double the backslashes of escapes put in earlier.
  return escapeJSONMarkup(j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

APIClient::APIClient(ClientConfig config) : config_(std::move(config)) {}

// Sends one request and returns the answer whatever its status; only a request that could not be
// carried out is an error. Path and query must already be escaped, as they are joined to the URL
// unchanged.
core::Result<http::Response> APIClient::Do(std::string_view method, std::string_view path,
                                         std::string_view query, std::string body) const {
  http::Request req;
  req.Method = std::string(method);
  req.URL = config_.Scheme + "://" + config_.Address + std::string(path);
  if (!query.empty()) req.URL += "?" + std::string(query);
  // Without a token the header is left out altogether, not sent empty.
  if (!config_.Token.empty()) req.Headers.emplace_back("X-Consul-Token", config_.Token);
  req.Body = std::move(body);
  req.ConnectTimeout = config_.ConnectTimeout;
  req.Timeout = config_.Timeout;
  req.MaxBodyBytes = config_.MaxBodyBytes;
  req.ReuseConnection = config_.ReuseConnections;
  if (config_.Scheme == "https") req.TLS = config_.TLS;
  return req.Perform();
}

// Do plus the status check: a status from 200 to 299 passes, and 404 only when allow404 is set.
// Reads of the key/value store set it because Consul answers 404 for a key or prefix that does not
// exist.
core::Result<http::Response> APIClient::call(std::string_view method, std::string_view path,
                                           std::string_view query, std::string body,
                                           bool allow404) const {
  auto r = Do(method, path, query, std::move(body));
  if (!r) return r.error();
  if ((r->Status >= 200 && r->Status < 300) || (allow404 && r->Status == 404)) return r;
  return StatusError(*r);
}

core::Result<std::optional<KVPair>> APIClient::KVGet(std::string_view key) const {
  // An empty key would address the root of the store; "/" counts as empty too.
  if (trimLeadingSlash(key).empty()) return emptyKey();
  auto kv = kvPath(key);
  if (!kv) return kv.error();
  const std::string& path = *kv;
  auto r = call("GET", path, "", {}, true);
  if (!r) return r.error();
  if (r->Status == 404) return std::optional<KVPair>();
  // Consul wraps even a single key in a list. The elements are optionals, so that undecodable
  // base64 survives the list decoding and can be reported below.
  auto list = decodeArray<std::optional<KVPair>>(*r, path, parseKV);
  if (!list) return list.error();
  if (list->empty()) return std::optional<KVPair>();
  if (!list->front()) return invalidAnswer(path, "value is not base64");
  return list->front();
}

// Entries reach fn while the body is being decoded, so fn may have run for some of them before an
// error is returned. A caller must discard what it gathered when the call fails. A prefix without
// keys is a success with no call to fn.
core::Result<void> APIClient::KVListEach(std::string_view prefix, const std::function<void(KVPair&&)>& fn) const {
  auto kv = kvPath(prefix);
  if (!kv) return kv.error();
  const std::string& path = *kv;
  auto r = call("GET", path, "recurse", {}, true);
  if (!r) return r.error();
  if (r->Status == 404) return core::Ok();
  return decodeEach(*r, path, [&](const json& j) {
    auto p = parseKV(j);
    if (!p) return invalidAnswer(path, "value is not base64");
    // Moves the entry out, so fn owns it and a large value is not copied.
    fn(std::move(*p));
    return core::Error();
  });
}

core::Result<std::vector<KVPair>> APIClient::KVList(std::string_view prefix) const {
  std::vector<KVPair> out;
  auto r = KVListEach(prefix, [&](KVPair&& p) { out.push_back(std::move(p)); });
  // The entries gathered before a failure are dropped with out.
  if (!r) return r.error();
  return out;
}

core::Result<std::vector<std::string>> APIClient::KVKeys(std::string_view prefix,
                                                         std::string_view separator) const {
  auto kv = kvPath(prefix);
  if (!kv) return kv.error();
  const std::string& path = *kv;
  std::string query = "keys";
  // With a separator Consul cuts each key after the next one past the prefix: under "a/" with "/",
  // the key "a/b/c" is listed as "a/b/".
  if (!separator.empty()) query += "&separator=" + http::EscapeQueryValue(separator);
  auto r = call("GET", path, query, {}, true);
  if (!r) return r.error();
  if (r->Status == 404) return std::vector<std::string>{};
  return decodeArray<std::string>(*r, path, [](const json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); });
}

core::Result<bool> APIClient::KVPut(std::string_view key, std::string_view value,
                                    const KVWriteOptions& options) const {
  if (trimLeadingSlash(key).empty()) return emptyKey();
  auto kv = kvPath(key);
  if (!kv) return kv.error();
  const std::string& path = *kv;
  std::string query;
  // The test is for presence, not for a nonzero number: an index of 0 is sent as "cas=0", which
  // Consul takes as "write only if the key does not exist".
  if (options.CAS) query = "cas=" + std::to_string(*options.CAS);
  // The "&" is added only after a cas part, giving "cas=7&flags=3" or just "flags=3".
  if (options.Flags) query += (query.empty() ? "" : "&") + std::string("flags=") + std::to_string(*options.Flags);
  // The value travels as the raw body here, whereas txn has to encode it as base64 inside JSON.
  return decodeBool(call("PUT", path, query, std::string(value), false), path);
}

core::Result<bool> APIClient::KVDeleteKey(std::string_view key, std::optional<uint64_t> cas) const {
  if (trimLeadingSlash(key).empty()) return emptyKey();
  auto kv = kvPath(key);
  if (!kv) return kv.error();
  const std::string& path = *kv;
  // An index of 0 is still sent, as the test is whether cas is set.
  return decodeBool(call("DELETE", path, cas ? "cas=" + std::to_string(*cas) : "", {}, false), path);
}

core::Result<void> APIClient::KVDeleteTree(std::string_view prefix) const {
  // The recurse option on an empty prefix would delete everything, so both "" and "/" are refused;
  // KVDeleteAll is the explicit way to do that.
  if (trimLeadingSlash(prefix).empty()) {
    return core::Error::New("refusing to delete the whole key/value store");
  }
  auto path = kvPath(prefix);
  if (!path) return path.error();
  auto r = call("DELETE", *path, "recurse", {}, false);
  if (!r) return r.error();
  // The status alone decides; the answer's body is not read.
  return core::Ok();
}

core::Result<void> APIClient::KVDeleteAll() const {
  auto r = call("DELETE", "/v1/kv/", "recurse", {}, false);
  if (!r) return r.error();
  return core::Ok();
}

core::Result<KVTxnResult> APIClient::KVTxn(std::span<const KVTxnOp> ops) const { return txn(ops, true); }

core::Result<KVTxnResult> APIClient::KVTxnWrite(std::span<const KVTxnOp> ops) const { return txn(ops, false); }

// Sends the operations as one request that Consul applies whole or not at all. A refused
// transaction is a successful result with Committed false and the reasons in Errors; an error
// result means that no usable answer came back.
core::Result<KVTxnResult> APIClient::txn(std::span<const KVTxnOp> ops, bool withResults) const {
  const std::string path = "/v1/txn";
  // Checked before the body is built; a larger batch is refused and not split, as splitting would
  // lose the all-or-nothing effect.
  if (ops.size() > kMaxTxnOps) {
    return core::Error::New("a transaction holds at most " + std::to_string(kMaxTxnOps) + " operations, not " +
                            std::to_string(ops.size()));
  }
  // Written directly: a task list's save sends thousands of these.
  std::string body = "[";
  body.reserve(ops.size() * 128);
  for (const KVTxnOp& op : ops) {
    // One bad key fails the whole call before anything is sent.
    if (auto ok = CheckKey(op.Key); !ok) return ok.error();
    // The body holds just "[" before the first operation, so the comma goes in front of each later
    // one.
    if (body.size() > 1) body += ',';
    body += R"({"KV":{"Verb":)";
    core::AppendJsonString(body, op.Verb);
    body += R"(,"Key":)";
    core::AppendJsonString(body, trimLeadingSlash(op.Key));
    // Only these two verbs carry a value. It is written even when empty, as "Value":"".
    if (op.Verb == "set" || op.Verb == "cas") {
      body += R"(,"Value":")";
      body += core::Base64Encode(op.Value);
      body += '"';
    }
    if (op.Flags) body += R"(,"Flags":)" + std::to_string(*op.Flags);
    if (op.Index != 0) body += R"(,"Index":)" + std::to_string(op.Index);
    body += "}}";
  }
  body += ']';
  // Uses Do and not call, because Consul answers 409 for a transaction it rolled back, and that
  // body holds the reasons.
  auto r = Do("PUT", path, "", std::move(body));
  if (!r) return r.error();
  if (r->Status != 200 && r->Status != 409) return StatusError(*r);
  // A committed write has nothing to tell but that it committed: its
  // entries (thousands in a task list's save) are not read at all.
  if (!withResults && r->Status == 200) {
    KVTxnResult committed;
    committed.Committed = true;
    return committed;
  }
  return decode(*r, path, [&](const json& j) -> core::Result<KVTxnResult> {
    if (!j.is_object()) return invalidAnswer(path, "not an object");
    KVTxnResult out;
    out.Committed = r->Status == 200;
    if (auto it = j.find("Results"); withResults && it != j.end() && it->is_array()) {
      for (const json& res : *it) {
        auto kv = res.find("KV");
        // Skips results without a KV object, so Results can be shorter than the list of operations
        // and must not be matched to it by position.
        if (kv == res.end() || !kv->is_object()) continue;
        auto p = parseKV(*kv);
        if (!p) return invalidAnswer(path, "value is not base64");
        out.Results.push_back(std::move(*p));
      }
    }
    if (auto it = j.find("Errors"); it != j.end() && it->is_array()) {
      for (const json& e : *it) {
        if (!e.is_object()) continue;
        out.Errors.push_back({integer(e, "OpIndex"), text(e, "What")});
      }
    }
    // A refusal must give at least one reason, so a caller that sees Committed false can rely on
    // Errors not being empty.
    if (!out.Committed && out.Errors.empty()) return invalidAnswer(path, "a refused transaction without errors");
    return out;
  });
}

core::Result<std::map<std::string, std::vector<std::string>>> APIClient::CatalogServices() const {
  const std::string path = "/v1/catalog/services";
  using Services = std::map<std::string, std::vector<std::string>>;
  return decode(call("GET", path, "", {}, false), path, [&](const json& j) -> core::Result<Services> {
    if (!j.is_object()) return invalidAnswer(path, "not an object");
    Services out;
    for (auto& [name, tags] : j.items()) {
      // Creates the entry before looking at the tags, so a service with none, or with null, is
      // still listed.
      auto& list = out[name];
      if (tags.is_array()) {
        for (const auto& t : tags) list.push_back(t.is_string() ? t.get<std::string>() : t.dump());
      }
    }
    return out;
  });
}

core::Result<std::vector<CatalogService>> APIClient::CatalogServiceEntries(std::string_view service) const {
  std::string path = "/v1/catalog/service/" + http::EscapeQueryValue(service);
  return decodeArray<CatalogService>(call("GET", path, "", {}, false), path, parseCatalogService);
}

core::Result<std::vector<CatalogNode>> APIClient::CatalogNodes() const {
  const std::string path = "/v1/catalog/nodes";
  return decodeArray<CatalogNode>(call("GET", path, "", {}, false), path, parseNode);
}

core::Result<std::vector<ServiceEntry>> APIClient::HealthService(std::string_view service) const {
  std::string path = "/v1/health/service/" + http::EscapeQueryValue(service);
  return decodeArray<ServiceEntry>(call("GET", path, "", {}, false), path, parseServiceEntry);
}

core::Result<std::vector<HealthCheck>> APIClient::HealthNode(std::string_view node) const {
  std::string path = "/v1/health/node/" + http::EscapeQueryValue(node);
  return decodeArray<HealthCheck>(call("GET", path, "", {}, false), path, parseCheck);
}

core::Result<std::string> APIClient::StatusLeader() const {
  const std::string path = "/v1/status/leader";
  return decode(call("GET", path, "", {}, false), path, [&](const json& j) -> core::Result<std::string> {
    if (!j.is_string()) return invalidAnswer(path, "not a text");
    return j.get<std::string>();
  });
}

core::Result<AgentSelfInfo> APIClient::AgentSelf() const {
  const std::string path = "/v1/agent/self";
  return decode(call("GET", path, "", {}, false), path, [&](const json& j) -> core::Result<AgentSelfInfo> {
    auto cfg = j.find("Config");
    // Looking for Config before testing the type is fine, since find on a value that is not an
    // object gives end().
    if (!j.is_object() || cfg == j.end() || !cfg->is_object()) {
      return invalidAnswer(path, "no Config member");
    }
    AgentSelfInfo a;
    a.Datacenter = text(*cfg, "Datacenter");
    a.NodeName = text(*cfg, "NodeName");
    a.NodeID = text(*cfg, "NodeID");
    a.Server = boolean(*cfg, "Server");
    a.Version = text(*cfg, "Version");
    return a;
  });
}

}  // namespace consul
