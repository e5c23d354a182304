// Look-ups in the process's environment and user database.
//
// Reads only: the environment is written during single-threaded start-up
// alone (see architecture notes), so these may be called from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace core {

// The variable's value, empty when it is unset.
std::string Getenv(const char* name);
// The variable's value when it is set and not empty.
std::optional<std::string> GetenvNonEmpty(const char* name);

// The user database's login name of the user id; its decimal form when the
// database has no entry for it.
std::string UserName(uid_t uid);

}  // namespace core
