// Reading the test server's JSON fixture files.
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/consul_test_server.h"

namespace ztest {
namespace {

using nlohmann::json;

// Joins the place and the problem into one message. `where` is a path into the document that the
// callers build up, so a bad check reads like "fixture: Nodes[0].Checks[2]: must be an object".
core::Error FixtureError(const std::string& where, const std::string& what) {
  return core::Error::New("fixture: " + where + ": " + what);
}

// Refuses members outside `known`, so a misspelt name does not pass unnoticed.
core::Result<void> CheckMembers(const json& obj, const std::string& where, std::initializer_list<const char*> known) {
  // This test comes first because the iterator's key() below throws for anything but an object.
  if (!obj.is_object()) return FixtureError(where, "must be an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool ok = false;
    for (const char* k : known) ok = ok || it.key() == k;
    if (!ok) return FixtureError(where, "unknown member \"" + it.key() + "\"");
  }
  return core::Ok();
}

// An absent or null member leaves `out` untouched, so whatever default the caller's spec holds
// stays in force. An empty string does overwrite it.
core::Result<void> GetString(const json& obj, const char* name, const std::string& where, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return FixtureError(where, std::string("\"") + name + "\" must be a string");
  out = it->get<std::string>();
  return core::Ok();
}

// Same contract as GetString: absent or null keeps the default. Only JSON true and false are
// taken, so 0, 1 and "true" are errors.
core::Result<void> GetBool(const json& obj, const char* name, const std::string& where, bool& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_boolean()) return FixtureError(where, std::string("\"") + name + "\" must be true or false");
  out = it->get<bool>();
  return core::Ok();
}

// Entries are added to `out` as they are read. If a later one is not a string, the earlier ones
// remain there, which does no harm because the callers drop the whole Config on an error.
core::Result<void> GetStringMap(const json& obj, const char* name, const std::string& where,
                                std::map<std::string, std::string>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_object()) return FixtureError(where, std::string("\"") + name + "\" must be an object of strings");
  for (auto m = it->begin(); m != it->end(); ++m) {
    if (!m->is_string()) return FixtureError(where, std::string("\"") + name + "\" must be an object of strings");
    out[m.key()] = m->get<std::string>();
  }
  return core::Ok();
}

// The test is made on `out` after the read, so it covers the default as well: with the member
// absent, the spec's own initial status must already be one of the three words.
core::Result<void> GetStatus(const json& obj, const char* name, const std::string& where, std::string& out) {
  if (auto r = GetString(obj, name, where, out); !r) return r;
  if (out != "passing" && out != "warning" && out != "critical") {
    return FixtureError(where, std::string("\"") + name + "\" must be \"passing\", \"warning\" or \"critical\"");
  }
  return core::Ok();
}

// Leaves the enclosing function on the first error. It returns the bare error, not the Result, so
// it works in functions whose Result types differ. The expression is evaluated once, and the
// do/while makes the macro a single statement.
#define ZT_TRY(expr)                 \
  do {                               \
    if (auto r_ = (expr); !r_) {     \
      return r_.error();             \
    }                                \
  } while (0)

// Shared by nodes and services. An empty check ID is let through here: ParseNodes refuses it
// afterwards, while for a service PutService later derives one from the service ID.
core::Result<std::vector<CheckSpec>> GetChecks(const json& obj, const std::string& where) {
  std::vector<CheckSpec> out;
  auto it = obj.find("Checks");
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return FixtureError(where, "\"Checks\" must be an array");
  for (size_t i = 0; i < it->size(); ++i) {
    const json& c = (*it)[i];
    // Extends the caller's path, for instance "Services[1]" to "Services[1].Checks[0]".
    std::string w = where + ".Checks[" + std::to_string(i) + "]";
    ZT_TRY(CheckMembers(c, w, {"CheckID", "Name", "Status", "Notes", "Output", "Type"}));
    CheckSpec spec;
    ZT_TRY(GetString(c, "CheckID", w, spec.id));
    ZT_TRY(GetString(c, "Name", w, spec.name));
    ZT_TRY(GetStatus(c, "Status", w, spec.status));
    ZT_TRY(GetString(c, "Notes", w, spec.notes));
    ZT_TRY(GetString(c, "Output", w, spec.output));
    ZT_TRY(GetString(c, "Type", w, spec.type));
    out.push_back(std::move(spec));
  }
  return out;
}

// Gives a pointer into `obj` instead of a copy, so `obj` must outlive its use. The empty array is
// static for the same reason: its address stays valid after the return.
core::Result<const json*> GetArray(const json& obj, const char* name) {
  static const json kEmpty = json::array();
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return FixtureError(name, "must be an array");
  return &*it;
}

// Appends the nodes to `cfg` in file order and stops at the first bad one. Two entries with one
// name are both kept here; the server's PutNode lets the later one replace the earlier.
core::Result<void> ParseNodes(const json& root, Config& cfg) {
  auto nodes = GetArray(root, "Nodes");
  if (!nodes) return nodes.error();
  for (size_t i = 0; i < (*nodes)->size(); ++i) {
    // The first star unwraps the Result, the second follows the pointer into the document.
    const json& n = (**nodes)[i];
    std::string w = "Nodes[" + std::to_string(i) + "]";
    ZT_TRY(CheckMembers(n, w, {"Node", "ID", "Address", "Meta", "SerfHealth", "Maintenance", "MaintenanceReason", "Checks"}));
    NodeSpec spec;
    ZT_TRY(GetString(n, "Node", w, spec.name));
    // The name becomes the key of the server's node map, and nothing could be derived in its
    // place.
    if (spec.name.empty()) return FixtureError(w, "\"Node\" is required");
    ZT_TRY(GetString(n, "ID", w, spec.id));
    ZT_TRY(GetString(n, "Address", w, spec.address));
    ZT_TRY(GetStringMap(n, "Meta", w, spec.meta));
    ZT_TRY(GetStatus(n, "SerfHealth", w, spec.serf_status));
    ZT_TRY(GetBool(n, "Maintenance", w, spec.maintenance));
    ZT_TRY(GetString(n, "MaintenanceReason", w, spec.maintenance_reason));
    auto checks = GetChecks(n, w);
    if (!checks) return checks.error();
    // Unlike a service check, a node check has no service ID from which a default could be made.
    for (auto& c : *checks) {
      if (c.id.empty()) return FixtureError(w, "a node check needs a \"CheckID\"");
    }
    spec.checks = std::move(*checks);
    cfg.nodes.push_back(std::move(spec));
  }
  return core::Ok();
}

// An absent "ID" or "Node" is left empty: PutService puts the name and the server's own node
// there. A node that "Nodes" does not list is no error either, as PutService creates it.
core::Result<void> ParseServices(const json& root, Config& cfg) {
  auto services = GetArray(root, "Services");
  if (!services) return services.error();
  for (size_t i = 0; i < (*services)->size(); ++i) {
    const json& s = (**services)[i];
    std::string w = "Services[" + std::to_string(i) + "]";
    ZT_TRY(CheckMembers(s, w, {"ID", "Name", "Node", "Tags", "Address", "Port", "Meta", "Checks", "Maintenance",
                               "MaintenanceReason"}));
    ServiceSpec spec;
    ZT_TRY(GetString(s, "ID", w, spec.id));
    ZT_TRY(GetString(s, "Name", w, spec.name));
    if (spec.name.empty()) return FixtureError(w, "\"Name\" is required");
    ZT_TRY(GetString(s, "Node", w, spec.node));
    ZT_TRY(GetString(s, "Address", w, spec.address));
    ZT_TRY(GetStringMap(s, "Meta", w, spec.meta));
    ZT_TRY(GetBool(s, "Maintenance", w, spec.maintenance));
    ZT_TRY(GetString(s, "MaintenanceReason", w, spec.maintenance_reason));
    if (auto t = s.find("Tags"); t != s.end() && !t->is_null()) {
      if (!t->is_array()) return FixtureError(w, "\"Tags\" must be an array of strings");
      for (const auto& tag : *t) {
        if (!tag.is_string()) return FixtureError(w, "\"Tags\" must be an array of strings");
        spec.tags.push_back(tag.get<std::string>());
      }
    }
    if (auto p = s.find("Port"); p != s.end() && !p->is_null()) {
      // A number with a fraction or exponent, such as 80.0, is not an integer to the parser and is
      // refused. The bounds are inclusive: 0 and 65535 pass, 65536 does not.
      if (!p->is_number_integer() || p->get<int64_t>() < 0 || p->get<int64_t>() > 65535) {
        return FixtureError(w, "\"Port\" must be a port number");
      }
      spec.port = p->get<int>();
    }
    auto checks = GetChecks(s, w);
    if (!checks) return checks.error();
    spec.checks = std::move(*checks);
    cfg.services.push_back(std::move(spec));
  }
  return core::Ok();
}

}  // namespace

// Turns the parser's exceptions into an error and reports just the first problem found. Nothing of
// a partly read Config gets out, since it is returned only at the end.
core::Result<Config> ParseFixture(std::string_view json_text) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const std::exception& e) {
    return core::Error::New(std::string("fixture: ") + e.what());
  }
  ZT_TRY(CheckMembers(root, "top level", {"Token", "NodeName", "Datacenter", "NodeAddress", "Leader", "ConsulService",
                                          "Nodes", "Services", "KV"}));
  Config cfg;
  ZT_TRY(GetString(root, "Token", "top level", cfg.token));
  ZT_TRY(GetString(root, "NodeName", "top level", cfg.node_name));
  ZT_TRY(GetString(root, "Datacenter", "top level", cfg.datacenter));
  ZT_TRY(GetString(root, "NodeAddress", "top level", cfg.node_address));
  // Not read with GetString, because null has a meaning here: null and "" both clear the leader,
  // while an absent member keeps the default of Config.
  if (auto l = root.find("Leader"); l != root.end()) {
    if (l->is_null() || (l->is_string() && l->get<std::string>().empty())) {
      cfg.leader.reset();
    } else if (l->is_string()) {
      cfg.leader = l->get<std::string>();
    } else {
      return FixtureError("top level", "\"Leader\" must be a string or null");
    }
  }
  ZT_TRY(GetBool(root, "ConsulService", "top level", cfg.consul_service));
  // An explicit "" would have replaced the default, and the server stores its own node under this
  // name.
  if (cfg.node_name.empty()) return FixtureError("top level", "\"NodeName\" must not be empty");
  ZT_TRY(ParseNodes(root, cfg));
  ZT_TRY(ParseServices(root, cfg));
  // Values are taken as plain text, not base64.
  ZT_TRY(GetStringMap(root, "KV", "top level", cfg.kv));
  return cfg;
}

// Reads the file whole, in binary mode so that no line ends are translated, and puts the path in
// front of a parse error, as ParseFixture does not know it.
core::Result<Config> LoadFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::OSError("open", path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  auto cfg = ParseFixture(text.str());
  if (!cfg) return core::Error::Context(path, cfg.error());
  return cfg;
}

}  // namespace ztest
