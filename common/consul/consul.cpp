#include "common/consul/consul.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <map>
#include <optional>
#include <vector>
#include <shared_mutex>

#include "common/http/url.h"
#include "common/core/error.h"
#include "common/core/file.h"
#include "common/core/text.h"
#include "common/service/deployment.h"
#include "common/tls/tls.h"
#include "common/translate/translate.h"

namespace consul {
namespace {

constexpr size_t kMaxConfLine = 65535;
constexpr const char* kSecurityDir = "/etc/ZOLSecurityCertificateFramework";
// The node name is asked for by every log record and event; a hung Consul
// must not hold them up for long.
constexpr std::chrono::milliseconds kNodeNameConnectTimeout{1000};
constexpr std::chrono::milliseconds kNodeNameTimeout{2000};

std::shared_mutex settingsMu;
Settings settings;         // guarded by settingsMu
bool initialized = false;  // guarded by settingsMu

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Settings and token files are small; a link to /dev/zero or a FIFO must not
// hang start-up or exhaust memory.
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

std::optional<std::string> readFile(const std::string& path) {
  auto text = core::ReadRegularFile(path, kMaxSettingsFileBytes);
  if (!text) return std::nullopt;
  return *text;
}

// The "export NAME=value" lines of consul.conf text, in order.
std::vector<std::pair<std::string, std::string>> confExports(std::string_view text) {
  static constexpr std::string_view kExport = "export ";
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // An over-long line ends the reading; what came before stays.
    if (raw.size() > kMaxConfLine) break;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string line = core::TrimSpace(raw);
    if (line.compare(0, kExport.size(), kExport) != 0) continue;
    std::string_view rest = std::string_view(line).substr(kExport.size());
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = core::TrimSpace(rest.substr(0, eq));
    if (name.empty()) continue;
    out.emplace_back(std::move(name), core::TrimSpace(rest.substr(eq + 1)));
  }
  return out;
}

struct Address {
  std::string scheme, host, port;
};

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// CONSUL_HTTP_ADDR as a URL, or as host[:port] over http when it has no
// "://". nullopt when it is no valid address.
std::optional<Address> parseAddress(std::string_view v) {
  for (unsigned char c : v) {
    if (c <= ' ' || c == 0x7f) return std::nullopt;
  }
  Address a;
  std::string_view rest = v;
  if (auto sep = v.find("://"); sep != std::string_view::npos) {
    if (!validScheme(v.substr(0, sep))) return std::nullopt;
    a.scheme = core::ToLower(v.substr(0, sep));
    rest = v.substr(sep + 3);
  } else {
    a.scheme = "http";
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      if (authority.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
      portText = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    a.host = std::string(authority);
  }
  if (!allDigits(portText)) return std::nullopt;
  a.port = std::string(portText);
  return a;
}


// The variables the settings are read from: the environment, and for names
// it leaves unset the exports of consul.conf when they were not applied to
// the environment.
class Variables {
 public:
  std::string get(const char* name) const {
    std::string v = env(name);
    if (v.empty()) {
      if (auto it = conf_.find(name); it != conf_.end()) v = it->second;
    }
    return v;
  }
  // Keeps the exports of consul.conf text; the first of a name given twice
  // wins, as when they are applied.
  void addConf(std::string_view text) {
    for (auto& [name, value] : confExports(text)) conf_.emplace(std::move(name), std::move(value));
  }

 private:
  std::map<std::string, std::string, std::less<>> conf_;
};

// CONSUL_HTTP_ADDR, else CONSUL_HOST and CONSUL_PORT, with defaults. An
// address that is no URL leaves the address as it was, without defaults, so
// a mistyped address never silently reaches another agent.
void readAddress(const Variables& vars, Settings& s) {
  if (std::string addr = vars.get("CONSUL_HTTP_ADDR"); !addr.empty()) {
    auto a = parseAddress(addr);
    if (!a) return;
    s.Scheme = a->scheme;
    s.Host = a->host;
    s.Port = a->port;
  } else {
    s.Host = vars.get("CONSUL_HOST");
    s.Port = vars.get("CONSUL_PORT");
  }
  if (s.Scheme.empty()) s.Scheme = "http";
  if (s.Host.empty()) s.Host = "localhost";
  if (s.Port.empty()) s.Port = "8500";
}

// Reads the settings the way Initialize documents, starting from `s` (the
// previous settings: a scheme given once stays without CONSUL_HTTP_ADDR).
// consul.conf goes into the environment only when `apply`: setting
// variables is safe only while no other thread may read the environment.
Settings readSettings(Settings s, bool apply) {
  auto dep = service::DeploymentInfo();
  const bool deployed = dep && dep->Exists;
  const std::string configDir = deployed ? dep->ConfigDir : "";

  Variables vars;
  std::string conf = env("KIV_CONSUL_CONF");
  if (conf.empty() && deployed) conf = configDir + "/consul.conf";
  if (!conf.empty()) {
    if (auto text = readFile(conf)) {
      if (apply) {
        detail::ApplyConsulConf(*text);
      } else {
        vars.addConf(*text);
      }
    }
  }

  readAddress(vars, s);

  s.TokenFile = vars.get("CONSUL_TOKEN_FILE");
  s.ClientToken = vars.get("CONSUL_TOKEN");
  if (s.ClientToken.empty()) s.ClientToken = vars.get("CONSUL_HTTP_TOKEN");

  if (s.Scheme == "https") {
    s.CACertFile = vars.get("CONSUL_CACERT");
    if (s.CACertFile.empty()) s.CACertFile = tls::Current().CACertFile;
    if (!exists(s.CACertFile)) s.CACertFile.clear();
    s.CACertPath = vars.get("CONSUL_CAPATH");
    if (!exists(s.CACertPath)) s.CACertPath.clear();
  }

  if (deployed) {
    if (!exists(s.TokenFile)) s.TokenFile.clear();
    if (s.CACertPath.empty()) {
      s.CACertPath = configDir + kSecurityDir + "/cacerts";
      if (!exists(s.CACertPath)) s.CACertPath.clear();
    }
  }

  // The default token file lies in the deployment; without one there is
  // no default to read.
  if (s.ClientToken.empty()) {
    if (s.TokenFile.empty() && deployed) {
      s.TokenFile = configDir + kSecurityDir + "/tokens/consul/default/client.token";
    }
    if (!s.TokenFile.empty()) {
      if (auto content = readFile(s.TokenFile)) s.ClientToken = *content;
    }
  }
  s.ClientToken = core::TrimSpace(s.ClientToken);

  std::string verify = core::ToLower(vars.get("CONSUL_HTTP_SSL_VERIFY"));
  if (verify.empty()) {
    s.SSLVerify = tls::Current().SSLVerify;
  } else if (verify == "false") {
    s.SSLVerify = false;
  }
  s.ReuseConnections = core::ToLower(vars.get("KIV_CONSUL_CONNECTION_REUSE")) != "false";
  return s;
}

Settings snapshot() {
  {
    std::shared_lock lock(settingsMu);
    if (initialized) return settings;
  }
  // Reached only when no program start-up called Initialize(): other
  // threads may be running, so the environment is left as it is.
  std::unique_lock lock(settingsMu);
  if (!initialized) {
    settings = readSettings(settings, false);
    initialized = true;
  }
  return settings;
}

// Checks that the CA bundle holds at least one certificate.
core::Result<void> checkCAFile(const std::string& file) {
  auto pem = core::ReadRegularFile(file, kMaxSettingsFileBytes * 16);
  if (!pem) return pem.error();
  // Without OpenSSL there is no check: the request fails all the same, at
  // libcurl's load and with its error.
  auto holds = tls::HoldsCertificate(*pem);
  if (holds && !*holds) return core::Error::New("no certificates found in " + file);
  return core::Ok();
}

std::string serviceUnavailable(std::string_view service) {
  static constexpr std::string_view kId = "common.serviceUnavailable";
  std::string text = translate::T2(kId, std::string(service));
  // Without the shared catalogs (a bare test program) the id comes back.
  if (text == kId) text = "no instances of the [" + std::string(service) + "] service are available";
  return text;
}

NodeNameCache& nodeNameCache() {
  static NodeNameCache cache(std::chrono::steady_clock::now, []() -> core::Result<std::string> {
    auto cfg = Config();
    if (!cfg) return cfg.error();
    cfg->ConnectTimeout = kNodeNameConnectTimeout;
    cfg->Timeout = kNodeNameTimeout;
    auto self = APIClient(*cfg).AgentSelf();
    if (!self) return self.error();
    return self->NodeName;
  });
  return cache;
}

}  // namespace

namespace detail {

void ApplyConsulConf(std::string_view text) {
  for (const auto& [name, value] : confExports(text)) {
    if (!env(name.c_str()).empty()) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

void LoadConsulConf(const std::string& path) {
  if (auto content = readFile(path)) ApplyConsulConf(*content);
}

Settings ReadSettings(const Settings& previous, bool applyToEnvironment) {
  return readSettings(previous, applyToEnvironment);
}

}  // namespace detail

void Initialize() {
  std::unique_lock lock(settingsMu);
  settings = readSettings(settings, true);
  initialized = true;
}

core::Result<void> StartupStep() {
  Initialize();
  return core::Ok();
}

Settings CurrentSettings() { return snapshot(); }
std::string ClientToken() { return snapshot().ClientToken; }
std::string TokenFile() { return snapshot().TokenFile; }
std::string Host() { return snapshot().Host; }
std::string Port() { return snapshot().Port; }

core::Result<ClientConfig> Config() {
  Settings s = snapshot();
  ClientConfig c;
  c.Address = http::BracketHost(s.Host) + ":" + s.Port;
  c.Scheme = s.Scheme;
  c.WaitTime = std::chrono::seconds(30);
  c.Token = s.ClientToken;
  c.ReuseConnections = s.ReuseConnections;
  if (s.Scheme == "https") {
    c.TLS.Verify = s.SSLVerify;
    c.TLS.CAFile = s.CACertFile;
    // Without a bundle the CA directory, when there is one, names the roots.
    if (s.CACertFile.empty()) c.TLS.CAPath = s.CACertPath;
    if (!c.TLS.CAFile.empty()) {
      if (auto ok = checkCAFile(c.TLS.CAFile); !ok) {
        return core::Error::Wrap("TLS configuration failed: " + ok.error().text(), ok.error());
      }
    }
  }
  return c;
}

core::Result<APIClient> Client() {
  auto cfg = Config();
  if (!cfg) return cfg.error();
  return APIClient(std::move(*cfg));
}

core::Result<bool> Available() {
  auto c = Client();
  if (!c || c->Config().Token.empty()) return core::Error::New("client token unavailable");
  auto r = c->HealthService("consul");
  if (!r) return r.error();
  return true;
}

const core::Error& ErrKeyNotExist() {
  static const core::Error err = core::Error::New("the key does not exist");
  return err;
}

core::Result<std::string> KVGet(std::string_view key) {
  auto c = Client();
  if (!c) return c.error();
  auto r = c->KVGet(key);
  if (!r) return r.error();
  if (!*r) return ErrKeyNotExist();
  return std::move((*r)->Value);
}

core::Result<void> KVPut(std::string_view key, std::string_view value) {
  auto c = Client();
  if (!c) return c.error();
  auto r = c->KVPut(key, value);
  if (!r) return r.error();
  if (!*r) return core::Error::New("the write of key " + std::string(key) + " was not accepted");
  return core::Ok();
}

core::Result<void> KVDelete(std::string_view key) {
  if (key.empty() || key == "/") return core::Error::New("refusing to delete an empty key");
  auto c = Client();
  if (!c) return c.error();
  auto found = c->KVGet(key);
  // Without knowing whether the name is a key or a folder nothing is deleted.
  if (!found) return found.error();
  if (!*found) {
    std::string folder(key);
    if (folder.back() != '/') folder += '/';
    return c->KVDeleteTree(folder);
  }
  auto r = c->KVDeleteKey(key);
  if (!r) return r.error();
  if (!*r) return core::Error::New("the delete of key " + std::string(key) + " was not accepted");
  return core::Ok();
}

core::Result<void> KVLoad(const std::map<std::string, std::string>& values, std::string_view prefix) {
  auto c = Client();
  if (!c) return c.error();
  std::string base(prefix);
  if (!base.empty() && base.back() != '/') base += '/';
  for (const auto& [key, value] : values) {
    std::string_view k = key;
    if (!k.empty() && k.front() == '/') k.remove_prefix(1);
    auto r = c->KVPut(base + std::string(k), value);
    if (!r) return r.error();
    if (!*r) return core::Error::New("the write of key " + base + std::string(k) + " was not accepted");
  }
  return core::Ok();
}

std::string AggregatedStatus(const std::vector<HealthCheck>& checks) {
  bool critical = false, warning = false;
  for (const auto& c : checks) {
    if (c.CheckID == "_node_maintenance" || c.CheckID.rfind("_service_maintenance:", 0) == 0) {
      return "maintenance";
    }
    if (c.Status == "warning") {
      warning = true;
    } else if (c.Status != "passing") {
      critical = true;  // "critical", and any status Consul does not define
    }
  }
  if (critical) return "critical";
  if (warning) return "warning";
  return "passing";
}

core::Result<ServiceEntry> ServiceInstance(std::string_view service) {
  auto c = Client();
  if (!c) return c.error();
  auto entries = c->HealthService(service);
  if (!entries) return entries.error();
  const ServiceEntry* warning = nullptr;
  for (const auto& e : *entries) {
    std::string status = AggregatedStatus(e.Checks);
    if (status == "passing") return e;
    if (status == "warning" && warning == nullptr) warning = &e;
  }
  if (warning != nullptr) return *warning;
  return core::Error::New(serviceUnavailable(service));
}

NodeNameCache::NodeNameCache(Clock clock, Query query) : clock_(std::move(clock)), query_(std::move(query)) {}

std::pair<std::string, core::Error> NodeNameCache::Lookup() {
  std::lock_guard lock(mu_);
  auto since = clock_() - last_;
  bool due = !queried_ || since > kCacheLife || (name_.empty() && since > kRetryWait);
  if (!due) return {name_, lastErr_};
  auto r = query_();
  last_ = clock_();
  queried_ = true;
  // A failed refresh keeps the name known before; an empty name from a
  // successful query is a name like any other.
  if (!r) {
    lastErr_ = r.error();
  } else {
    lastErr_ = core::Error();
    name_ = *r;
  }
  return {name_, lastErr_};
}

core::Result<std::string> NodeNameCache::Get() {
  auto [name, err] = Lookup();
  if (err && name.empty()) return err;
  return name;
}

core::Result<std::string> NodeName() { return nodeNameCache().Get(); }

std::pair<std::string, core::Error> NodeNameAndError() { return nodeNameCache().Lookup(); }

}  // namespace consul
