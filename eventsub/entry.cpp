#include "eventsub/entry.h"

#include <iostream>
#include <string>
#include <vector>

#include "common/logging/logging.h"
#include "common/service/identity.h"
#include "eventsub/consumecmd.h"

namespace eventsub {

int Main(int argc, char** argv) {
  ConsumeCmd cmd;
  cmd.Name = service::BaseExecutable();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = cmd.ParseFlags(args);
  if (!parsed) {
    std::cout << parsed.error().text() << std::endl;
    return 1;
  }
  if (*parsed == ParseOutcome::kExitOK) return 0;
  if (*parsed == ParseOutcome::kExitUsage) return 2;
  logging::Default().Debug("starting");
  auto ran = cmd.Run();
  if (!ran) {
    std::cout << ran.error().text() << std::endl;
    return 1;
  }
  logging::Default().Debug("runComplete");
  // A subscription that its broker connection dropped did not end as
  // asked: a supervisor must be able to tell it from a finished run.
  return cmd.lostConnection() ? 1 : 0;
}

}  // namespace eventsub
