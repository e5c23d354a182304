// Read-only key/value settings from one of three sources: a subtree of the
// Consul key/value store, the process environment, or nothing. Each source
// may have a fallback that answers the keys it lacks (the empty source when
// none is given). Sources are snapshots taken when they are built and are
// safe to read from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/consul/client.h"
#include "common/core/result.h"

namespace config {

class Config {
 public:
  virtual ~Config() = default;

  // The value of the key; nullopt when neither this source nor its fallback
  // has it.
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  // The value when found, else the default.
  virtual std::string GetSafe(std::string_view key, std::string_view def) const = 0;
  // Every key this source and its fallback know, once each, ascending by
  // byte value.
  virtual std::vector<std::string> Keys() const = 0;
  // Every key of Keys() for which Get() finds a value, with that value.
  virtual std::map<std::string, std::string> Map() const = 0;
};

using ConfigPtr = std::shared_ptr<const Config>;

// Reads every key under the prefix ("/" appended when missing, so "" reads
// the whole store) in one request, keyed without the prefix; folder keys are
// entries like any other. A prefix without keys gives an empty source. The
// error of making the client (consul::Client) or of the listing is returned.
core::Result<ConfigPtr> NewConsulConfig(std::string_view prefix, ConfigPtr fallback = nullptr);

// The same over a client the caller already has.
core::Result<ConfigPtr> NewConsulConfig(const consul::APIClient& client, std::string_view prefix,
                                        ConfigPtr fallback = nullptr);

// The environment as it is now. Keys are looked up in their environment
// form (upper case, "." replaced by "_"); Keys() lists the variable names as
// they are.
ConfigPtr NewEnvConfig(ConfigPtr fallback = nullptr);

}  // namespace config
