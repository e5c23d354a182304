#include "common/sysutil/hostname.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace sysutil {
namespace {

core::Result<std::string> systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return core::OSError("gethostname", "", errno);
  return std::string(buf);
}

core::Result<std::vector<std::string>> lookupHostAddrs(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return core::Error::New("lookup " + name + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, src, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

core::Result<std::vector<std::string>> lookupAddrNames(const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    return core::Error::New("lookup " + addr + ": not an IPv4 address");
  }
  char host[NI_MAXHOST] = {};
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                       NI_NAMEREQD);
  if (rc != 0) return core::Error::New("lookup " + addr + ": " + gai_strerror(rc));
  return std::vector<std::string>{host};
}

bool isIPv4(std::string_view s) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool isIP(std::string_view s) {
  in6_addr a6{};
  return isIPv4(s) || inet_pton(AF_INET6, std::string(s).c_str(), &a6) == 1;
}

}  // namespace

HostResolver HostResolver::System() { return {systemHostName, lookupHostAddrs, lookupAddrNames}; }

HostnameCache::HostnameCache(HostResolver resolver, std::chrono::seconds cacheLife, Clock clock)
    : resolver_(std::move(resolver)), cacheLife_(cacheLife), clock_(std::move(clock)) {}

std::string HostnameCache::Get() {
  if (const char* env = std::getenv("KIV_HOSTNAME"); env != nullptr && *env != '\0') return env;
  {
    std::lock_guard lock(mu_);
    if (lastHost_ && clock_() - *lastHost_ <= cacheLife_) return host_;
  }
  // The lookups run unlocked; when two threads refresh at once the later
  // store wins, which is harmless.
  auto name = resolver_.systemName();
  if (!name) return "localhost";  // not cached: the next call tries again
  std::string candidate = *name;
  if (auto addrs = resolver_.lookupHost(candidate)) {
    for (const auto& addr : *addrs) {
      if (!isIPv4(addr)) continue;
      auto names = resolver_.lookupAddr(addr);
      if (!names || names->empty()) continue;
      candidate = names->front();
      if (!candidate.empty() && candidate.back() == '.') candidate.pop_back();
    }
  }
  std::lock_guard lock(mu_);
  host_ = candidate;
  lastHost_ = clock_();
  return host_;
}

std::string Hostname() {
  static HostnameCache cache(HostResolver::System());
  return cache.Get();
}

std::string ShortHostname() { return ShortName(Hostname()); }

std::string ShortName(std::string_view host) {
  if (isIP(host)) return std::string(host);
  return std::string(host.substr(0, host.find('.')));
}

}  // namespace sysutil
