/*
 * Prints the token that rest::Token gives for the id; on an error nothing is written.
 */
#include "common/rest/rest.h"
#include "oauthutil/commands.h"

namespace oauthutil {

core::Result<void> token(std::string_view id, std::ostream& out) {
  auto t = rest::Token(id);
  if (!t) return t.error();
  out << *t << "\n";
  return core::Ok();
}

}  // namespace oauthutil
