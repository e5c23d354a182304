// kiv-util's command line: global options, the Consul check, the sub-command
// word and each sub-command's own option set.
#include <iostream>
#include <string>
#include <vector>

#include "common/consul/consul.h"
#include "common/core/options.h"
#include "common/logging/logging.h"
#include "common/rest/mask.h"
#include "common/rest/rest.h"
#include "common/service/identity.h"
#include "common/service/version.h"
#include "common/translate/translate.h"
#include "oauthutil/commands.h"
#include "oauthutil/oauthutil.h"
#include "xl/xllogr.h"

namespace oauthutil {
namespace {

// A failure as one line on standard error. Error texts may quote an answer
// of the logon service, which could echo a secret back: they are masked.
int fail(std::string_view text) {
  std::string line = rest::MaskDump(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::cerr << core::TrimSpace(line) << "\n" << std::flush;
  return 1;
}

// The option set of one sub-command. The sets of deregister and token are
// named "register" and describe -id as the one to register, so their help
// pages read as register's.
struct SubOptions {
  core::FlagSet set;
  std::string id;
  bool force = false;

  explicit SubOptions(std::string_view word) : set(word == "available" ? "available" : "register") {
    set.StringVar(&id, "id", service::ClientID(),
                  translate::T(word == "available" ? "argIDCheck" : "argIDRegister"));
    if (word == "register") set.BoolVar(&force, "force", false, translate::T("argForce"));
  }
};

int runSubcommand(std::string_view word, const std::vector<std::string>& args) {
  SubOptions o(word);
  if (!o.set.Parse(args)) return 2;
  if (o.id.empty()) return fail(translate::T("missingClientID"));
  if (o.set.NArg() > 0) return fail(translate::T2("invalidArgs", o.set.Args()));
  core::Result<void> r = checkClientID(o.id);
  if (r) {
    if (word == "available") r = available(o.id, std::cout);
    else if (word == "register") r = registerClient(o.id, o.force);
    else if (word == "deregister") r = deregister(o.id);
    else r = token(o.id, std::cout);
  }
  std::cout << std::flush;
  if (!r) return fail(r.error().text());
  return 0;
}

}  // namespace

core::Result<void> checkClientID(std::string_view id) {
  if (!rest::CheckClientID(id) || id.find_first_of("?#") != std::string_view::npos) {
    return core::Error::New(translate::T2("invalidClientID", core::Quote(id)));
  }
  return core::Ok();
}

int Main(int argc, char** argv) {
  core::FlagSet global("kiv-util");
  bool version = false, debug = false;
  global.BoolVar(&version, "version", false, translate::T("argVersion"));
  global.BoolVar(&debug, "debug", false, translate::T("argDebug"));
  global.SetUsage([&global] {
    std::cout << translate::T("usageText") << "\n" << global.DefaultsText() << std::flush;
  });
  if (!global.Parse(argc, argv)) return 2;

  if (version) {
    std::cout << service::Version(service::BaseExecutable(), kProgramVersion) << std::flush;
    return 0;
  }
  xl::InitLogWtr(service::BaseExecutable(), debug, 1, "", false);
  // The shared operations log their request dumps through the default logger.
  if (debug) logging::Default().SetLevel(logging::Level::debug);

  if (global.NArg() == 0) return fail(translate::T("missingSubcommand"));
  if (auto ok = consul::Available(); !ok) return fail(translate::T("consulNotAvailable"));

  const std::string word = global.Arg(0);
  if (word != "available" && word != "register" && word != "deregister" && word != "token") {
    return fail(translate::T2("invalidSubcommand", word));
  }
  return runSubcommand(word, std::vector<std::string>(global.Args().begin() + 1, global.Args().end()));
}

}  // namespace oauthutil
