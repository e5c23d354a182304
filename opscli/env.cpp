/*
 * Prints three blocks: host names, selected environment variables and the local deployment. Run
 * collects the matching variable names first, since the column width has to be known before the
 * first line is printed. A missing node name, variable or deployment is reported in its block and
 * does not make the command fail.
 */
#include "opscli/env.h"

#include <algorithm>

#include "common/config/config.h"
#include "common/consul/consul.h"
#include "common/rest/mask.h"
#include "common/service/deployment.h"
#include "common/sysutil/hostname.h"

namespace opscli {

namespace {

void property(std::string_view labelID, const std::string& value) {
  const std::string label = translate::T(labelID);
  Printf("  %-25s : %s\n", label, value);
}

// Prefixes are matched with their underscore and in upper case, so "ZOLMAINROOT" is not selected.
bool selected(std::string_view name) {
  return name.starts_with("KIV_") || name.starts_with("ZOL_") || name.starts_with("CONSUL_");
}

}  // namespace

core::Result<void> EnvCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("env");
  if (auto r = parseCommandFlags(flags, "env", args); !r) return r;
  // Stray words are refused here, unlike in info and datamarts, which ignore extra ones.
  if (flags.NArg() > 0) return core::Error::New(translate::T2("unknownArgs", ArgList(flags.Args())));
  return core::Ok();
}

core::Result<void> EnvCmd::Run() {
  config::ConfigPtr env = config::NewEnvConfig();
  std::vector<std::string> names;  // Keys() is ascending in byte order
  std::size_t width = 0;
  for (const auto& name : env->Keys()) {
    if (!selected(name)) continue;
    names.push_back(name);
    width = std::max(width, name.size());
  }

  Println("hostInfo");
  property("fullHostname", sysutil::Hostname());
  property("shortHostname", sysutil::ShortHostname());
  auto node = consul::NodeName();
  property("consulNodeName", node ? *node : translate::T("nodeNameUnavailable"));
  Printf("\n");

  if (names.empty()) {
    Println("noEnvVars");
  } else {
    Println("zolEnvVars");
    // The width is built into the format: if CONSUL_HTTP_ADDR is the longest name, its 16
    // characters give "%-16s" and the equals signs line up.
    const std::string line = "  %-" + std::to_string(width) + "s = %s\n";
    // Values go through the mask before printing, so that secrets do not reach the output.
    for (const auto& name : names) Printf(line, name, rest::MaskEnvValue(name, env->GetSafe(name, "")));
  }
  Printf("\n");

  auto d = service::DeploymentInfo();
  if (!d) {
    Println("noLocalDeployments");
    return core::Ok();
  }
  Println("zolDeployment");
  property("installUser", d->InstallUser);
  property("deploymentID", d->DeployID);
  property("zolRoot", d->RootDir);
  property("deploymentRoot", d->DeploymentDir);
  property("homeDir", d->HomeDir);
  property("configDir", d->ConfigDir);
  property("logDir", d->LogDir);
  // Optional, so the line is left out when the directory is empty.
  if (!d->QornDir.empty()) property("qornDir", d->QornDir);
  return core::Ok();
}

}  // namespace opscli
