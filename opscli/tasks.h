// tasks: the task list of one zol-ops-agent as the agent keeps it in
// Consul under "config/<agent>/zol.ops.task/", as a table of all tasks or
// as the attributes of one.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "opscli/cmd.h"

namespace opscli {

// The task attributes in the order the detail form prints them.
inline constexpr std::array<std::string_view, 17> kTaskAttributes = {
    "taskName",     "version",       "description",   "hostType",     "runType",       "commandType",
    "command",      "commandArgs",   "workingDir",    "environment",  "frequency",     "maxRunTime",
    "timeOutAction", "errorAction",  "publisherType", "publisherCommand", "publisherArgs"};

class TasksCmd final : public subCommand {
 public:
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  core::Result<void> Run() override;

  // The table of all tasks of the configuration (keys "<task>/<attribute>").
  core::Result<void> taskList(const config::Config& tasks) const;
  // The attributes of one task; tasksTaskNotFound without its taskName key.
  core::Result<void> taskDetail(const config::Config& tasks, const std::string& name) const;

  std::string agentName = "ops-agent";
  std::string detail;  // the task name given, "" for the table
};

}  // namespace opscli
