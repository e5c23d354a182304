// zol-ops, the operator's command line: global options, then one command
// word and that command's options and arguments.
//
// Exit statuses: 0 success, the usage page, help, --version and -h before
// the command; 1 Consul that cannot be used and the failures notify
// reports; 2 a bad global option, an unknown command, a command's bad
// option or -h, and any error a command returns.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "opscli/cmd.h"

namespace opscli {

// The sub-commands by name, each a fresh object; names are exact and
// case-sensitive.
std::map<std::string, std::unique_ptr<subCommand>> commands();

// Prints the global usage page.
void usage();

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace opscli
