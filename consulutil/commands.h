// The commands of kiv-config and the rules they are made of. Each command
// takes the arguments after its word and writes its results to the
// context's stream; a returned error is reported by Main as the
// errorOccurred message, except ErrUsage (the command's usage was shown:
// exit status 2).
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/consul/client.h"
#include "common/core/result.h"

namespace consulutil {

// What every command is given.
struct Context {
  std::string base;  // the -base option (for load with the "/" Main appends)
  bool verbose = false;
  const consul::APIClient& client;
  std::ostream& out;
};

// The command's option set rejected its arguments or was asked for help,
// and its usage text has been shown.
const core::Error& ErrUsage();

core::Result<void> list(const Context& c, const std::vector<std::string>& args);
core::Result<void> load(const Context& c, const std::vector<std::string>& args);
core::Result<void> deleteTree(const Context& c, const std::vector<std::string>& args);
core::Result<void> hostname(const Context& c, const std::vector<std::string>& args);
core::Result<void> http(const Context& c, const std::vector<std::string>& args);
core::Result<void> service(const Context& c, const std::vector<std::string>& args);

// --- rules, exposed for their tests

// Key=value text: cut at every `sep` (an empty separator cuts nothing),
// each piece split at its first "=", key and value without white space at
// both ends. Pieces without "=" and keys beginning with "#" are skipped; an
// empty key stays (it names the base folder's own key); a later key
// replaces an earlier one in `items`.
void addItems(std::map<std::string, std::string>& items, std::string_view text, std::string_view sep);

// The base without one leading "/", except the base "/" itself.
std::string cutLeadingSlash(std::string_view base);

// True when deleting `base` needs -force: the base without its leading and
// trailing "/" is empty (the whole store) or "config".
bool needsForce(std::string_view base);

// The instance `service` prints, from the passing instances of a service:
// for a service tagged "controller" in the catalogue the first instance
// tagged both "backup" and "active", else the first tagged "primary", else
// none; for any other service one chosen at random. nullptr when none.
const consul::ServiceEntry* chooseInstance(const std::vector<consul::ServiceEntry>& passing, bool controller,
                                           std::mt19937_64& random);

// "address:port" of the instance: its service address, or its node's
// address when the service has none.
std::string hostPort(const consul::ServiceEntry& e);

}  // namespace consulutil
