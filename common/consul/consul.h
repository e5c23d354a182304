// The process's Consul settings and the Consul operations the whole suite
// uses: a check that Consul answers, key reads, writes, deletes and loads,
// a healthy instance of a service, and the local agent's node name.
//
// The settings come from the environment, the deployment's consul.conf and
// the deployment's directory layout. Every program reads them in its
// start-up (StartupStep), before it starts threads, and they are read-only
// afterwards; a program that changes Consul variables calls Initialize()
// again during its single-threaded start-up. Code that never called it (a
// test program) reads them on first use, leaving the environment alone.
// Every operation builds a fresh APIClient from the settings (the
// connection to the agent is kept per thread); only the node name is
// cached.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <string_view>

#include "common/consul/client.h"
#include "common/core/result.h"

namespace consul {

struct Settings {
  std::string Scheme;       // "http" or "https"
  std::string Host;         // Consul agent host (IPv6 without brackets)
  std::string Port;         // held as text
  std::string ClientToken;  // sent with every request
  std::string TokenFile;    // where the token was read from
  std::string CACertFile;   // CA bundle for https
  std::string CACertPath;   // CA directory for https, used when there is no bundle
  bool SSLVerify = true;
  // KIV_CONSUL_CONNECTION_REUSE=false makes every request connect anew
  // (for measuring what kept connections save).
  bool ReuseConnections = true;
};

// Re-reads every setting: consul.conf (KIV_CONSUL_CONF, else the
// deployment's config/consul.conf) into the environment, then
// CONSUL_HTTP_ADDR or CONSUL_HOST/CONSUL_PORT, CONSUL_TOKEN,
// CONSUL_HTTP_TOKEN, CONSUL_TOKEN_FILE or the deployment's token file,
// CONSUL_CACERT, CONSUL_CAPATH, CONSUL_HTTP_SSL_VERIFY and
// KIV_CONSUL_CONNECTION_REUSE. Never fails: what cannot be found stays
// empty. Call only while no other thread uses the package or reads the
// environment.
void Initialize();

// Initialize() as a step of service::Start, for every program's start-up.
core::Result<void> StartupStep();

// A copy of the current settings.
Settings CurrentSettings();
// Shorthands for the settings other packages print or pass on.
std::string ClientToken();
std::string TokenFile();
std::string Host();
std::string Port();

// The client configuration made from the settings; for https the TLS set-up
// is checked, its failure being "TLS configuration failed: <cause>".
core::Result<ClientConfig> Config();

// A new client from Config() on every call.
core::Result<APIClient> Client();

// Whether Consul answers a health query of the service "consul" with the
// current token. No token, or no client: false and "client token
// unavailable". A failed query: false and its error.
core::Result<bool> Available();

// The error "the key does not exist", returned by KVGet for a missing key;
// compare with Is().
const core::Error& ErrKeyNotExist();

// The stored value of the key as text.
core::Result<std::string> KVGet(std::string_view key);

// Writes the value at the key.
core::Result<void> KVPut(std::string_view key, std::string_view value);

// Deletes the key when it exists; otherwise takes it as a folder and
// deletes every key below key + "/" (no second "/" when it ends with one),
// leaving keys that merely begin with the same letters. An empty key (or
// "/") is refused. Errors of the read (other than a missing key) and of
// the delete are returned.
core::Result<void> KVDelete(std::string_view key);

// Writes every pair at prefix + key: a non-empty prefix gets a trailing "/"
// when it has none, a key loses one leading "/". The first write error
// stops the load and is returned; the pairs written before it stay.
core::Result<void> KVLoad(const std::map<std::string, std::string>& values,
                          std::string_view prefix);

// The combined status of an instance's checks: "maintenance" when a node
// or service maintenance check is present, else "critical" when any check
// is critical (or has a status Consul does not define), else "warning"
// when any is warning, else "passing" (also without checks).
std::string AggregatedStatus(const std::vector<HealthCheck>& checks);

// The first instance of the service whose status is passing, else the first
// whose status is warning; else the error "no instances of the [<name>]
// service are available" (translated).
core::Result<ServiceEntry> ServiceInstance(std::string_view service);

// The local Consul agent's node name, cached for 60 s, and retried at most
// every 20 s while no name is known. The query has a short time-out, so a
// hung Consul delays a caller by about 2 s at most once per 20 s.
// The name, "" when the agent has none, or the error of the last query when
// no name was ever known.
core::Result<std::string> NodeName();

// The known name (the one before when the last query failed, "" when none is
// known) and the last query's error, both at once.
std::pair<std::string, core::Error> NodeNameAndError();

// The cache behind NodeName, with its clock and query injected for tests.
class NodeNameCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Query = std::function<core::Result<std::string>()>;

  static constexpr std::chrono::seconds kCacheLife{60};
  static constexpr std::chrono::seconds kRetryWait{20};

  NodeNameCache(Clock clock, Query query);
  NodeNameCache(const NodeNameCache&) = delete;
  NodeNameCache& operator=(const NodeNameCache&) = delete;

  // The known name and the last query's error.
  std::pair<std::string, core::Error> Lookup();
  // The known name (possibly ""); the last query's error when it failed and
  // no name is known.
  core::Result<std::string> Get();

 private:
  Clock clock_;
  Query query_;
  std::mutex mu_;  // guards the three below; held during the query
  std::string name_;
  std::chrono::steady_clock::time_point last_{};
  bool queried_ = false;
  core::Error lastErr_;
};

// Settings parsing, exposed for tests.
namespace detail {
// Applies consul.conf text to the environment (a value already set wins).
void ApplyConsulConf(std::string_view text);
// Reads the file and applies it; a missing or unreadable file does nothing.
void LoadConsulConf(const std::string& path);
// The settings Initialize() would store, starting from `previous` (a scheme
// given once stays when CONSUL_HTTP_ADDR is unset); stores nothing. Without
// applyToEnvironment consul.conf is read without changing the environment,
// as on first use.
Settings ReadSettings(const Settings& previous, bool applyToEnvironment = true);
}  // namespace detail

}  // namespace consul
