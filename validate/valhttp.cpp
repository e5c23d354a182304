// The HTTP connectivity and OAuth tests.
#include "common/rest/rest.h"
#include "common/service/identity.h"
#include "validate/checks.h"

namespace validate {

using L = MessageLevel;

Result httpBase(const Config&) {
  Result r = Result::Of(httpBaseTest());
  auto endpoint = rest::DefaultEndpoint();
  if (!endpoint) {
    r.Message(L::error, "validate.httpUnavailable", endpoint.error());
    return r;
  }
  r.Verbose(L::info, 0, "validate.httpEndpoint", endpoint->BaseURI);
  return r;
}

Result httpOAuth(const Config&) {
  Result r = Result::Of(httpOAuthTest());
  const std::string& client = service::ClientID();
  // The token itself is dropped here: it must reach no message or log.
  if (auto token = rest::Token(client); !token) {
    r.Message(L::error, "validate.oauthTokenError", client, token.error());
  } else {
    r.Verbose(L::info, 0, "validate.oauthTokenSuccess", client);
  }
  return r;
}

}  // namespace validate
