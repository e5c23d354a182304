/*
 * Copies values out of the environment and the user database, and keeps a process-wide counter by
 * which holders of such copies notice a change.
 */
#include "common/core/env.h"

#include <pwd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace core {

namespace {
std::atomic<std::uint64_t> environmentGeneration{0};
}  // namespace

std::uint64_t EnvironmentGeneration() { return environmentGeneration.load(std::memory_order_acquire); }

// Release here pairs with the acquire above: a thread that sees the new count also sees what was
// written before it.
void EnvironmentChanged() { environmentGeneration.fetch_add(1, std::memory_order_acq_rel); }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::optional<std::string> GetenvNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The entry's strings lie in buf, so the name is copied on return. A failed look-up gives the
  // number, just as a missing entry does.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

}  // namespace core
