// kiv-util: the OAuth client utility. It tells whether a client of the suite
// is registered (its secret is in Consul), registers it with the logon
// service and stores its secret (repairing a registration whose secret was
// lost), deletes a registration, and prints a client's access token. The
// agent's default task list runs "register" every few minutes, so a
// registration that is already in place ends quietly with status 0.
//
// Results go to standard output (the usage page, the version banner, the
// "available" answer and the token of "token"); every failure is one line
// on standard error; debug records (-debug) go to standard error. Exit
// status: 0 success, 1 any failure, 2 an option error or a help request.
#pragma once

#include <string_view>

namespace oauthutil {

inline constexpr std::string_view kProgramVersion = "1.3.0";

// The program after start-up: options, the Consul check, the sub-command.
// Returns the exit status.
int Main(int argc, char** argv);

}  // namespace oauthutil
