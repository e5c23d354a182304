// env: the host's names and Consul node name, the suite's environment
// variables (secrets masked) and the local deployment's directories.
// Works without Consul.
#pragma once

#include <string>
#include <vector>

#include "opscli/cmd.h"

namespace opscli {

class EnvCmd final : public subCommand {
 public:
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  core::Result<void> Run() override;
};

}  // namespace opscli
