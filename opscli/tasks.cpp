/*
 * Reads one agent's task settings from Consul and prints them as a table or, given a task name, as
 * an attribute list. Run loads the keys below the agent's prefix and passes that configuration on,
 * so taskList and taskDetail use keys relative to it, such as backup/frequency. Both build their
 * printf format at run time from measured column widths.
 */
#include "opscli/tasks.h"

#include <algorithm>
#include <set>

namespace opscli {

namespace {

// "%-<width>s": padded by characters, as the table's columns are.
std::string padded(std::size_t width) { return "%-" + std::to_string(width) + "s"; }

}  // namespace

core::Result<void> TasksCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("tasks");
  flags.StringVar(&agentName, "name", "ops-agent", translate::T("tasksArgName"));
  if (auto r = parseCommandFlags(flags, "tasks", args); !r) return r;
  // A single leftover word names the task to show; with none, detail is left alone and, if empty,
  // selects the table.
  if (flags.NArg() == 1) detail = flags.Arg(0);
  if (flags.NArg() > 1) return core::Error::New(translate::T2("unknownArgs", ArgList(flags.Args())));
  return core::Ok();
}

core::Result<void> TasksCmd::Run() {
  if (auto r = checkConsul(); !r) return r;
  const std::string prefix = core::Sprintf("config/%s/zol.ops.task/", agentName);
  auto tasks = config::NewConsulConfig(prefix);
  if (!tasks) return tasks.error();
  if ((*tasks)->Keys().empty()) {
    // The second line says where the keys were looked for, since an agent
    // kept under another base is found only through its name.
    return core::Error::New(translate::T2("tasksAgentNotFound", agentName) + "\n" +
                            translate::T2("tasksAgentKeysLookedUnder", prefix));
  }
  return detail.empty() ? taskList(**tasks) : taskDetail(**tasks, detail);
}

core::Result<void> TasksCmd::taskList(const config::Config& tasks) const {
  std::set<std::string> names;  // ascending byte order
  // The set keeps a task once however many keys it has: backup/command and backup/frequency both
  // give backup. A key without a slash is kept whole, since find then returns npos.
  for (const auto& key : tasks.Keys()) names.insert(key.substr(0, key.find('/')));

  const std::string nameHeader = translate::T("tasksTaskHeader");
  const std::string descHeader = translate::T("tasksDescHeader");
  const std::string freqHeader = translate::T("tasksFreqHeader");
  // Starting from the headers keeps a column at least as wide as its title, even over short
  // values.
  std::size_t nameWidth = nameHeader.size(), descWidth = descHeader.size();
  for (const auto& n : names) {
    nameWidth = std::max(nameWidth, n.size());
    descWidth = std::max(descWidth, tasks.GetSafe(n + "/description", "").size());
  }

  // Widths 6 and 11 give "  %-6s  %-11s  %s\n". The last column is not padded, so frequencies need
  // no measuring.
  const std::string line = "  " + padded(nameWidth) + "  " + padded(descWidth) + "  %s\n";
  Printf(line, nameHeader, descHeader, freqHeader);
  // Each underline is as long as its own header, not as its column.
  const std::string nameRule(nameHeader.size(), '-'), descRule(descHeader.size(), '-'),
      freqRule(freqHeader.size(), '-');
  Printf(line, nameRule, descRule, freqRule);
  for (const auto& n : names) {
    const std::string desc = tasks.GetSafe(n + "/description", "");
    const std::string freq = tasks.GetSafe(n + "/frequency", "??");
    Printf(line, n, desc, freq);
  }
  return core::Ok();
}

core::Result<void> TasksCmd::taskDetail(const config::Config& tasks, const std::string& name) const {
  // The table lists a task for any key it has, so one without taskName can appear there and still
  // be refused here.
  if (!tasks.Get(name + "/taskName")) return core::Error::New(translate::T2("tasksTaskNotFound", name, agentName));
  std::size_t width = 0;
  // The longest name, publisherCommand, has 16 characters, which makes the name column %-16s.
  for (auto a : kTaskAttributes) width = std::max(width, a.size());
  const std::string line = "  " + padded(width) + "  %s\n";
  for (auto a : kTaskAttributes) {
    const std::string attribute(a);
    // An absent attribute still gets its row, with an empty value.
    const std::string value = tasks.GetSafe(name + "/" + attribute, "");
    Printf(line, attribute, value);
  }
  return core::Ok();
}

}  // namespace opscli
