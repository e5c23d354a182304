// The input form of the ETL step fuzz target, shared with the test that
// replays its corpus: one "key=value" line per key of a data mart's status
// subtree (keys relative to "<data mart>/status/"), every step judged.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/config/config.h"
#include "validate/checks.h"

namespace validate::fuzz {

// A fixed set of keys and values.
class MapConfig : public config::Config {
 public:
  explicit MapConfig(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> Get(std::string_view key) const override {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::string GetSafe(std::string_view key, std::string_view def) const override {
    return Get(key).value_or(std::string(def));
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : values_) keys.push_back(k);
    return keys;
  }
  std::map<std::string, std::string> Map() const override { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// Reads "key=value" lines (a line without "=" is a key with an empty value).
inline std::map<std::string, std::string> ReadLines(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto eq = line.find('=');
    values[std::string(line.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1));
  }
  return values;
}

// Judges every step of the input; returns the result.
inline Result RunEtlInput(std::string_view text) {
  MapConfig status(ReadLines(text));
  Result r;
  for (const auto& step : childPaths(status.Keys())) checkStep(r, "dm", step, status);
  return r;
}

}  // namespace validate::fuzz
