// notifications: every notification event on the notification exchange
// whose routing key matches --key.
#pragma once

#include <string>
#include <vector>

#include "common/core/duration.h"
#include "opscli/cmd.h"

namespace opscli {

class NotificationsCmd final : public subCommand {
 public:
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  core::Result<void> Run() override;

  std::string format = "line";
  std::string key = "#";
  core::Duration timeout{0};
};

}  // namespace opscli
