// The program logger as the interpreter reaches it: four calls, one per
// level, each taking a message id and alternating parameter names and
// values. The program binds them to its logger during start-up, before any
// script runs and before other threads start; afterwards they are only
// read. Unbound, Lgi, Lgw and Lge write the id and its pairs to standard
// error and Lgd writes nothing (the debug switch is off until the command
// line has been read).
#pragma once

#include <initializer_list>
#include <string_view>

namespace oa {

using LogCall = void (*)(std::string_view id, std::initializer_list<std::string_view> kv);

struct LogCalls {
  LogCall Lgi;
  LogCall Lgw;
  LogCall Lge;
  LogCall Lgd;
};

// The calls in use.
extern LogCalls interpLog;

inline void Lgi(std::string_view id, std::initializer_list<std::string_view> kv = {}) { interpLog.Lgi(id, kv); }
inline void Lgw(std::string_view id, std::initializer_list<std::string_view> kv = {}) { interpLog.Lgw(id, kv); }
inline void Lge(std::string_view id, std::initializer_list<std::string_view> kv = {}) { interpLog.Lge(id, kv); }
inline void Lgd(std::string_view id, std::initializer_list<std::string_view> kv = {}) { interpLog.Lgd(id, kv); }

}  // namespace oa
