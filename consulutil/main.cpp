// kiv-config's command line: global options, the usage page, the Consul
// client and the command word.
#include <iostream>
#include <string>
#include <vector>

#include "common/consul/consul.h"
#include "common/core/options.h"
#include "common/service/identity.h"
#include "common/service/version.h"
#include "common/translate/translate.h"
#include "consulutil/commands.h"
#include "consulutil/consulutil.h"

namespace consulutil {
namespace {

using Command = core::Result<void> (*)(const Context&, const std::vector<std::string>&);

// The page goes to standard output; the option list, as the parser writes
// it, to standard error.
void usage(const core::FlagSet& global) {
  // Each stream is flushed before the other is written, so the parts keep their order when both go
  // to the same terminal.
  std::cout << translate::T("usage") << "\n\n" << translate::T("flags") << "\n" << std::flush;
  global.PrintDefaults(&std::cerr);
  std::cerr << std::flush;
  std::cout << "\n" << translate::T("commandList") << "\n\n" << translate::T("commandHelpTip") << "\n" << std::flush;
}

// The word must match exactly, case included; nullptr means there is no such command. A new
// command needs an entry in this table to be reachable.
Command commandNamed(std::string_view word) {
  static constexpr struct {
    std::string_view word;
    Command run;
  } kCommands[] = {{"http", http}, {"list", list}, {"load", load}, {"delete", deleteTree},
                   {"service", service}, {"hostname", hostname}};
  for (const auto& c : kCommands) {
    if (c.word == word) return c.run;
  }
  return nullptr;
}

}  // namespace

const core::Error& ErrUsage() {
  // Main recognises this error by comparing with this one object, so commands return it and do not
  // build their own. Its text is not printed, as Main returns 2 before the error line.
  static const core::Error err = core::Error::New("the usage was shown");
  return err;
}

int Main(int argc, char** argv) {
  core::FlagSet global("kiv-config");
  bool verbose = false, version = false;
  std::string base;
  global.BoolVar(&verbose, "verbose", false, translate::T("argVerbose"));
  global.BoolVar(&version, "version", false, translate::T("argVersion"));
  global.StringVar(&base, "base", "", translate::T("argBase"));
  global.SetUsage([&global] { usage(global); });
  if (!global.Parse(argc, argv)) return 2;

  // Version and usage are answered before the client is created, so neither depends on Consul.
  if (version) {
    std::cout << service::Version(service::BaseExecutable(), kProgramVersion) << "\n" << std::flush;
    return 0;
  }
  if (global.NArg() == 0) {
    usage(global);
    return 0;
  }
  // The client comes before the command word is looked up, so with both at fault the Consul
  // message is the one shown.
  auto client = consul::Client();
  if (!client) {
    std::cerr << translate::T2("consulUnavailable", client.error().text()) << "\n";
    return 1;
  }
  const std::string word = global.Arg(0);
  Command run = commandNamed(word);
  if (run == nullptr) {
    std::cerr << translate::T2("invalidCommand", word) << "\n";
    return 1;
  }
  // load joins base and key directly, so "app" and "a" would give "appa" without this slash. An
  // empty base stays empty, which lets load report it as missing.
  if (word == "load" && !base.empty() && base.back() != '/') base += '/';
  // The context only refers to the client, which therefore has to outlive the run.
  const Context context{.base = base, .verbose = verbose, .client = *client, .out = std::cout};
  // Skipping the command word is valid because an empty argument list has already returned above.
  auto r = run(context, std::vector<std::string>(global.Args().begin() + 1, global.Args().end()));
  // Results are flushed before any error line, so what a command printed before failing appears
  // first.
  std::cout << std::flush;
  if (r) return 0;
  if (r.error().Is(ErrUsage())) return 2;
  std::cerr << translate::T2("errorOccurred", word, r.error().text()) << "\n";
  return 1;
}

}  // namespace consulutil
