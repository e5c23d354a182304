// datamarts: the data-mart status tree under "ops/datamarts/" as an indented
// outline, from the folder or key named by the optional argument.
#pragma once

#include <string>
#include <vector>

#include "opscli/cmd.h"

namespace opscli {

class DatamartsCmd final : public subCommand {
 public:
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  core::Result<void> Run() override;

  std::string datamartsPath;  // below the root; further arguments are ignored
};

}  // namespace opscli
