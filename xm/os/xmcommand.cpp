#include "xm/os/xmcommand.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>

#include "common/core/path.h"
#include "common/core/process.h"
#include "xm/options/xmoptions.h"

namespace xm {

const std::map<std::string, std::string> KivPgms = {
    {"zol-ops", "-version"},        {"zol-ops-agent", "-version"},   {"zol-peek", "-version"},
    {"zol-check", "-version"},      {"zol-stream", "-version"},      {"zol-watch", "-version"},
    {"zol-archive", "-version"},    {"kiv-config", "-version"},      {"kiv-stress", "-version"},
    {"kiv-live-drop", "-version"},  {"kiv-outlog", "-version"},      {"kiv-oa", "-version"},
    {"zol-alert-track", "-version"}, {"zol-event-pub", "-version"},  {"zol-event-sub", "-version"},
    {"kiv-runzoljob", "-version"},  {"kiv-event-sweep", "-version"}, {"kiv-sysinfo", "-version"},
    {"ops-vorn-admin", "-version"},
};

std::string getExePath() {
  if (!u.path.empty()) return u.path;
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return "@@@error@@@";
    buf.resize(buf.size() * 2);
  }
}

namespace {

// The program's file: its name joined to -path, or to the working directory.
std::optional<std::string> programFile(const std::string& pgm) {
  std::string dir = getExePath();
  if (dir == "@@@error@@@") return std::nullopt;
  return core::Join(dir, pgm);
}

// The console waits for these programs on a request thread: each may run
// this long and keeps this much of each stream.
constexpr std::chrono::seconds kTextTimeout{30};
constexpr std::chrono::seconds kOutputTimeout{300};
constexpr std::size_t kMaxText = std::size_t(1) << 20;

// Runs the program to its end with the null device as standard input, in a
// group of its own; its standard output, and with `withErr` its standard
// error after it. A program still running at the time limit is killed and
// counts as one that could not run.
std::string runFor(const std::string& pgm, const std::vector<std::string>& args, bool withErr,
                   const std::string& failure, std::chrono::seconds limit = kTextTimeout) {
  auto file = programFile(pgm);
  if (!file) return failure;
  core::ProcessOptions o;
  o.program = *file;
  o.args = {*file};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto res = core::RunProgram(o, {.maxBytes = kMaxText, .timeout = limit});
  if (!res || res->timedOut) return failure;
  return withErr ? res->out + res->err : res->out;
}

}  // namespace

std::string GetVersionText(const std::string& pgm, const std::string& arg) {
  std::string failure = "Command:" + pgm + " version not available.";
  if (pgm.empty() || !KivPgms.contains(pgm)) return failure;
  return runFor(pgm, {arg.empty() ? "-version" : arg}, false, failure);
}

std::string GetHelpText(const std::string& pgm, const std::string& arg) {
  std::string failure = "Command:" + pgm + " help not available.";
  if (pgm.empty() || !KivPgms.contains(pgm)) return failure;
  std::vector<std::string> args{"-h"};
  if (!arg.empty()) args.push_back(arg);
  return runFor(pgm, args, true, failure);
}

std::string GetCmdOutput(const std::string& pgm, const std::string& arg) {
  std::string failure = "Command:" + pgm + " output not available.";
  if (pgm.empty()) return failure;
  return runFor(pgm, {arg}, true, failure, kOutputTimeout);
}

}  // namespace xm
