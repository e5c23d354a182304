// The agent's option record: one field per option of zol-ops-agent, read by
// the whole agent. The command-line and configuration-file code fills it at
// start-up; afterwards only `debug` changes (the console's debug command), so
// `debug` is atomic and every other field is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/core/duration.h"

namespace xm {

struct TxmOptions {
  std::int64_t port = 7081;
  std::string role = "NUVA";
  std::string path;
  std::string spoolpath;
  std::string name = "ops-agent";
  std::string log;
  std::string servtype = "cluster";
  std::int64_t level = 2;
  bool uionrequest = true;
  std::int64_t loquacity = 6;
  std::int64_t maxuilog = 5000;
  core::Duration minexecfreq = std::chrono::seconds(5);
  core::Duration maxexecfreq = std::chrono::hours(120);
  bool Xnowait = false;
  bool verbose = false;
  bool quiet = false;
  bool pretty = false;
  std::atomic<bool> debug{false};
};

// The agent's one option record.
extern TxmOptions u;

}  // namespace xm
