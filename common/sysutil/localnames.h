// The names and addresses by which a client may address this host: what a
// server compares a request's Host with, so that a page of another site
// that reaches it through a name of that site's choosing (a rebinding name)
// is refused.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace sysutil {

// Lower case: localhost, 127.0.0.1, ::1, the host names (Hostname(), its
// short form and the system's own name) and the address of every interface.
std::set<std::string> LocalHostNames();

// The host of a Host header or of an authority, lower case, without its
// port, brackets or a trailing dot: "[::1]:80" -> "::1", "Drop.Example.:7084"
// -> "drop.example".
std::string HostHeaderName(std::string_view host);

}  // namespace sysutil
