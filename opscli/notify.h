// notify: publishes one base notification with a level and a message to
// the notification exchange.
#pragma once

#include <string>
#include <vector>

#include "opscli/cmd.h"

namespace opscli {

class NotifyCmd final : public subCommand {
 public:
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  core::Result<void> Run() override;

  std::string level = "info";
  std::string message;  // the words after the options, joined by blanks
};

}  // namespace opscli
