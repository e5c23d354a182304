#include "common/core/text.h"
#include "common/rest/rest.h"
#include "oauthutil/commands.h"
#include "xl/xllogr.h"

namespace oauthutil {

core::Result<void> registerClient(std::string_view id, bool force) {
  // A failed check counts as not registered: the logon service decides.
  if (auto known = rest::IsClientRegistered(id); known && *known && !force) {
    xl::Lgd("clientSecretExists", "id", id);
    xl::Lgd("runWithForce");
    return core::Ok();
  }
  auto bearer = rest::AccessToken(id);
  if (!bearer) return bearer.error();
  auto registered = rest::RegisterClient(*bearer, id);
  if (registered) return core::Ok();
  const core::Error refused = registered.error();
  if (refused.text().find(core::Sprintf("Client already exists: %s", id)) == std::string::npos) return refused;

  // The logon service knows the client: fine when its secret is in Consul.
  if (auto known = rest::IsClientRegistered(id); known && *known) {
    xl::Lgd("clientAlreadyExists", "error", refused.text());
    return core::Ok();
  }
  xl::Lgd("clientSecretNotFound");
  if (!force) return refused;
  xl::Lgd("forcingRegistration");
  (void)rest::DeleteClient(*bearer, id, false);
  auto again = rest::RegisterClient(*bearer, id);
  if (!again) return again.error();
  return core::Ok();
}

}  // namespace oauthutil
