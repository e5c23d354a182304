// Look-ups in the process's environment and user database.
//
// Reads only: the environment is written during single-threaded start-up
// alone (see architecture notes), so these may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace core {

// The variable's value, empty when it is unset.
std::string Getenv(const char* name);
// The variable's value when it is set and not empty.
std::optional<std::string> GetenvNonEmpty(const char* name);

// A count that moves whenever EnvironmentChanged is called. Code that keeps
// values taken from the environment on a hot path (the local zone of the
// time stamps, the host name of the payload properties) reads them again
// once it moves, instead of asking the environment for every record.
std::uint64_t EnvironmentGeneration();
// Makes such code read the environment again. For the code that changes the
// environment after start-up: tests, which call it after setenv/unsetenv
// (ztest::EnvGuard does so itself).
void EnvironmentChanged();

// The user database's login name of the user id; its decimal form when the
// database has no entry for it.
std::string UserName(uid_t uid);

}  // namespace core
