/*
 * Gets a bearer token for the id first; without one the delete is not attempted.
 */
#include "common/rest/rest.h"
#include "oauthutil/commands.h"

namespace oauthutil {

core::Result<void> deregister(std::string_view id) {
  auto bearer = rest::AccessToken(id);
  if (!bearer) return bearer.error();
  return rest::DeleteClient(*bearer, id, false);
}

}  // namespace oauthutil
