// The host name of this machine, as the suite reports it in events and logs.
//
// Hostname() answers KIV_HOSTNAME when it is set; otherwise the fully
// qualified name found by a forward lookup of the system's host name and a
// reverse lookup of its IPv4 addresses, refreshed at most once a minute
// because those lookups can be slow.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace sysutil {

// The name-service operations a refresh uses; tests substitute their own.
struct HostResolver {
  // The operating system's host name.
  std::function<core::Result<std::string>()> systemName;
  // All addresses of a name, in the order the name service returns them,
  // each in its usual written form ("10.1.2.3", "::1").
  std::function<core::Result<std::vector<std::string>>(const std::string&)> lookupHost;
  // The names of an IPv4 address in dotted-decimal form.
  std::function<core::Result<std::vector<std::string>>(const std::string&)> lookupAddr;

  // The resolver over the system's name service.
  static HostResolver System();
};

// A host-name cache with a fixed life. Safe for concurrent use: the stored
// name and its time are guarded by one lock; lookups run outside it.
class HostnameCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit HostnameCache(HostResolver resolver,
                         std::chrono::seconds cacheLife = std::chrono::seconds(60),
                         Clock clock = &std::chrono::steady_clock::now);
  HostnameCache(const HostnameCache&) = delete;
  HostnameCache& operator=(const HostnameCache&) = delete;

  // The host name (see Hostname()).
  std::string Get();

 private:
  HostResolver resolver_;
  std::chrono::seconds cacheLife_;
  Clock clock_;
  std::mutex mu_;
  std::string host_;                                          // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> lastHost_;  // guarded by mu_
};

// The host name: KIV_HOSTNAME when set and not empty (never cached); else the
// cached name, refreshed when older than a minute; "localhost" when the
// system cannot give one.
std::string Hostname();

// ShortName(Hostname()).
std::string ShortHostname();

// An IP address (IPv4 dotted decimal or IPv6) unchanged; any other text cut
// at its first ".".
std::string ShortName(std::string_view host);

}  // namespace sysutil
