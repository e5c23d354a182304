/*
 * Derives the program's identity from the environment and the running executable, and holds the
 * rules for valid ids and keys. All getters go through get(), which computes the three values
 * together under a once flag, so whichever call comes first fixes them for the process. The
 * derivations are separate functions that keep no state and can be called with any input.
 */
#include "common/service/identity.h"

#include "common/core/path.h"
#include "common/core/text.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace service {
namespace {

struct Identity {
  std::string clientID;
  std::string serviceID;
  std::string baseExecutable;
};

std::once_flag identityOnce;
Identity* identity = nullptr;  // written once under identityOnce, read-only afterwards

std::string executableName(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating zero and cuts long targets silently, so the length is passed on
  // explicitly and a result that fills the buffer is treated as possibly cut.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) return BaseName(std::string_view(buf, n));
  return BaseName(argv0 != nullptr ? argv0 : "");
}

// The getters pass no argv0, so InitIdentity has to come before them for the fallback name to
// count.
const Identity& get(const char* argv0 = nullptr) {
  std::call_once(identityOnce, [argv0] {
    auto* id = new Identity;  // lives for the whole process
    id->clientID = ClientIDFrom(std::getenv("KIV_OAUTH_CLIENT_ID"));
    id->serviceID = ServiceIDFrom(id->clientID);
    id->baseExecutable = executableName(argv0);
    identity = id;
  });
  return *identity;
}

bool nameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool nameChar(char c) { return nameStart(c) || c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

void InitIdentity(const char* argv0) { get(argv0); }
const std::string& ClientID() { return get().clientID; }
const std::string& ServiceID() { return get().serviceID; }
const std::string& BaseExecutable() { return get().baseExecutable; }

std::string ClientIDFrom(const char* envValue) {
  std::string v = core::TrimSpace(envValue != nullptr ? envValue : "");
  return v.empty() ? "zol.ops" : v;
}

std::string ServiceIDFrom(std::string_view clientID) {
  // "zol.agent" gives "agent", and "zol." alone gives an empty service id.
  if (clientID.starts_with("zol.")) clientID.remove_prefix(4);
  return std::string(clientID);
}

std::string BaseName(std::string_view path) { return core::Base(path); }

bool IsValidID(std::string_view s) {
  if (s.empty() || !nameStart(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!nameChar(c)) return false;
  }
  return true;
}

bool IsValidKey(std::string_view s) {
  if (s.empty() || !nameStart(s[0])) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    // In "a.b" the dot at 1 moves i to 2, where "b" passes. In "a..b" index 2 holds another dot
    // and fails; in "a." i reaches the size, so the bounds test must precede the read.
    if (s[i] == '.') ++i;  // one dot, which must be followed by a name character
    if (i >= s.size() || !nameChar(s[i])) return false;
  }
  return true;
}

}  // namespace service
