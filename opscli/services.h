// services: the service names of the Consul catalogue, the catalogue
// entries of one service (--detail) or the health checks of its instances
// (--health).
#pragma once

#include <string>
#include <vector>

#include "opscli/cmd.h"

namespace opscli {

class ServicesCmd final : public subCommand {
 public:
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  core::Result<void> Run() override;

  std::string detail;
  std::string health;
};

}  // namespace opscli
