// logs: log events of the log exchange at or above a level, optionally
// filtered by regular expressions over their message and source.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "common/core/duration.h"
#include "common/event/log/log.h"
#include "opscli/cmd.h"

namespace opscli {

class LogsCmd final : public subCommand {
 public:
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  core::Result<void> Run() override;

  // True when the payload is at or above minLevel and, with any expression
  // given, its source matches the "source" expression or its message one of
  // the "message" expressions (unanchored searches).
  bool passesFilter(const event::log::Payload& p) const;

  std::string format = "term";
  event::log::Level minLevel = event::log::Level::trace;
  std::string key = "#";  // the binding key: every log event
  // "message" (--match, then the lines of --match-file) and "source"
  // (--source); empty when no expression was given.
  std::map<std::string, std::vector<std::shared_ptr<const RE2>>> filters;
  core::Duration timeout{0};
};

}  // namespace opscli
