// A client of the Consul HTTP API: key/value store, catalogue, health,
// status and the local agent. One request per call, over the calling
// thread's kept connection; building a client contacts no server.
//
// Keys lose one leading "/" (as the Consul tools treat them) and are
// percent-encoded except for "/". A key with a "." or ".." segment is
// refused ("invalid key ..."): the HTTP layer would resolve it to another
// key. The token travels in X-Consul-Token on every request when it is not
// empty. An answer outside 2xx (other than a 404 where noted) is the error
// "Unexpected response code: <status> (<body>)"; a request that gets no
// answer is the error of http::Request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/request.h"
#include "common/http/url.h"
#include "common/core/result.h"

namespace consul {

// What a client needs to reach one Consul agent.
struct ClientConfig {
  std::string Address = "localhost:8500";  // host:port, IPv6 hosts bracketed
  std::string Scheme = "http";             // "http" or "https"
  std::chrono::seconds WaitTime{30};       // for blocking queries
  std::string Token;
  http::TLSOptions TLS;                          // used for https only
  std::chrono::milliseconds ConnectTimeout = http::Request::kDefaultConnectTimeout;
  std::chrono::milliseconds Timeout = http::Request::kDefaultTimeout;
  // The longest answer taken (a whole tree read with recurse included).
  std::size_t MaxBodyBytes = 128 * 1024 * 1024;
  // Requests of one thread share its open connection to the agent
  // (http::Request::ReuseConnection); off, every request connects anew.
  bool ReuseConnections = true;
};

using StringMap = std::map<std::string, std::string>;

struct KVPair {
  std::string Key;
  uint64_t CreateIndex = 0;
  uint64_t ModifyIndex = 0;
  uint64_t LockIndex = 0;
  uint64_t Flags = 0;
  std::string Value;    // the stored bytes
  std::string Session;  // "" unless a session holds the key
};

// Conditions of a write.
struct KVWriteOptions {
  std::optional<uint64_t> CAS;    // 0: only when absent; n: only when ModifyIndex is n
  std::optional<uint64_t> Flags;
};

// One operation of a key/value transaction, its verb as Consul names it:
// "set", "cas", "get", "get-tree", "check-index", "check-not-exists",
// "delete", "delete-tree", "delete-cas".
struct KVTxnOp {
  std::string Verb;
  std::string Key;
  std::string Value;              // set, cas
  std::optional<uint64_t> Flags;  // set, cas
  uint64_t Index = 0;             // cas, check-index, delete-cas
};

// Why an operation of a transaction failed; OpIndex counts from 0.
struct KVTxnError {
  int OpIndex = 0;
  std::string What;
};

// A transaction the store has decided: committed, with the entries its
// operations give (those of writes without their values), or rolled back
// as a whole, with the reasons.
struct KVTxnResult {
  bool Committed = false;
  std::vector<KVPair> Results;
  std::vector<KVTxnError> Errors;
};

// The most operations Consul takes in one transaction.
inline constexpr std::size_t kMaxTxnOps = 64;

// A node of the catalogue.
struct CatalogNode {
  std::string ID;
  std::string Node;
  std::string Address;
  std::string Datacenter;
  std::optional<StringMap> TaggedAddresses;  // nullopt: null in the answer
  std::optional<StringMap> Meta;
  uint64_t CreateIndex = 0;
  uint64_t ModifyIndex = 0;
};

// One registration of a service in the catalogue; members in the order the
// detail listing prints them (ToJSON).
struct CatalogService {
  std::string ID;
  std::string Node;
  std::string Address;
  std::string Datacenter;
  std::optional<StringMap> TaggedAddresses;
  std::optional<StringMap> NodeMeta;
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceAddress;  // "" when the service uses its node's address
  std::optional<std::vector<std::string>> ServiceTags;
  int ServicePort = 0;
  bool ServiceEnableTagOverride = false;
  uint64_t CreateIndex = 0;
  uint64_t ModifyIndex = 0;
};

// The entry as JSON indented by two blanks per level, members in the order
// above, maps sorted, <, > and & escaped as \u003c, \u003e, \u0026; no final
// line end.
std::string ToJSON(const CatalogService& s);

struct HealthCheck {
  std::string Node;
  std::string CheckID;
  std::string Name;
  std::string Status;  // "passing", "warning" or "critical"
  std::string Notes;
  std::string Output;
  std::string ServiceID;
  std::string ServiceName;
  std::vector<std::string> ServiceTags;
  std::string Type;
  uint64_t CreateIndex = 0;
  uint64_t ModifyIndex = 0;
};

// A service as the health end points describe it.
struct AgentService {
  std::string ID;
  std::string Service;
  std::vector<std::string> Tags;
  std::string Address;  // "" when the service uses its node's address
  StringMap Meta;
  int Port = 0;
};

// One instance of a service with its node and all its checks.
struct ServiceEntry {
  CatalogNode Node;
  AgentService Service;
  std::vector<HealthCheck> Checks;
};

// What the local agent says about itself.
struct AgentSelfInfo {
  std::string Datacenter;
  std::string NodeName;
  std::string NodeID;
  bool Server = false;
  std::string Version;
};

class APIClient {
 public:
  explicit APIClient(ClientConfig config);

  const ClientConfig& Config() const { return config_; }

  // --- key/value store

  // The entry of the key; nullopt when the key does not exist.
  core::Result<std::optional<KVPair>> KVGet(std::string_view key) const;
  // Every entry whose key begins with the prefix, in key order; a prefix
  // with no keys gives an empty list. "" lists the whole store.
  core::Result<std::vector<KVPair>> KVList(std::string_view prefix) const;
  // The same entries handed to fn one at a time as they are decoded, so a
  // large tree is never held twice; on an error some may have been handed
  // out already.
  core::Result<void> KVListEach(std::string_view prefix, const std::function<void(KVPair&&)>& fn) const;
  // Names of the keys below the prefix. With a separator the names are cut
  // after the first separator following the prefix ("a/" over a/b/c and
  // a/d gives a/b/ and a/d); an empty separator lists every key.
  core::Result<std::vector<std::string>> KVKeys(std::string_view prefix,
                                                std::string_view separator) const;
  // Writes the value; false when a condition of the options failed.
  core::Result<bool> KVPut(std::string_view key, std::string_view value,
                           const KVWriteOptions& options = {}) const;
  // Deletes one key (absent or not); with cas only when its ModifyIndex is
  // that index (false otherwise).
  core::Result<bool> KVDeleteKey(std::string_view key,
                                 std::optional<uint64_t> cas = std::nullopt) const;
  // Deletes every key that begins with the prefix. An empty prefix (also
  // "/") is refused: the whole store goes only through KVDeleteAll.
  core::Result<void> KVDeleteTree(std::string_view prefix) const;
  // Deletes every key of the store.
  core::Result<void> KVDeleteAll() const;
  // Applies the operations in order, all or none (PUT /v1/txn). More than
  // kMaxTxnOps, or a key refused by CheckKey, is refused before sending. A
  // rolled-back transaction (409) is a result, not an error.
  core::Result<KVTxnResult> KVTxn(std::span<const KVTxnOp> ops) const;
  // The same for writes whose entries the caller does not read: only the
  // outcome and the errors of a rolled-back transaction are decoded, and
  // Results stays empty.
  core::Result<KVTxnResult> KVTxnWrite(std::span<const KVTxnOp> ops) const;

  // --- catalogue, health, status, agent

  // Service name -> tags of its instances.
  core::Result<std::map<std::string, std::vector<std::string>>> CatalogServices() const;
  // Every registration of the service, any tag; empty for an unknown one.
  core::Result<std::vector<CatalogService>> CatalogServiceEntries(std::string_view service) const;
  core::Result<std::vector<CatalogNode>> CatalogNodes() const;
  // Every instance of the service whatever its health, no tag filter.
  core::Result<std::vector<ServiceEntry>> HealthService(std::string_view service) const;
  // The checks of one node.
  core::Result<std::vector<HealthCheck>> HealthNode(std::string_view node) const;
  // The leader's address ("" when there is none).
  core::Result<std::string> StatusLeader() const;
  core::Result<AgentSelfInfo> AgentSelf() const;

  // --- any other end point

  // One request to path (beginning "/v1/") with an encoded query (without
  // "?", may be empty); the response whatever its status.
  core::Result<http::Response> Do(std::string_view method, std::string_view path,
                                std::string_view query = {}, std::string body = {}) const;

 private:
  // Do() that turns a status outside 2xx into the error, except a 404 when
  // allow404 (then the response is returned).
  core::Result<http::Response> call(std::string_view method, std::string_view path,
                                  std::string_view query, std::string body, bool allow404) const;
  // KVTxn, with the entries of the results decoded or skipped.
  core::Result<KVTxnResult> txn(std::span<const KVTxnOp> ops, bool withResults) const;

  ClientConfig config_;
};

// "Unexpected response code: <status> (<body>)"; the body is cut at 1 KiB.
core::Error StatusError(const http::Response& r);

// Refuses a key with a "." or ".." segment (leading and doubled "/" count
// as empty segments, which are fine): "invalid key \"x/../y\": a key has no
// \".\" or \"..\" segments". Every key operation checks it; callers that
// write several keys check them all first.
core::Result<void> CheckKey(std::string_view key);

}  // namespace consul
