// One input of the console's fuzz target, shared with the unit test that
// replays its kept corpus: a request in lines (method, path, Host, Origin,
// then name=value form fields) served by a console over a small task list;
// or, after a first byte 'W', the bytes of a connection, read by the
// console's request reader in pieces of the size the next byte gives, each
// request read served the same way. False when a reply reflects script
// markup from the request, or the reader goes past its bounds.
#pragma once

#include <string>
#include <string_view>

#include "common/core/text.h"
#include "xm/console/xmhttp.h"
#include "xm/console/xmhttpwire.h"
#include "xm/model/xmstatus.h"

namespace xm::fuzz {

inline constexpr std::string_view kFuzzSecret = "zq7secretvalue";

inline Txmanager& consoleManager() {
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
  // Secrets in every place a page may show, set again for each input as an
  // earlier one may have saved the task.
  TaskInfo& t = *m.xmTaskNames.begin()->second;
  t.Environment = "DB_PASSWORD=" + std::string(kFuzzSecret) + ";A=1";
  t.CollectorParm = "--api-token " + std::string(kFuzzSecret) + " amqp://u:" + std::string(kFuzzSecret) + "@h/";
  t.PublishParm = "API_KEY=" + std::string(kFuzzSecret);
  return m;
}

inline ConsoleSettings consoleSettings() {
  ConsoleSettings s;
  s.manager = &consoleManager();
  s.token = "t";
  s.hostNames = {"h"};
  s.commandLimit = std::chrono::milliseconds(0);  // nobody takes commands here
  return s;
}

// Served with no script markup from the request in the reply, and no
// secret of the task unless the request carried it itself.
inline bool servedSafely(const ConsoleSettings& s, ConsoleRequest r, std::string_view input) {
  // The debug switch would turn on debug logging for the rest of the run.
  if (r.path.find("debug") != std::string::npos) r.method = "GET";
  ConsoleReply reply = serveRequest(s, r);
  if (core::ToLower(reply.body).find("<script") != std::string::npos) return false;
  return input.find(kFuzzSecret) != std::string_view::npos || reply.body.find(kFuzzSecret) == std::string::npos;
}

inline bool consoleWire(std::string_view bytes) {
  if (bytes.empty()) return true;
  const std::size_t piece = 1 + static_cast<unsigned char>(bytes[0]) % 64;
  bytes.remove_prefix(1);
  WireLimits limits;
  limits.maxHead = 2048;
  limits.maxBody = 4096;
  RequestReader reader(limits);
  const ConsoleSettings s = consoleSettings();
  std::size_t at = 0;
  for (int served = 0; served < 8;) {
    RequestReader::State st = reader.state();
    if (st == RequestReader::State::kMore) {
      if (at >= bytes.size()) return true;
      st = reader.feed(bytes.substr(at, piece));
      at += piece;
    }
    if (st == RequestReader::State::kFail) return reader.failStatus() >= 400;
    if (st != RequestReader::State::kDone) continue;
    WireRequest& req = reader.request();
    if (req.body.size() > limits.maxBody) return false;
    if (!servedSafely(s, toConsoleRequest(req), bytes)) return false;
    ++served;
    reader.next();
  }
  return true;
}

inline bool consoleRequest(std::string_view bytes) {
  if (!bytes.empty() && bytes[0] == 'W') return consoleWire(bytes.substr(1));
  const ConsoleSettings s = consoleSettings();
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
  return servedSafely(s, r, bytes);
}

}  // namespace xm::fuzz
