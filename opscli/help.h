// help: accepts its word (and any words after it); main answers with the
// global usage page.
#pragma once

#include <string>
#include <vector>

#include "opscli/cmd.h"

namespace opscli {

class HelpCmd final : public subCommand {
 public:
  // -h prints "Usage: help" and ends the program with status 0; an
  // undefined option does the same after the parser's line, with status 2.
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  // Never reached: main prints the global usage page instead.
  core::Result<void> Run() override { return core::Ok(); }
};

}  // namespace opscli
