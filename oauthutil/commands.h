// The four sub-commands of kiv-util. Each gets a client id that passed
// checkClientID; a returned error is printed by Main as one line.
#pragma once

#include <ostream>
#include <string_view>

#include "common/core/result.h"

namespace oauthutil {

// Refuses an id that cannot stand in a Consul key or a URL path segment:
// empty after its "zol." prefix, "." or "..", or holding "/", "?", "#" or
// NUL. The error is the invalidClientID message.
core::Result<void> checkClientID(std::string_view id);

// Writes the clientOK text when the client's secret is in Consul; the
// clientNotExist error when it is not; a Consul read error as it is.
core::Result<void> available(std::string_view id, std::ostream& out);

// Registers the client unless its secret is already in Consul; with `force`
// a client the logon service knows without a secret in Consul is deleted
// and registered again with a new secret.
core::Result<void> registerClient(std::string_view id, bool force);

// Deletes the client's registration and its secret; a client the logon
// service does not know is no error.
core::Result<void> deregister(std::string_view id);

// Writes the client's access token, obtained with its stored secret, as one
// line. The only place where the program shows a token.
core::Result<void> token(std::string_view id, std::ostream& out);

}  // namespace oauthutil
