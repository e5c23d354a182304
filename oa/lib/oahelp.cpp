/*
 * Prints help entries for command options, split by name so that an option is printed by exactly
 * one of the two public printers.
 */
#include "oa/lib/oahelp.h"

#include <string>

#include "oa/lib/oacfg.h"

namespace oa {

namespace {

void printEntry(const core::Flag& flag, std::FILE* out) {
  const std::string entry = core::HelpEntry(flag, CurrentSettings().VerboseHelp);
  std::fwrite(entry.data(), 1, entry.size(), out);
}

// An unnamed option counts as ordinary; testing for it first keeps front() defined.
bool extended(const core::Flag& flag) { return !flag.name.empty() && flag.name.front() == 'X'; }

}  // namespace

void PrtHelpFlag(const core::Flag& flag, std::FILE* out) {
  if (!extended(flag)) printEntry(flag, out);
}

void PrtXHelpFlag(const core::Flag& flag, std::FILE* out) {
  if (extended(flag)) printEntry(flag, out);
}

}  // namespace oa
