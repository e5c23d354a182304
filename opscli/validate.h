// validate: checks that Consul answers, runs the deployment's validation
// tests selected by level and tags in running order, and prints a text
// report (ending the program with 0, 1 for warnings or 2 for errors) or the
// results as a JSON array (status 0 whatever they hold).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/timefmt.h"
#include "opscli/cmd.h"
#include "validate/report.h"
#include "validate/types.h"

namespace opscli {

class ValidateCmd final : public subCommand {
 public:
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  core::Result<void> Run() override;

 private:
  // Prints the text report of the results and keeps their messages.
  void processResults(const std::vector<validate::Result>& results);

  std::int64_t level = 2;
  std::string tags;
  bool verbose = false;
  bool json = false;
  validate::Report report;  // the gathered info, warn and error messages
};

// The time as the report's start line shows it: "Mon, 14 Dec 2026
// 20:01:04 UTC" in local time.
std::string timeStamp(const core::Time& t);

}  // namespace opscli
