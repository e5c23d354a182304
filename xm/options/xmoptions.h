// The agent's option record: one field per option of zol-ops-agent, read by
// the whole agent. The command line and the configuration file fill it at
// start-up; afterwards only `debug` changes (the console's debug command), so
// `debug` is atomic and every other field is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "common/core/duration.h"
#include "common/core/options.h"

namespace xm {

// Each member's initial value is its option's default, the one the help shows.
struct TxmOptions {
  std::int64_t port = 7081;
  std::string tasks;
  std::string Xotasks;
  std::string role = "NUVA";
  std::string path;
  std::string spoolpath;
  std::string name = "ops-agent";
  std::string log;
  std::string config;
  std::string base = "config";
  std::string servtype = "cluster";
  std::string Xhost;
  std::int64_t period = 600;
  std::int64_t level = 2;
  bool ui = false;
  bool uionrequest = true;
  bool Xclean = false;
  bool list = false;
  bool force = false;  // also -f
  bool local = false;
  bool Xtransienttasks = true;
  std::int64_t loquacity = 6;
  std::int64_t maxuilog = 5000;
  std::int64_t Xfreememorythreshold = 20000000;
  core::Duration minexecfreq = std::chrono::seconds(5);
  core::Duration maxexecfreq = std::chrono::hours(120);
  std::int64_t Xmaxtasks = 0;
  bool Xnowait = false;
  double Xtsfuzz = 20;
  bool help = false;   // also -h
  bool Xhelp = false;  // also -Xh
  bool version = false;  // also -v
  bool verbose = false;
  bool quiet = false;
  bool pretty = false;
  std::atomic<bool> debug{false};
};

// The agent's one option record.
extern TxmOptions u;

// The option set: every option name (aliases included) with its kind,
// default, usage text and field of `u`. Built by registerOptions.
core::FlagSet& flgs();
// The names of the options given on the command line; an alias is recorded
// under its own name.
extern std::set<std::string> optSet;
// The configuration file in use, "" when none was read; set once at
// start-up by the configuration file's reader.
extern std::string cfgfile;

// Builds `flgs` with every option in the order of the option table, puts the
// defaults into `u` and empties `optSet`. Start-up (tests call it again for
// a fresh set).
void registerOptions();

// One help entry, options visited in ascending name order:
//   "  -port int (default 7081) \n\tPort used for admin control.\n"
// and with `verbose` the current value too: "  -port int (set 8080) (default
// 7081) \n\t...". PrtHelpFlag skips options whose name begins with "X";
// PrtXHelpFlag prints only those.
void PrtHelpFlag(const core::Flag& f, bool verbose, std::ostream& out);
void PrtXHelpFlag(const core::Flag& f, bool verbose, std::ostream& out);

}  // namespace xm
