// One input of the live-drop request fuzz target, shared with the unit test
// that replays its kept corpus. The input is a request in lines: method,
// path, Host, Origin ("-" for none), "form" when the body came with the
// content type of a form, then "name=value" parameters and "Name: value"
// headers up to an empty line; the rest is the body (for a form, taken
// apart into more parameters). Every parameter and header whose name is a
// secret's gets a marker as its value. False when a property breaks: a
// page or command for a Host that is not this host's answered without 403,
// a reply that reflects script markup or shows the marker, the marker in
// what a debug record would show, or a form body taken by an end point.
#pragma once

#include <string>
#include <string_view>

#include "common/core/text.h"
#include "common/sysutil/localnames.h"
#include "rc/rcserver.h"

namespace rc::fuzz {

inline constexpr std::string_view kMarker = "zq7SECRETx9";

inline bool request(std::string_view bytes) {
  if (bytes.find(kMarker) != std::string_view::npos) return true;  // the marker must come from here only
  Options u;
  u.ui = true;
  u.opath = "/nonexistent/live-drop-fuzz";  // /log stores nothing
  static const std::set<std::string> names = {"drop.example", "localhost", "127.0.0.1", "::1"};
  Deps deps;
  deps.now = [] { return core::Time::FromDate(2018, 3, 2, 15, 10, 57, 0, core::Zone::UTC()); };
  deps.environ = [] { return std::vector<std::string>{"HOME=/home/zol", "DB_PASSWORD=zq7SECRETx9"}; };
  deps.token = "0123456789abcdef0123456789abcdef";
  deps.serverHost = "localhost";
  deps.hostNames = names;
  LiveDrop server(u, nullptr, deps);

  Request r;
  r.remoteAddr = "127.0.0.1";
  r.remotePort = 40123;
  std::string text(bytes);
  std::size_t from = 0;
  bool form = false;
  for (int i = 0; from < text.size(); ++i) {
    const std::size_t nl = text.find('\n', from);
    const std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    from = nl == std::string::npos ? text.size() : nl + 1;
    if (i == 0) r.method = line;
    else if (i == 1) r.path = line;
    else if (i == 2) r.host = line;
    else if (i == 3) r.hasOrigin = line != "-", r.origin = r.hasOrigin ? line : "";
    else if (i == 4) form = line == "form";
    else if (line.empty()) break;
    else if (auto colon = line.find(':'); colon != std::string::npos && colon < line.find('=')) {
      const std::string name = line.substr(0, colon);
      r.headers.emplace_back(name, isSecretName(name) ? std::string(kMarker) : core::TrimSpace(line.substr(colon + 1)));
    } else {
      const auto eq = line.find('=');
      const std::string name = line.substr(0, eq);
      r.params.emplace_back(name, isSecretName(name) ? std::string(kMarker)
                                  : eq == std::string::npos ? "" : line.substr(eq + 1));
    }
  }
  r.body = text.substr(from);
  if (form) {
    // As the HTTP layer takes a form body apart: fields at "&", each name
    // up to its first "=".
    for (std::size_t at = 0; at <= r.body.size();) {
      std::size_t amp = r.body.find('&', at);
      if (amp == std::string::npos) amp = r.body.size();
      const std::string field = r.body.substr(at, amp - at);
      at = amp + 1;
      if (field.empty()) continue;
      const auto eq = field.find('=');
      const std::string name = field.substr(0, eq);
      r.params.emplace_back(name, isSecretName(name) ? std::string(kMarker)
                                  : eq == std::string::npos ? "" : field.substr(eq + 1));
    }
    r.formBytes = r.body.size();
    r.body.clear();
  }
  // No broker is tried here: /fwd keeps every parameter but the exchange.
  std::erase_if(r.params, [](const auto& p) { return p.first == "exchange"; });

  // What the debug records would show.
  for (const std::string& shown : {formText(r.params), headerText(r.headers)}) {
    if (shown.find(kMarker) != std::string::npos) return false;
  }
  Reply w;
  server.ServeHTTP(r, w);
  if (core::ToLower(w.body).find("<script") != std::string::npos) return false;
  if (w.body.find(kMarker) != std::string::npos) return false;  // the environment page masks it too

  std::string cmd = r.path;
  for (std::size_t p; (p = cmd.find("?=&")) != std::string::npos;) cmd.replace(p, 3, "   ");
  const auto words = fields(cmd);
  const bool payload = !words.empty() && (words[0] == "/log" || words[0] == "/fwd");
  if (!payload && names.count(sysutil::HostHeaderName(r.host)) == 0 && w.status != 403) return false;
  if (payload && r.formBytes > 0 && w.status != 403 && w.status != 400) return false;
  return true;
}

}  // namespace rc::fuzz
