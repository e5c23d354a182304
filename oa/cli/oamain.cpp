/*
 * Turns the command line into one interpreter run and an exit status. Main lets debugPrescan
 * settle debugging first, then CommandLine::Read sorts the words into options, a program and
 * script words; help and version requests end there, before logging or an interpreter state
 * exists. Otherwise one state is made, and the work asked for runs on it in turn, so globals left
 * by one step are there for the next. The script words travel in scrArgs, which Main may rebuild
 * before setArg hands them to the settings and the global arg. A failed library file only marks
 * the status, while a failed script or statement string ends the run at once.
 */
#include "oa/cli/oamain.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "common/core/bufreader.h"
#include "common/core/text.h"
#include "common/rest/mask.h"
#include "common/service/version.h"
#include "oa/api/oaapi.h"
#include "oa/api/oaload.h"
#include "oa/cli/oahelptext.h"
#include "oa/cli/oaprofile.h"
#include "oa/cli/oarepl.h"
#include "oa/comp/oacomp.h"
#include "oa/comp/oaicode.h"
#include "oa/lib/oacfg.h"
#include "oa/lib/oahelp.h"
#include "oa/lib/oainit.h"
#include "oa/oaa/dump.h"
#include "oa/oap/parser.h"
#include "oa/oap/reader.h"
#include "xl/xllogr.h"

namespace oa {

namespace {

constexpr std::string_view kProgram = kInterpreterName;
constexpr std::string_view kVersion = kInterpreterVersion;

// Writes by length, so the text needs no terminating zero. It goes through the stdout buffer,
// which is why callers flush before anything is written by another route, such as the log.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

bool startsWithDash(const std::string& w) { return !w.empty() && w.front() == '-'; }

bool contains(const std::string& w, std::string_view part) { return w.find(part) != std::string::npos; }

}  // namespace

// The options write through pointers into this object's u, so a copied flgs would go on filling
// the first object. The long and short names of help and version share one field, so either
// spelling sets it.
CommandLine::CommandLine() {
  flgs.StringVar(&u.pgm, "pgm", "", "Name of file containing OA program");
  flgs.StringVar(&u.exec, "exec", "", "String of OA language statements to execute directly");
  flgs.StringVar(&u.lib, "lib", "", "OA library file name to access");
  flgs.StringVar(&u.profile, "profile", "", "File name to use for profile data");
  flgs.StringVar(&u.log, "log", "", "File name to use for logging");
  flgs.StringVar(&u.name, "name", "OA", "Name used to name script for logging, and internal reference");
  flgs.IntVar(&u.limit, "limit", 0,
              "Sets a memory limit for the executing OA program in MB. If 0 is used, no limit is set.");
  flgs.BoolVar(&u.inter, "inter", false, "Use interactive mode.");
  flgs.BoolVar(&u.syntax, "Xsyntax", false, "Debugging tool, displays syntax tree information");
  flgs.BoolVar(&u.icode, "Xicode", false, "Debugging tool, displays internal instruction code list");
  flgs.BoolVar(&u.verbose, "verbose", false, "Displays more information for many functions that have display output");
  flgs.BoolVar(&u.h, "h", false, "Display help information and exit");
  flgs.BoolVar(&u.h, "help", false, "Display help information and exit");
  flgs.BoolVar(&u.xhelp, "Xhelp", false, "Display extended help information and exit");
  flgs.BoolVar(&u.v, "v", false, "Display version information and exit");
  flgs.BoolVar(&u.v, "version", false, "Display version information and exit");
  flgs.BoolVar(&u.q, "quiet", false, "Hide program output during OA program execution");
  flgs.BoolVar(&u.debug, "debug", false, "Display debugging information during OA program execution");
}

bool CommandLine::Read(const std::vector<std::string>& words, std::ostream& err, std::FILE* out) {
  flgs.SetOutput(&err);
  flgs.SetUsage([out] {
    std::fwrite(cli::kShortUsage.data(), 1, cli::kShortUsage.size(), out);
    std::fflush(out);
  });
  // With only the program's path there is nothing to parse: the prompt is asked for, and subCmd
  // stays empty.
  if (words.size() <= 1) {
    u.inter = true;
    return true;
  }
  const std::string word = core::ToLower(words[1]);
  if (word == "help") u.h = true;
  else if (word == "xhelp") u.xhelp = true;
  else if (word == "version") u.v = true;
  else if (word == "run") u.run = true;
  else if (word == "int") u.inter = true;
  // Options are not parsed yet, so one of these fields can be true only through the command word
  // just compared. After parsing, an option such as -inter could set them too and the test would
  // no longer tell the two apart.
  if (u.h || u.xhelp || u.v || u.run || u.inter) subCmd = word;

  // Only the first "--" divides the words; a later one is an ordinary script word. hadDashes stays
  // true even when nothing follows, and that changes how a bare program name is read below.
  const auto dashes = std::find(words.begin(), words.end(), "--");
  const bool hadDashes = dashes != words.end();
  const std::vector<std::string> oaArgs(words.begin(), dashes);
  if (hadDashes) scrArgs.assign(dashes + 1, words.end());

  // Options from oaArgs[from] on; the words they leave are not read.
  std::vector<std::string> leftovers;
  auto parseFrom = [&](std::size_t from) {
    // The start may equal the word count, as for "help" alone, which gives an empty tail to parse.
    const std::vector<std::string> tail(oaArgs.begin() + static_cast<std::ptrdiff_t>(std::min(from, oaArgs.size())),
                                        oaArgs.end());
    if (!flgs.Parse(tail)) return false;
    leftovers = flgs.Args();
    return true;
  };
  // With no program named among the options, the first word they leave is
  // the program and the rest are its words.
  auto programFromLeftovers = [&] {
    // A program given with -pgm wins; the words left over are then dropped and scrArgs keeps just
    // what followed "--".
    if (!u.pgm.empty() || leftovers.empty()) return;
    u.pgm = leftovers.front();
    // The program goes to the front because ArgWords skips word 0. For "run -debug p.oa a -- b"
    // the leftovers p.oa, a and the script word b become p.oa, a, b.
    std::vector<std::string> script = leftovers;
    script.insert(script.end(), scrArgs.begin(), scrArgs.end());
    scrArgs = std::move(script);
    programFromWords = true;
  };

  if (subCmd == "int" || subCmd == "run") {
    // A command word with nothing after it goes on as if no option followed.
    if (oaArgs.size() < 3) return true;
    if (startsWithDash(oaArgs[2])) {
      if (!parseFrom(2)) return false;
      programFromLeftovers();
    } else {
      // With the program directly after the command word, the words between it and "--" are not
      // parsed as options.
      u.pgm = oaArgs[2];
    }
    return true;
  }
  if (!subCmd.empty()) return parseFrom(2);

  // Without a command word the run is implied, and subCmd is filled in as if "run" had been typed.
  u.run = true;
  subCmd = "run";
  if (oaArgs.size() < 2) return true;
  if (startsWithDash(oaArgs[1])) {
    if (!parseFrom(1)) return false;
    programFromLeftovers();
    return true;
  }
  u.pgm = oaArgs[1];
  // The test looks for ".oa" anywhere in the name, not just at its end. In "calc.oa -limit 64" the
  // limit is an interpreter option; in "calc -limit 64" it belongs to the script, unless a "--"
  // follows somewhere.
  if (contains(u.pgm, ".oa") || hadDashes) return parseFrom(2);
  // A bare program name: every word after it belongs to the script.
  scrArgs.assign(words.begin() + 1, words.end());
  programFromWords = true;
  return true;
}

// Drops word 0: p.oa, a, b gives a, b. The size check keeps begin() + 1 from passing the end of an
// empty list.
std::vector<std::string> CommandLine::ArgWords() const {
  if (scrArgs.size() <= 1) return {};
  return {scrArgs.begin() + 1, scrArgs.end()};
}

namespace {

// The word as the debug listing shows it: the value of an option or
// setting whose name marks a secret masked, and every URI password.
std::string maskedWord(const std::string& word, bool afterSecretOption) {
  if (afterSecretOption) return std::string(rest::kMask);
  const std::size_t eq = word.find('=');
  if (eq != std::string::npos) {
    // The name is tested without its leading dashes, so "-name=value" and "name=value" are treated
    // alike; the dashes and the "=" stay visible and only the value is replaced.
    const std::string_view name = std::string_view(word).substr(0, eq);
    const std::size_t start = name.find_first_not_of('-');
    if (start != std::string_view::npos && rest::IsSecretEnvName(name.substr(start))) {
      return word.substr(0, eq + 1) + std::string(rest::kMask);
    }
  }
  return rest::MaskURIPasswords(word);
}

// Tells whether the next word is a secret value. A word with "=" carries its own value, which
// maskedWord handles, and a word of dashes alone has no name to test.
bool secretOption(const std::string& word) {
  if (!startsWithDash(word) || word.find('=') != std::string::npos) return false;
  const std::size_t start = word.find_first_not_of('-');
  return start != std::string::npos && rest::IsSecretEnvName(std::string_view(word).substr(start));
}

}  // namespace

// Runs before Read, so the listing appears even when a bad option then ends the command. It looks
// at every word up to "--", so -debug after a bare program name turns debugging on although Read
// leaves that word to the script.
bool debugPrescan(const std::vector<std::string>& words, std::FILE* out) {
  bool debug = false;
  for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    const std::string& w = words[i];
    if (w == "-debug" || w == "--debug") {
      debug = true;
    } else if (w.starts_with("-debug=") || w.starts_with("--debug=")) {
      const core::Result<bool> on = core::ParseFlagBool(std::string_view(w).substr(w.find('=') + 1));
      // The last debug option decides, so "-debug -debug=false" ends as off. A value that does not
      // parse as a boolean counts as on.
      debug = !on || *on;
    }
  }
  if (!debug) return false;
  std::string text = core::Sprintf("%s DEBUG mode, started with %d parameters:\n", kProgram, words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Word 0 is the program's path and is not taken for an option, so the look back starts at word
    // 2.
    const bool afterSecret = i > 1 && secretOption(words[i - 1]);
    text += core::Sprintf("  [%d] %s\n", i, maskedWord(words[i], afterSecret));
  }
  std::fwrite(text.data(), 1, text.size(), out);
  return true;
}

namespace {

void printHelp(const CommandLine& cl, bool extended) {
  const Settings s = CurrentSettings();
  print(core::Sprintf(extended ? "Extended help for %s Ver %s (%s)\n" : "Help for %s Ver %s (%s)\n", kProgram,
                      kVersion, s.VERDATE));
  if (cl.u.verbose) {
    print(cli::kIntroduction);
    print("\n");
    ChangeSettings([](Settings& st) { st.VerboseHelp = true; });
  }
  print(cli::kUsagePage);
  print("\n");
  print(core::Sprintf("%s Option Details:\n", kProgram));
  std::fflush(stdout);
  cl.flgs.VisitAll([](const core::Flag& f) { PrtHelpFlag(f, stdout); });
  // A second pass, so the extended texts follow the complete list of ordinary ones instead of
  // mixing with it.
  if (extended) cl.flgs.VisitAll([](const core::Flag& f) { PrtXHelpFlag(f, stdout); });
  if (cl.u.verbose) {
    print(cli::ReferenceText());
    print("\n");
    print(cli::kLegalNotice);
    print("\n");
  }
  std::fflush(stdout);
}

void printVersion(const CommandLine& cl) {
  print(service::Version(kProgram, kVersion));
  print("\n");
  if (cl.u.verbose) print(core::Sprintf("\n%s\n", cli::kOriginNotice));
  std::fflush(stdout);
}

// The script words as the global arg, and for argstr.
void setArg(LState& L, const CommandLine& cl) {
  // The settings receive all the script words, including word 0, which the list built below leaves
  // out.
  ChangeSettings([&cl](Settings& s) { s.scrArgs = cl.scrArgs; });
  const std::vector<std::string> words = cl.ArgWords();
  LOAList* list = CreateOAList(L, static_cast<int>(words.size()), 0);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Keys start at 1: for the script words p.oa, a, b, key 1 holds a and key 2 holds b.
    RawSetInt(list, static_cast<std::int64_t>(i + 1), NewString(L, words[i]));
    if (cl.u.debug) print(core::Sprintf("arg[%d]..: %s\n", i + 1, maskedWord(words[i], i > 0 && secretOption(words[i - 1]))));
  }
  SetGlobal(L, "arg", LValue(list));
}

// Output written so far comes before the record.
void logError(logging::Msg id, const std::string& error) {
  std::fflush(stdout);
  xl::Lge(id, "error", error);
}
void logScriptError(logging::Msg id, const std::string& pgm, const std::string& error) {
  std::fflush(stdout);
  xl::Lge(id, "pgm", pgm, "error", error);
}

// The syntax tree and instruction listing of the script; false (logged)
// when it does not open, parse or compile.
bool printListings(LState& L, const CmdOptions& u) {
  // Opens the script separately from the later DoFile, so listing it consumes nothing of what is
  // then run.
  core::Result<oap::FileReader> file = oap::FileReader::Open(u.pgm);
  if (!file) {
    logScriptError("oaSrciptOpenError", u.pgm, file.error().text());
    return false;
  }
  core::BufReader reader(*file, oap::kReadBufferSize);
  // The first line of "#" that running skips is skipped here too; its line
  // feed stays, so the lines keep their numbers.
  if (reader.PeekByte() == '#') {
    while (reader.PeekByte() != -1 && reader.PeekByte() != '\n') reader.ReadByte();
  }
  // Parsing is needed for both listings: the syntax dump prints the statements, and Compile takes
  // the same ones.
  oap::ParseResult parsed = oap::Parse(reader, u.pgm);
  if (!parsed) {
    logScriptError("oaSrciptParseError", u.pgm, parsed.error().Text());
    return false;
  }
  if (u.syntax) {
    print(oaa::Dump(parsed.Stmts()));
    print("\n");
  }
  if (u.icode) {
    const CompileResult compiled = Compile(L.heap(), parsed.Stmts(), u.pgm);
    if (!compiled) {
      logScriptError("oaSrciptCompileError", u.pgm, compiled.error().Text());
      return false;
    }
    print(String(*compiled.Proto()));
    print("\n");
  }
  std::fflush(stdout);
  return true;
}

// Closes the state whichever way Main returns.
struct Closing {
  LState& L;
  ~Closing() {
    // Flushed on every return path after the state exists, so buffered output is out before the
    // state closes.
    std::fflush(stdout);
    L.Close();
  }
};

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> words(argv, argv + argc);
  CommandLine cl;
  CmdOptions& u = cl.u;
  // Set before Read because both use this field: a -debug that Read does not parse keeps its
  // effect, and one that it does parse is stored here again.
  u.debug = debugPrescan(words, stdout);
  if (!cl.Read(words, std::cerr, stdout)) return 2;
  if (u.debug) {
    print(core::Sprintf("subCmd..: %s\nu.run...: %v\nu.inter.: %v\nu.pgm...: %s\nu.v.....: %v\nu.h.....: %v\n",
                        cl.subCmd, u.run, u.inter, u.pgm, u.v, u.h));
  }
  if (u.h || u.xhelp) {
    // Plain help wins when both kinds are asked for, and either one wins over a version request.
    printHelp(cl, !u.h);
    return 0;
  }
  if (u.v) {
    printVersion(cl);
    return 0;
  }
  // Puts the text printed so far ahead of the first log record.
  std::fflush(stdout);

  const Settings settings = CurrentSettings();
  xl::InitLogWtr(u.name, u.debug, 1, u.log, u.q);
  xl::Lgd("logStarted", "pgm", kProgram, "ver", kVersion, "verdate", settings.VERDATE);

  // Declared before the state, so it is destroyed after it and still exists while the state
  // closes.
  std::unique_ptr<cli::CpuProfile> profile;
  if (!u.profile.empty()) {
    core::Result<std::unique_ptr<cli::CpuProfile>> started = cli::CpuProfile::Start(u.profile);
    if (!started) {
      logError("profileOpenError", started.error().text());
      return 2;
    }
    profile = std::move(*started);
  }
  // Filled before any code runs. A library file therefore finds the script words in the settings,
  // although setArg has not yet set the global arg.
  ChangeSettings([&u, &cl](Settings& s) {
    s.Name = u.name;
    s.UsageText = std::string(cli::kUsagePage);
    s.ReferenceText = cli::ReferenceText();
    s.scrArgs = cl.scrArgs;
  });
  LStateHandle state = NewState();
  LState& L = *state;
  // The state goes when the process ends: its objects' memory with it.
  L.G->heap.LeaveMemoryAtEnd();
  // Declared after the handle, so its destructor runs first and closes the state while the handle
  // still holds it.
  const Closing closing{L};
  int status = 0;

  // Zero or a negative number sets no limit. It is applied before the library file, so that file's
  // memory counts too.
  if (u.limit > 0) {
    xl::Lgd("setMemLimit", "limit", u.limit);
    L.SetMx(u.limit);
  }
  if (u.inter) print(core::Sprintf("%s, Version - %s, Build Date - %s\n", kProgram, kVersion, settings.VERDATE));
  if (!u.lib.empty()) {
    // A failure here is logged as a warning and the run goes on; the status stays 1 unless a later
    // failure returns 2.
    if (std::optional<ApiError> err = DoFile(L, u.lib)) {
      status = 1;
      std::fflush(stdout);
      xl::Lgw("libraryOpenError", "error", err->Error());
    }
    // Empties the stack, so values left by the library file do not reach the next step.
    SetTop(L, 0);
  }

  if (u.run) {
    // Read may already have put the program first in scrArgs, and programFromWords protects that:
    // "run -debug calc 5" keeps calc, 5. Otherwise a name without ".oa" gets every word after the
    // path, command word included.
    if (!cl.programFromWords && !contains(u.pgm, ".oa")) cl.scrArgs.assign(words.begin() + 1, words.end());
    setArg(L, cl);
    // Listing does not replace running: the script is executed afterwards, unless it failed to
    // open, parse or compile.
    if ((u.syntax || u.icode) && !printListings(L, u)) return 2;
    if (std::optional<ApiError> err = DoFile(L, u.pgm)) {
      logScriptError("oaSrciptExecutionError", u.pgm, err->Error());
      return 2;
    }
    SetTop(L, 0);
  }
  if (!u.exec.empty()) {
    if (std::optional<ApiError> err = DoString(L, u.exec)) {
      logError("oaStringExecutionError", err->Error());
      return 2;
    }
    SetTop(L, 0);
  }
  if (u.inter) {
    // The prompt gets every word after the path, replacing the arg a script had: "int -debug"
    // gives the script words int, -debug, and arg holds -debug under key 1.
    cl.scrArgs.assign(words.begin() + 1, words.end());
    setArg(L, cl);
    print(core::Sprintf("%s interactive mode, enter exit() to exit, or help() for help. \n", kProgram));
    // A prompt that ends with 0 does not clear a status of 1 left by the library file.
    if (cli::runPrompt(L, 0, stdout) != 0) status = 1;
  }
  return status;
}

}  // namespace oa
