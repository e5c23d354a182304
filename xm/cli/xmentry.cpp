/*
 * Carries the process from its arguments to its exit code. Main collects the words,
 * readCommandLine parses them, checkOptions merges the configuration file and validates the
 * result, and agentMain runs the sub-command. The first two steps return -1 to carry on and
 * otherwise the exit code, so a help request or a bad option ends the run early. They share
 * subCmd, optSet and the options record u, and the parse needs the options that packageStartup
 * registers.
 */
#include "xm/cli/xmentry.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "common/core/text.h"
#include "common/core/uniquefd.h"
#include "common/service/version.h"
#include "xm/cli/xmconfigfile.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"
#include "xm/cli/xmrun.h"
#include "xm/model/xmtables.h"
#include "xm/model/xmtasktext.h"
#include "xm/store/xmconsul.h"
#include "xm/os/xmthreads.h"
#include "xm/os/xmutil.h"

namespace xm {

extern const char* const kHelpIntro;
extern const char* const kShortUsage;
extern const char* const kHelpDetails;
extern const char* const kXUsage;
extern const char* const kXDetails;

std::string subCmd;
bool VerboseHelp = false;
// Null until checkOptions has set up the logger, so it stays null when help, version or an early
// error ends the run.
UiLogBuffer* uilog = nullptr;

namespace {

// Changes ASCII letters only and ignores the locale; other bytes pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

// Compares exactly, so callers bring the word to one case first.
bool isOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// The log file must be writable before the logger takes it: opened for
// appending, or created empty.
core::Result<void> checkLogFile(const std::string& name) {
  // The descriptor closes on return; only whether the open succeeded matters, but a newly created
  // file stays.
  core::UniqueFd fd(openLogFile(name));
  if (!fd) return core::OSError("open", name, errno);
  return core::Ok();
}

std::string entries(bool extended, bool verbose) {
  std::ostringstream out;
  flgs().VisitAll([&](const core::Flag& f) {
    if (extended) PrtXHelpFlag(f, verbose, out);
    else PrtHelpFlag(f, verbose, out);
  });
  return out.str();
}

}  // namespace

std::string helpText(bool verbose) {
  if (!verbose) return core::Sprintf("%s - Help\n\n%s", kProgramName, kShortUsage);
  return core::Sprintf("Help for %s, Vesion - %s, Build Date - %s\n\n%s", kProgramName, kProgramVersion, VERDATE,
                       kHelpIntro) +
         kShortUsage + "Option Details:\n" + entries(false, true) + kHelpDetails;
}

std::string xhelpText(bool verbose) {
  if (!verbose) return core::Sprintf("%s - XHelp\n\n%s", kProgramName, kXUsage);
  return core::Sprintf("Extended help for %s, Vesion - %s, Build Date - %s\n\n%s", kProgramName, kProgramVersion,
                       VERDATE, kHelpIntro) +
         kXUsage + "Extended Option Details:\n" + entries(true, true) + kXDetails;
}

core::Result<void> packageStartup() {
  initProgramTables();
  registerOptions();
  return core::Ok();
}

// Returns 3 without any word, 2 when parsing fails, 0 after help or version output and -1 to carry
// on.
int readCommandLine(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) {
    out << core::Sprintf("Missing %s sub-command name.\n", kProgramName);
    return 3;
  }
  core::FlagSet& set = flgs();
  set.SetUsage([&out] { out << core::Sprintf("%s - Help\n\n%s", kProgramName, kShortUsage); });

  // A first word with a dash anywhere is no sub-command: every word is then
  // an option (or left over after them).
  subCmd = lower(args[0]);
  std::vector<std::string> optionWords(args.begin() + 1, args.end());
  if (subCmd.find('-') != std::string::npos) {
    subCmd.clear();
    optionWords = args;
  }
  if (!set.Parse(optionWords)) return 2;
  // Records which options were given, so that one set to its default value still beats the
  // configuration file.
  set.Visit([](const core::Flag& f) { optSet.insert(f.name); });

  if (optSet.contains("debug") && u.debug.load()) {
    u.loquacity = 9;
    u.quiet = false;
    out << core::Sprintf("Specified %s sub-command is: %s\n", kProgramName, subCmd);
    out << core::Sprintf("Specified %s options are:\n", kProgramName);
    set.Visit([&out](const core::Flag& f) { out << core::Sprintf("\t%s value: %v \n", f.name, f.value->String()); });
  }
  VerboseHelp = u.verbose;

  // Answered before the configuration file is touched, so help and version work even when that
  // file is broken.
  if (u.help || subCmd == "help") {
    out << helpText(VerboseHelp);
    return 0;
  }
  if (u.Xhelp || subCmd == "xhelp") {
    out << xhelpText(VerboseHelp);
    return 0;
  }
  if (u.version || subCmd == "version") {
    out << service::Version(kProgramName, kProgramVersion) << "\n";
    return 0;
  }
  return -1;
}

int checkOptions(std::ostream& out) {
  // Comes first so that the checks below see the merged values, whichever source they came from.
  if (int rc = applyConfigFile(out, optSet.contains("debug") && u.debug.load()); rc != 0) return rc;
  // Case is settled before the comparisons below; a role of "etl" in the file becomes "ETL".
  u.role = upper(u.role);
  u.servtype = lower(u.servtype);
  if (u.maxuilog < 500) u.maxuilog = 500;
  // Must precede InitLogWtr, which is given uionrequest.
  if (u.ui) u.uionrequest = true;
  if (!u.log.empty()) {
    if (auto r = checkLogFile(u.log); !r) {
      out << core::Sprintf("Cant write log file: %s Error: %v\n", u.log, r.error().text());
      return 3;
    }
  }
  // From here on failures go to the log; before this point they can only be written to `out`.
  uilog = InitLogWtr(kLogComponent, u.debug.load(), u.name, kProgramVersion, VERDATE, u.log, u.uionrequest);

  // NaN and infinities fail the range test too.
  if (!(u.Xtsfuzz >= 0 && u.Xtsfuzz <= 100)) {
    lge("startTimeFuzzPercentageOutsideRange", "fuzzpct", u.Xtsfuzz);
    return 3;
  }
  // Seeded from the clock in nanoseconds, so that separate runs get different start time fuzz.
  seedFuzz(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  // Local mode drops the base before it is checked, so an invalid -base does no harm here and
  // -tasks cannot conflict with it below.
  if (u.local) {
    u.base.clear();
    lgi(6, "usingLocalMode");
  }
  // Keys are built as <base>/<name>/...: a slash at either end of -base
  // would put the header and the task keys under different prefixes.
  if (!u.base.empty()) {
    // A view is trimmed and u.base stays intact for the error message. "/config/" becomes
    // "config", while "//" becomes empty and is refused.
    std::string_view base = u.base;
    while (!base.empty() && base.front() == '/') base.remove_prefix(1);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    auto ok = base.empty() ? core::Result<void>(core::Error::New("invalid Consul base \"" + u.base + "\": empty"))
                           : checkConsulBase(base);
    if (!ok) {
      lge("optionBaseNotValid", "error", ok.error().text());
      return 3;
    }
    // The copy is made before the assignment, because the view points into u.base itself.
    u.base = std::string(base);
  }
  // The name is one element of the spool, state and Consul paths.
  if (auto ok = checkPathName(u.name); !u.name.empty() && !ok) {
    lge("optionNameNotValid", "error", ok.error().text());
    return 3;
  }
  if (!isOneOf(u.servtype, {"local", "single", "cluster"})) {
    lge("serviceTypeNotValid", "servtype", u.servtype);
    return 3;
  }
  // Looks at the command line only; a role from the configuration file is accepted with every
  // sub-command.
  if (optSet.contains("role") && !isOneOf(subCmd, {"init", "generate", "runinit"})) {
    lge("optionRoleNotValidWithSubCommand", "subcmd", subCmd);
    return 3;
  }
  // These sub-commands read one list, and with both options set its source would be ambiguous.
  // Others, such as copy, get past this check with both.
  if (!u.tasks.empty() && !u.base.empty() && isOneOf(subCmd, {"run", "verify", "list"})) {
    lge("optionTasksAndBaseNotValidWithSubCommand", "subcmd", subCmd);
    return 3;
  }
  return -1;
}

void Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int rc = readCommandLine(args, std::cout);
  if (rc < 0) rc = checkOptions(std::cout);
  if (rc < 0) {
    std::cout.flush();
    // Passes on the words left over after the options, along with the configuration file chosen by
    // checkOptions.
    rc = agentMain(subCmd, flgs().Args(), cfgfile);
  }
  // Flushed before the join, so that the output appears even while threads are still being waited
  // for.
  std::cout.flush();
  // Killers still in their grace time finish before the process ends.
  agentThreads().JoinAll();
  std::exit(rc);
}

}  // namespace xm
