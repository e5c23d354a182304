#include "common/sysutil/localnames.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "common/core/text.h"
#include "common/sysutil/hostname.h"

namespace sysutil {

std::set<std::string> LocalHostNames() {
  std::set<std::string> names = {"localhost", "127.0.0.1", "::1"};
  for (const std::string& n : {Hostname(), ShortHostname()}) {
    if (!n.empty()) names.insert(HostHeaderName(n));
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') names.insert(HostHeaderName(buf));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      }
      if (text[0] != '\0') names.insert(text);
    }
    ::freeifaddrs(list);
  }
  return names;
}

std::string HostHeaderName(std::string_view host) {
  std::string h = core::ToLower(core::TrimSpace(host));
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    return close == std::string::npos ? h : h.substr(1, close - 1);
  }
  // One colon is a port; more are an IPv6 address without brackets.
  const auto colon = h.find(':');
  if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) h.resize(colon);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

}  // namespace sysutil
