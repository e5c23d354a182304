/*
 * Finds the configuration file, parses it and copies its values into the options record u,
 * skipping each option named in optSet so that the command line wins. The command line must
 * therefore be parsed first. applyConfigFile settles debug before the other options, because debug
 * decides whether loquacity and quiet are taken from the file at all.
 */
#include "xm/cli/xmconfigfile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include "common/core/path.h"
#include "common/core/text.h"
#include "xm/options/xmoptions.h"
#include "xm/options/xmversion.h"

namespace xm {

// Replaced only after a successful load; with no file, or one that fails to load, it keeps its
// earlier contents.
tCfg cfg;

namespace {

constexpr const char* kCfgName = "zol-ops-agent.conf";
// A configuration file holds a few dozen option lines.
constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// Matches the name exactly as it was typed: -f is recorded as "f" and does not count as "force".
bool onCommandLine(const std::string& key) { return optSet.contains(key); }

// Shared body of the getCfg functions, which pass the tCfg getter for their type. An empty result
// leaves the target alone, so "port = abc" keeps the default port.
template <typename T, typename Get>
void apply(T& target, const std::string& key, const tCfg& props, Get get) {
  if (onCommandLine(key)) return;
  if (auto v = (props.*get)(key)) target = *v;
}

}  // namespace

void getCfgInt(std::int64_t& target, const std::string& key, const tCfg& props) {
  apply(target, key, props, &tCfg::GetInt);
}
void getCfgFloat(double& target, const std::string& key, const tCfg& props) {
  apply(target, key, props, &tCfg::GetFloat);
}
void getCfgBool(bool& target, const std::string& key, const tCfg& props) {
  apply(target, key, props, &tCfg::GetBool);
}
void getCfgDuration(core::Duration& target, const std::string& key, const tCfg& props) {
  apply(target, key, props, &tCfg::GetDuration);
}
void getCfgString(std::string& target, const std::string& key, const tCfg& props) {
  apply(target, key, props, &tCfg::GetString);
}

// Each rule overwrites the one before. Only the working directory is probed; a wrong KIV_CFGFILE
// or -config gives a load error later and does not fall back to another file.
std::string findConfigFile() {
  std::string file;
  struct stat st {};
  if (::stat(kCfgName, &st) == 0) file = kCfgName;
  if (const char* env = std::getenv("KIV_CFGFILE"); env != nullptr && *env != '\0')
    file = core::Join(env, kCfgName);
  if (onCommandLine("config") && !u.config.empty()) file = u.config;
  return file;
}

int applyConfigFile(std::ostream& out, bool debugCmdLine) {
  cfgfile = findConfigFile();
  if (cfgfile.empty()) return 0;
  if (debugCmdLine) out << core::Sprintf("Config file used: %s\n", cfgfile);
  // Loaded into a local first, so that a malformed file cannot leave cfg half filled.
  tCfg props;
  if (auto r = props.Load(cfgfile, kMaxConfigFileBytes); !r) {
    out << core::Sprintf("Invalid %s config file: %s Error: %v\n", kProgramName, cfgfile, r.error().text());
    return 3;
  }
  cfg = props;
  if (cfg.GetSize() == 0) return 0;

  // Written out by hand because debug is set through store() and cannot be assigned by apply.
  if (!onCommandLine("debug"))
    if (auto d = cfg.GetBool("debug")) u.debug.store(*d);
  // True for debug from either source. It overrides even a -loquacity or -quiet given on the
  // command line.
  if (u.debug.load()) {
    u.loquacity = 9;
    u.quiet = false;
    out << core::Sprintf("Config file: %s\n  Entries read: %d\n  Keys:\n", cfgfile, cfg.GetSize());
    int n = 0;
    for (const auto& [key, value] : cfg.GetMap()) out << core::Sprintf("    [%d] key: %s value: %v\n", n++, key, value);
  } else {
    getCfgInt(u.loquacity, "loquacity", cfg);
    getCfgBool(u.quiet, "quiet", cfg);
  }

  // Only the keys named from here on are taken over. Others in the file, such as maxuilog, are
  // ignored without a message.
  getCfgInt(u.port, "port", cfg);
  getCfgInt(u.period, "period", cfg);
  getCfgInt(u.Xmaxtasks, "Xmaxtasks", cfg);
  getCfgInt(u.level, "level", cfg);
  getCfgInt(u.Xfreememorythreshold, "Xfreememorythreshold", cfg);
  getCfgFloat(u.Xtsfuzz, "Xtsfuzz", cfg);
  getCfgDuration(u.minexecfreq, "minexecfreq", cfg);
  getCfgDuration(u.maxexecfreq, "maxexecfreq", cfg);

  getCfgString(u.tasks, "tasks", cfg);
  getCfgString(u.name, "name", cfg);
  getCfgString(u.path, "path", cfg);
  getCfgString(u.spoolpath, "spoolpath", cfg);
  getCfgString(u.log, "log", cfg);
  getCfgString(u.role, "role", cfg);
  getCfgString(u.base, "base", cfg);
  getCfgString(u.servtype, "servtype", cfg);
  getCfgString(u.Xhost, "Xhost", cfg);

  getCfgBool(u.ui, "ui", cfg);
  getCfgBool(u.uionrequest, "uionrequest", cfg);
  getCfgBool(u.local, "local", cfg);
  getCfgBool(u.Xclean, "Xclean", cfg);
  getCfgBool(u.list, "list", cfg);
  getCfgBool(u.force, "force", cfg);
  getCfgBool(u.pretty, "pretty", cfg);
  getCfgBool(u.Xnowait, "Xnowait", cfg);
  getCfgBool(u.Xtransienttasks, "Xtransienttasks", cfg);
  return 0;
}

void loadConfigFile() {
  if (applyConfigFile(std::cout, optSet.contains("debug") && u.debug.load()) != 0) {
    std::cout.flush();
    std::exit(3);
  }
}

}  // namespace xm
