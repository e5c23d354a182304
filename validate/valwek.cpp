// The analytic-server test.
#include "common/http/url.h"
#include "common/core/json.h"
#include "common/translate/translate.h"
#include "validate/checks.h"

namespace validate {

using L = MessageLevel;

namespace {

// The JSON kind and the compact text of a value, for an item that is no
// object.
std::string describe(const nlohmann::json& v) {
  auto text = core::JsonText(v);
  return std::string(v.type_name()) + " " + (text ? *text : std::string());
}

// A server's name: a JSON text as it is, another value as its compact
// JSON text, a missing member as "".
std::string nameOf(const nlohmann::json& item) {
  auto it = item.find("name");
  if (it == item.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  auto text = core::JsonText(*it);
  return text ? *text : std::string();
}

// The state path of a server. A name that would change the path itself
// (empty, ".", "..", or holding "/" or NUL) is refused; the rest is
// percent-encoded.
core::Result<std::string> statePath(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return core::Error::New(translate::T("validate.wekServerNameInvalid"));
  }
  return "/wekManagement/servers/" + http::EscapeQueryValue(name) + "/state";
}

}  // namespace

core::Result<std::vector<std::string>> wekServers(const rest::Endpoint& endpoint) {
  rest::Collection servers;
  if (auto ok = endpoint.Exchange("GET", "/wekManagement/servers", {}, &servers); !ok) return ok.error();
  std::vector<std::string> names;
  for (const auto& item : servers.Items) {
    if (!item.is_object()) return core::Error::New(translate::T2("validate.invalidServerItem", describe(item)));
    names.push_back(nameOf(item));
  }
  return names;
}

Result wek(const Config&) {
  Result r = Result::Of(wekTest());
  auto endpoint = rest::DefaultEndpoint();
  if (!endpoint) {
    r.Message(L::error, "validate.httpNotFound", endpoint.error());
    return r;
  }
  r.Verbose(L::info, 0, "validate.httpURL", endpoint->BaseURI);
  auto names = wekServers(*endpoint);
  if (!names) {
    r.Message(L::error, "validate.wekServerListUnavailable", names.error());
    return r;
  }
  for (const auto& name : *names) {
    r.Verbose(L::info, 0, "validate.wekServerFound", name);
    auto path = statePath(name);
    // Any status is a state: an error page is judged like any other body.
    auto response = path ? endpoint->Call("GET", *path) : core::Result<rest::HTTPResponse>(path.error());
    if (!response) {
      r.Verbose(L::error, 1, "validate.wekServerStatusError", name, response.error());
      r.Message(L::error, "validate.wekServerStatusError", name, response.error());
      continue;
    }
    const std::string& state = response->Body;
    r.Verbose(L::info, 1, "validate.wekServerStatus", name, state);
    if (state == "running") continue;
    if (state == "stopped") {
      r.Verbose(L::error, 1, "validate.wekServerStopped", name);
      r.Message(L::error, "validate.wekServerStopped", name);
    } else {
      r.Verbose(L::error, 1, "validate.wekServerInvalidState", name, state);
      r.Message(L::error, "validate.wekServerInvalidState", name, state);
    }
  }
  return r;
}

}  // namespace validate
