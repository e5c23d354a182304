/*
 * Runs the program from the argument words to the exit status. Main parses the global options
 * first, looks up the next word in the command table, lets that command parse the remaining words
 * and then runs it. Global options take effect through process-wide state, namely environment
 * variables, the log level, the locale and the colour default, so they must be applied before a
 * command runs. Failures come back as errors, and finish turns them into a status.
 */
#include "opscli/entry.h"

#include <cstdlib>
#include <vector>

#include "common/consul/consul.h"
#include "common/event/format/format.h"
#include "common/service/identity.h"
#include "common/service/version.h"
#include "common/tls/tls.h"
#include "opscli/alerts.h"
#include "opscli/datamarts.h"
#include "opscli/env.h"
#include "opscli/help.h"
#include "opscli/info.h"
#include "opscli/logs.h"
#include "opscli/metrics.h"
#include "opscli/notifications.h"
#include "opscli/notify.h"
#include "opscli/services.h"
#include "opscli/tasks.h"
#include "opscli/validate.h"

namespace opscli {

namespace {

// The global options as given.
struct GlobalOptions {
  bool version = false;
  bool debug = false;
  bool colors = true;
  bool insecure = false;
  std::string consul;
  std::string token;
  std::string tokenFile;
  std::string locale;
};

// Colour stays on unless the variable is "false" in any letter case; unset, empty or "0" leaves it
// on.
bool colorDefault() {
  const char* v = std::getenv("ZOL_CLI_COLOR");
  return !(v != nullptr && core::ToLower(v) == "false");
}

// Declares and parses the global options and applies them. The words left
// after them, or the exit status the program ends with.
core::Result<std::vector<std::string>> parseArgs(const std::vector<std::string>& args) {
  GlobalOptions o;
  core::FlagSet flags(service::BaseExecutable());
  flags.BoolVar(&o.version, "version", false, "Display version information");
  flags.BoolVar(&o.debug, "debug", false, "Enable debug logging");
  // The environment supplies just the default, so an explicit option on the command line wins.
  flags.BoolVar(&o.colors, "colors-enabled", colorDefault(), "Enable color output");
  flags.BoolVar(&o.insecure, "insecure", false,
                "Allow connections to TLS sites without validating the server certificates");
  flags.StringVar(&o.consul, "consul", "", "Consul agent address (http[s]://hostname:port)");
  flags.StringVar(&o.token, "token", "", "Consul ACL token");
  flags.StringVar(&o.tokenFile, "token-file", "", "Path to a file that contains a Consul ACL token");
  flags.StringVar(&o.locale, "locale", translate::Locale(), "Specify a locale to use");
  flags.SetUsage([] { usage(); });
  // Help asked for before the command word counts as success; a bad option gives 2.
  if (auto r = flags.Parse(args); !r) return ExitWith(r.error().Is(core::ErrHelp) ? 0 : 2);

  // Answered before any other option is applied, so --version works without touching Consul.
  if (o.version) {
    Printf("%s", service::Version(service::BaseExecutable(), kVersion));
    return ExitWith(0);
  }
  if (o.debug) logger().SetLevel(logging::Level::debug);
  if (o.insecure) {
    ::setenv("KIV_SSL_VERIFY", "false", 1);
    ::setenv("CONSUL_HTTP_SSL_VERIFY", "false", 1);
    // The variables cover code that reads the environment, while this call changes the setting
    // already held in the process.
    tls::SetSSLVerify(false);
  }
  if (!o.locale.empty()) translate::SetLocale(o.locale);
  // The last argument of setenv makes the option replace an inherited variable. An option that was
  // not given leaves the environment as it was.
  if (!o.consul.empty()) ::setenv("CONSUL_HTTP_ADDR", o.consul.c_str(), 1);
  if (!o.token.empty()) ::setenv("CONSUL_TOKEN", o.token.c_str(), 1);
  if (!o.tokenFile.empty()) ::setenv("CONSUL_TOKEN_FILE", o.tokenFile.c_str(), 1);
  // Has to come after the setenv calls, so that the address, token and TLS options are in place
  // when the Consul settings are taken up.
  consul::Initialize();
  event::format::ColorDefault.store(o.colors);
  return flags.Args();
}

// Prints an error a command returned, unless it only carries an exit
// status, and gives the status.
int finish(const core::Error& err) {
  // An ExitWith error has already been explained to the user, so its text is not printed. Other
  // errors are shown and give 2.
  if (int code = ExitCodeOf(err); code >= 0) return code;
  // Printf rather than Println, because an error text is data and must not be looked up in the
  // catalog.
  Printf("%s\n", err.text());
  return 2;
}

}  // namespace

std::map<std::string, std::unique_ptr<subCommand>> commands() {
  std::map<std::string, std::unique_ptr<subCommand>> t;
  t["alerts"] = std::make_unique<AlertsCmd>();
  t["datamarts"] = std::make_unique<DatamartsCmd>();
  t["env"] = std::make_unique<EnvCmd>();
  t["help"] = std::make_unique<HelpCmd>();
  t["info"] = std::make_unique<InfoCmd>();
  t["logs"] = std::make_unique<LogsCmd>();
  t["metrics"] = std::make_unique<MetricsCmd>();
  t["notifications"] = std::make_unique<NotificationsCmd>();
  t["notify"] = std::make_unique<NotifyCmd>();
  t["services"] = std::make_unique<ServicesCmd>();
  t["tasks"] = std::make_unique<TasksCmd>();
  t["validate"] = std::make_unique<ValidateCmd>();
  return t;
}

void usage() {
  const std::string& base = service::BaseExecutable();
  Println("nameTitle");
  Printf("  %s\n", translate::T2("name", base));
  Printf("\n");
  Println("usageTitle");
  Printf("  %s\n", translate::T2("usage", base));
  Printf("\n");
  Println("versionTitle");
  Printf("  %s\n", kVersion);
  Printf("\n");
  Println("commandTitle");
  Println("commandList");
  Printf("\n");
  Println("globalOptionsTitle");
  Println("globalOptions", translate::Locale());
  Printf("\n");
  Println("copyrightTitle");
  Printf("  %s\n", translate::T("copyright"));
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto rest = parseArgs(args);
  if (!rest) return finish(rest.error());
  if (rest->empty()) {
    usage();
    return 0;
  }

  // Refers into rest, which therefore has to stay unchanged until Main returns.
  const std::string& name = rest->front();
  auto table = commands();
  auto it = table.find(name);
  if (it == table.end()) {
    Println("invalidCommand", name);
    usage();
    return 2;
  }
  // The table owns the command object and must outlive this reference.
  subCommand& cmd = *it->second;
  // The command word is dropped: "logs --match x" leaves "--match x" for the command.
  const std::vector<std::string> cmdArgs(rest->begin() + 1, rest->end());
  if (auto r = cmd.ParseFlags(cmdArgs); !r) return finish(r.error());
  // Checked after ParseFlags, so "help -h" and bad options get the command's own answer first; Run
  // is skipped.
  if (name == "help") {
    usage();
    return 0;
  }
  if (auto r = cmd.Run(); !r) return finish(r.error());
  return 0;
}

}  // namespace opscli
