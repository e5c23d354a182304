// The agent's configuration file zol-ops-agent.conf: found, read with the
// properties engine and applied to the options not given on the command
// line.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "common/core/duration.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmpropfile.h"

namespace xm {

// The properties of the configuration file in use (its name, cfgfile, is
// kept with the options).
extern tCfg cfg;

// The configuration file, later rules winning: "zol-ops-agent.conf" in the
// working directory when it exists; KIV_CFGFILE (a directory) joined with
// "zol-ops-agent.conf", whether or not that exists; -config. "" for none.
std::string findConfigFile();

// Finds, reads and applies the configuration file. On a file that cannot
// be read or holds a malformed statement it prints "Invalid zol-ops-agent
// config file: <file> Error: <error>" on `out` and returns 3; else 0.
// `debugCmdLine` is -debug given on the command line (it prints the file
// chosen).
int applyConfigFile(std::ostream& out, bool debugCmdLine);
// applyConfigFile on standard output, ending the process with exit code 3
// when it fails.
void loadConfigFile();

// Set the target from the key unless the option was given on the command
// line; a missing key or a value of the wrong form leaves it unchanged.
void getCfgInt(std::int64_t& target, const std::string& key, const tCfg& props);
void getCfgFloat(double& target, const std::string& key, const tCfg& props);
void getCfgBool(bool& target, const std::string& key, const tCfg& props);
void getCfgDuration(core::Duration& target, const std::string& key, const tCfg& props);
void getCfgString(std::string& target, const std::string& key, const tCfg& props);

}  // namespace xm
