// info: the host property tree under "ops/hosts/" as an indented
// outline, from the folder or key named by the optional argument.
#pragma once

#include <string>
#include <vector>

#include "opscli/cmd.h"

namespace opscli {

class InfoCmd final : public subCommand {
 public:
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  core::Result<void> Run() override;

  std::string hostPath;  // below the root; further arguments are ignored
};

}  // namespace opscli
