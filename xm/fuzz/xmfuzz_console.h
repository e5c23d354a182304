// One input of the console's fuzz target, shared with the unit test that
// replays its kept corpus: a request in lines (method, path, Host, Origin,
// then name=value form fields) served by a console over a small task list.
// False when a reply reflects script markup from the request.
#pragma once

#include <string>
#include <string_view>

#include "common/core/text.h"
#include "xm/console/xmhttp.h"
#include "xm/model/xmstatus.h"

namespace xm::fuzz {

inline bool consoleRequest(std::string_view bytes) {
  static Txmanager m;
  if (m.Tasks.size() > 500 || m.Tasks.empty()) {
    m.Tasks.clear();
    m.xmTaskNames.clear();
    TaskInfo t;
    t.TaskName = "task";
    t.HostType = "any";
    t.TaskRunType = "once";
    t.CollectorPgm = "cmd";
    m.mapNewTaskName("task", m.Tasks.append(t));
  }
  ConsoleSettings s;
  s.manager = &m;
  s.token = "t";
  s.hostNames = {"h"};
  s.commandLimit = std::chrono::milliseconds(0);  // nobody takes commands here
  ConsoleRequest r;
  std::string text(bytes);
  std::size_t from = 0;
  for (int i = 0; from <= text.size(); ++i) {
    std::size_t nl = text.find('\n', from);
    std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    from = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (i == 0) r.method = line;
    else if (i == 1) r.path = r.target = line;
    else if (i == 2) r.host = line;
    else if (i == 3) r.hasOrigin = !line.empty(), r.origin = line;
    else if (auto eq = line.find('='); eq != std::string::npos) r.form.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  // The debug switch would turn on debug logging for the rest of the run.
  if (r.path.find("debug") != std::string::npos) r.method = "GET";
  ConsoleReply reply = serveRequest(s, r);
  return core::ToLower(reply.body).find("<script") == std::string::npos;
}

}  // namespace xm::fuzz
