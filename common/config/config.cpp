#include "common/config/config.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/consul/consul.h"

extern char** environ;

namespace config {
namespace {

using StrMap = std::map<std::string, std::string>;
// A snapshot's own entries, ascending by key, each key once: a flat list
// holds a large Consul subtree in about half the memory of a map.
using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries sorted by key; of a key given twice the later one stays.
Entries sortedEntries(Entries e) {
  std::stable_sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Entries out;
  out.reserve(e.size());
  for (auto& kv : e) {
    if (!out.empty() && out.back().first == kv.first) {
      out.back().second = std::move(kv.second);
    } else {
      out.push_back(std::move(kv));
    }
  }
  return out;
}

class EmptyConfig final : public Config {
 public:
  std::optional<std::string> Get(std::string_view) const override { return std::nullopt; }
  std::string GetSafe(std::string_view, std::string_view def) const override { return std::string(def); }
  std::vector<std::string> Keys() const override { return {}; }
  StrMap Map() const override { return {}; }
};

ConfigPtr orEmpty(ConfigPtr fallback) {
  if (fallback) return fallback;
  static const ConfigPtr empty = std::make_shared<const EmptyConfig>();
  return empty;
}

// Own keys and the fallback's, once each, ascending.
std::vector<std::string> mergedKeys(const Entries& own, const Config& fallback) {
  std::vector<std::string> keys = fallback.Keys();
  for (const auto& [k, v] : own) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

StrMap mapOf(const Config& c) {
  StrMap out;
  for (const auto& k : c.Keys()) {
    if (auto v = c.Get(k)) out.emplace(k, std::move(*v));
  }
  return out;
}

// A snapshot map with a fallback; sources differ only in how Get finds a
// key.
class SnapshotConfig : public Config {
 public:
  SnapshotConfig(Entries cfg, ConfigPtr fallback)
      : cfg_(sortedEntries(std::move(cfg))), defaultCfg_(orEmpty(std::move(fallback))) {}

  std::string GetSafe(std::string_view key, std::string_view def) const override {
    if (auto v = Get(key)) return *v;
    return std::string(def);
  }
  std::vector<std::string> Keys() const override { return mergedKeys(cfg_, *defaultCfg_); }
  StrMap Map() const override { return mapOf(*this); }

 protected:
  // The own entry of the key, else the fallback's answer for `fallbackKey`.
  std::optional<std::string> lookup(const std::string& key, std::string_view fallbackKey) const {
    auto it = std::lower_bound(cfg_.begin(), cfg_.end(), key, [](const auto& e, const std::string& k) { return e.first < k; });
    if (it != cfg_.end() && it->first == key) return it->second;
    return defaultCfg_->Get(fallbackKey);
  }

 private:
  const Entries cfg_;
  const ConfigPtr defaultCfg_;
};

// A subtree of the Consul key/value store, keyed without its prefix.
class ConsulConfig final : public SnapshotConfig {
 public:
  using SnapshotConfig::SnapshotConfig;
  std::optional<std::string> Get(std::string_view key) const override { return lookup(std::string(key), key); }
};

// The process environment; keys are looked up in their environment form,
// also in the fallback.
class EnvConfig final : public SnapshotConfig {
 public:
  using SnapshotConfig::SnapshotConfig;
  std::optional<std::string> Get(std::string_view key) const override {
    std::string name = envForm(key);
    return lookup(name, name);
  }

 private:
  static std::string envForm(std::string_view key) {
    std::string out(key);
    for (char& c : out) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
};

}  // namespace

core::Result<ConfigPtr> NewConsulConfig(std::string_view prefix, ConfigPtr fallback) {
  auto client = consul::Client();
  if (!client) return client.error();
  return NewConsulConfig(*client, prefix, std::move(fallback));
}

core::Result<ConfigPtr> NewConsulConfig(const consul::APIClient& client, std::string_view prefix,
                                        ConfigPtr fallback) {
  std::string p(prefix);
  if (p.empty() || p.back() != '/') p += '/';
  // The store's keys carry no leading "/" (the client drops one from the
  // prefix), so a prefix of "/" takes every key whole.
  std::string_view strip = p;
  if (strip.front() == '/') strip.remove_prefix(1);
  Entries cfg;
  auto listed = client.KVListEach(p, [&](consul::KVPair&& kv) {
    std::string_view k = kv.Key;
    if (k.substr(0, strip.size()) == strip) k.remove_prefix(strip.size());
    cfg.emplace_back(std::string(k), std::move(kv.Value));
  });
  if (!listed) return listed.error();
  return ConfigPtr(std::make_shared<const ConsulConfig>(std::move(cfg), std::move(fallback)));
}

ConfigPtr NewEnvConfig(ConfigPtr fallback) {
  StrMap cfg;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    // The value the environment gives for the name now (the first entry of
    // a name given twice).
    if (const char* v = std::getenv(name.c_str()); v != nullptr) {
      cfg.emplace(name, v);
    } else {
      cfg.emplace(name, eq == std::string_view::npos ? "" : std::string(entry.substr(eq + 1)));
    }
  }
  return std::make_shared<const EnvConfig>(Entries(cfg.begin(), cfg.end()), std::move(fallback));
}

}  // namespace config
