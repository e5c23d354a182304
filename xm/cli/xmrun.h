// Start-up of zol-ops-agent after its options are checked: the wait for
// Consul and the broker, the Consul client, the manager record, the
// dispatch of the sub-command and the run loop that hands a verified task
// list to the scheduler, again after each restart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/core/duration.h"
#include "xm/model/xmmanager.h"

namespace xm {

// Whether the Consul client could be created, and the base key then in use:
// decided once by connectConsul and handed to what follows.
struct ConsulAccess {
  bool ok = false;
  std::string base;
};

// The current manager record (the console and the state-flush task reach
// the manager through it).
extern Txmanager* xmgr;

// The longest wait for Consul and the broker before a sub-command: none for
// sub-commands containing "run", else the shortest limit the wait allows.
core::Duration dependencyWaitLimit(std::string_view subCmd);

// With a non-empty base: waits for Consul and the broker (the outcome is not
// checked) and creates the Consul client. Without one, Consul stays off.
ConsulAccess connectConsul(std::string_view subCmd, std::string_view base);

// Everything after the option checks: connectConsul, the manager record,
// -Xclean, then the sub-command or the run loop. `leftover` holds the
// arguments the option parser did not take; `cfgFile` the configuration file
// in use. Returns the exit code.
int agentMain(std::string_view subCmd, const std::vector<std::string>& leftover, std::string_view cfgFile);

// The sub-command of an agent whose Consul connection and manager record
// are made; the exit code. Run and runinit enter the run loop.
int dispatchSubCommand(Txmanager& m, const ConsulAccess& consul, std::string_view subCmd, const std::vector<std::string>& leftover,
                       std::string_view cfgFile);

// runinit's preparation: makes sure a task list exists (the -tasks file
// copied into Consul, or the default list generated) before the run loop.
// 0, or 3 after its error message.
int prepareRunInit(Txmanager& m, const ConsulAccess& consul, std::string_view subCmd);

// The run loop: load, check and verify the list, start the console with -ui,
// run the scheduler, again after a restart; saves the state at the end. The
// exit code.
int runLoop(Txmanager& m, const ConsulAccess& consul, std::string_view subCmd,
            const std::vector<std::string>& leftover);

}  // namespace xm
