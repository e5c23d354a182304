/*
 * Writes a task list as properties text and reads such text back into a Txmanager. The writer
 * refuses names that could not come back as keys and escapes each value on its way out. Both
 * readers empty the old list, load the properties into m.tasksConfig and hand over to readConf.
 * That goes over the keys twice: first for the header and the tasks themselves, then for the
 * tasks' attributes, found through xmTaskNames.
 */
#include "xm/store/xmconflist.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/core/text.h"
#include "common/core/timefmt.h"
#include "common/sysutil/hostname.h"
#include "xm/store/xmpropfile.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"
#include "xm/model/xmtasktext.h"
#include "xm/options/xmversion.h"

namespace xm {

// The views point into the caller's text, which must outlive them. There is at least one element
// even for an empty key, so callers may use back() directly; "n/zol.ops.task/a/taskName" gives
// four, with the task name second from last.
std::vector<std::string_view> splitTaskKey(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Callers choose what a bad number means: readConf turns it into 0, while the Consul reader leaves
// the field as it was.
std::optional<std::int64_t> storeDecimal(std::string_view s) {
  std::int64_t n = 0;
  if (parseDecimal(s, n) != std::errc()) return std::nullopt;
  return n;
}

std::string storeAddress(const void* p) { return p == nullptr ? std::string("<nil>") : fmt::format("{}", p); }

std::string taskListOwnerHost() {
  std::string host = u.Xhost;
  return host.empty() ? sysutil::Hostname() : host;
}

std::string confEscapeValue(std::string_view v) {
  std::size_t first = v.find_first_not_of(' ');
  std::size_t last = v.find_last_not_of(' ');
  // Blanks are escaped below, so only other white space at an end needs the quotes. A value
  // already in matching quotes gets a second pair and so keeps its own; a lone quote mark is too
  // short to count as a pair.
  bool wrap = (!v.empty() && ((isAsciiSpace(v.front()) && v.front() != ' ') || (isAsciiSpace(v.back()) && v.back() != ' '))) ||
              (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front());
  std::string out;
  out.reserve(v.size() + 8);
  if (wrap) out += '"';
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '=': case ':': case '#': case '!': out += '\\'; out += c; break;
      // A raw line end would cut the entry in two. A literal \x0a in the value stays distinct,
      // since its backslash is doubled above.
      case '\n': out += "\\x0a"; break;
      case ' ':
        // For two blanks before "lead", first is 2 and both are escaped; blanks between words stay
        // plain. In a value of blanks alone first is npos, and each one is escaped.
        if (first == std::string_view::npos || i < first || i > last) out += "\\ ";
        else out += ' ';
        break;
      default: out += c;
    }
  }
  if (wrap) out += '"';
  return out;
}

core::Result<std::string> MarshalConf(const Txmanager& m, std::string_view fileName) {
  const std::string& name = u.name;
  // Keys begin with the agent name, and a key must begin with a letter.
  if (name.empty() || !propertiesKeyWritable(name + "/") || !checkPathName(name)) {
    return core::Error::New("a CONF task list cannot be saved under the agent name " + core::Quote(name) +
                            " (-name): it must begin with a letter and hold only letters, digits and - @ _ ? .");
  }
  std::string out;
  out += "# " + name + " Task list\n";
  out += "#\n";
  out += "# " + std::string(kProgramName) + " version: " + std::string(kProgramVersion) + "\n";
  out += "# File: " + std::string(fileName) + "\n";
  out += "# Created: " + core::Time::Now().Format("2006-01-02 15:04:05.999999999 -0700 MST") + "\n";
  out += "#\n";
  // The key goes out as given, so its variable parts must be escaped beforehand, as taskKey does
  // for the task name.
  auto line = [&](std::string_view key, std::string_view value) {
    out += propertiesKeyText(name);
    out += '/';
    out += key;
    out += '=';
    out += confEscapeValue(value);
    out += '\n';
  };
  // Host, servType and role come from the global options, the other header values from the list,
  // so a list that was read elsewhere is saved under this agent's identity.
  line("commonHostName", taskListOwnerHost());
  line("servType", u.servtype);
  line("role", u.role);
  line("initImportCount", std::to_string(m.InitImportCount));
  line("port", std::to_string(m.Port));
  line("version", m.Ver);
  line("userName", m.UserName);
  out += "#\n";
  for (std::size_t i = 0; i < m.Tasks.size(); ++i) {
    const TaskInfo& t = m.Tasks[i];
    // A task name is one key segment that must read back as itself.
    if (auto ok = checkPathName(t.TaskName); !ok) return ok.error();
    // (A blank would be written, but no reader takes it in a task name.)
    if (!propertiesKeyWritable("t" + t.TaskName) || t.TaskName.find(' ') != std::string::npos) {
      return core::Error::New("task name " + core::Quote(t.TaskName) +
                              " cannot be written as a CONF key: it may hold only letters, digits and "
                              "- \\ @ _ ? .");
    }
    const std::string taskKey = "zol.ops.task/" + propertiesKeyText(t.TaskName) + "/";
    for (std::string_view attr : kStoreAttrOrder) {
      // Each name in kStoreAttrOrder must be one that findTaskAttr knows, because its result is
      // used directly.
      const TaskAttr* a = findTaskAttr(attr);
      line(taskKey + std::string(attr), a->get(t));
    }
    out += "#\n";
  }
  return out;
}

namespace {

// The list from the properties loaded into m.tasksConfig.
CountResult readConf(Txmanager& m) {
  const tCfg& cfg = *m.tasksConfig;
  std::vector<std::string> keys = cfg.Keys();

  std::int64_t added = 0;
  for (const std::string& key : keys) {
    auto parts = splitTaskKey(key);
    std::string_view attr = parts.back();
    std::string value = cfg.Get(key).first;
    if (attr == "commonHostName") m.CommonHostName = value;
    else if (attr == "servType") m.ServType = value;
    else if (attr == "role") m.InitRole = value;
    else if (attr == "userName") m.UserName = value;
    // Task lines end in "version" too; only the header line sets the list's.
    else if (attr == "version" && parts.size() <= 2) m.Ver = value;
    else if (attr == "initImportCount") m.InitImportCount = storeDecimal(value).value_or(0);
    else if (attr == "port") m.Port = storeDecimal(value).value_or(0);
    else if (attr == "taskName") {
      if (parts.size() < 2) return {added, core::Error::New("Invalid task key length, for key:" + key)};
      std::string tsknm(parts[parts.size() - 2]);
      bool ok = m.checkNewTaskName(tsknm);
      lgd("confCheckNewTaskName", "attrName", std::string(attr), "tsknm", tsknm, "ok", ok);
      if (!ok) return {added, core::Error::New("Duplicate name on task: " + tsknm)};
      if (auto named = checkPathName(tsknm); !named) return {added, named.error()};
      if (m.Tasks.size() >= TaskList::kCapacity) return {added, taskListFull()};
      TaskInfo t;
      t.TaskName = tsknm;
      TaskInfo* stored = m.addTask(t, kStoreRoleSet);
      lgd("confAddTask", "rb", added, "tsknm", tsknm, "at", storeAddress(stored));
      // A null result means the task was not admitted, for instance because of the role in force;
      // that neither counts nor ends the read.
      if (stored != nullptr) ++added;
    }
  }

  // Attributes wait for a second pass because a key such as a/command can come before a/taskName,
  // and a task must be in xmTaskNames before it can be filled.
  for (const std::string& key : keys) {
    auto parts = splitTaskKey(key);
    std::string_view attr = parts.back();
    if (attr == "taskName" || parts.size() < 2) continue;
    std::string tsknm(parts[parts.size() - 2]);
    auto [value, found] = cfg.Get(key);
    lgd("confSetTaskAttr", "tsknm", tsknm, "attrName", std::string(attr), "attrValue", value, "ok", found);
    if (!found) continue;
    auto it = m.xmTaskNames.find(tsknm);
    if (it == m.xmTaskNames.end()) {
      lgd("confGetTask", "tsknm", tsknm, "err", "Task name " + tsknm + " not found.", "tsk", storeAddress(nullptr));
      continue;
    }
    lgd("confGetTask", "tsknm", tsknm, "err", "<nil>", "tsk", storeAddress(it->second));
    if (auto r = it->second->setTaskAttrib(attr, value); !r)
      lgd("confsetTaskAttrib", "tsknm", tsknm, "err", r.error().text());
  }
  return {cfg.GetByteSize(), core::Error()};
}

}  // namespace

// The old list goes before the load, so a failed load leaves no tasks. Header fields are not reset
// and keep their former values where the file has no line for them.
CountResult UnmarshalConf(Txmanager& m, std::string_view fileName) {
  m.xmTaskNames.clear();
  m.Tasks.clear();
  m.tasksConfig = std::make_shared<tCfg>();
  if (auto r = m.tasksConfig->Load(std::string(fileName)); !r) return {0, r.error()};
  return readConf(m);
}

CountResult UnmarshalConfText(Txmanager& m, std::string_view text) {
  m.xmTaskNames.clear();
  m.Tasks.clear();
  m.tasksConfig = std::make_shared<tCfg>();
  if (auto r = m.tasksConfig->LoadText(text); !r) return {0, r.error()};
  return readConf(m);
}

}  // namespace xm
