/*
 * Answers the registration check; a failed lookup and a plain no both come back as errors, so only
 * a yes writes to out.
 */
#include "common/rest/rest.h"
#include "common/translate/translate.h"
#include "oauthutil/commands.h"

namespace oauthutil {

core::Result<void> available(std::string_view id, std::ostream& out) {
  auto registered = rest::IsClientRegistered(id);
  if (!registered) return registered.error();
  if (!*registered) return core::Error::New(translate::T2("clientNotExist", id));
  out << translate::T("clientOK") << "\n";
  return core::Ok();
}

}  // namespace oauthutil
