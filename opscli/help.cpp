/*
 * Parses the options of help with a one-line usage text instead of the catalog page of other
 * commands.
 */
#include "opscli/help.h"

namespace opscli {

core::Result<void> HelpCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("help");
  flags.SetUsage([] { Println("helpUsage"); });
  if (auto r = flags.Parse(args); !r) return ExitWith(r.error().Is(core::ErrHelp) ? 0 : 2);
  return core::Ok();
}

}  // namespace opscli
