/*
 * Streams log events and prints those that pass a level and a set of regular expressions.
 * ParseFlags turns the options into minLevel and filters, compiling the expressions up front so
 * that a bad one fails before Consul is contacted. Run then passes each received record to
 * passesFilter and formats the ones it accepts. Nothing changes the filters once streaming has
 * begun.
 */
#include "opscli/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/core/linereader.h"
#include "common/core/uniquefd.h"
#include "opscli/stream.h"

namespace opscli {

namespace {

// An expression compiled for unanchored searches; the compiler's error
// text otherwise.
core::Result<std::shared_ptr<const RE2>> compile(const std::string& expr) {
  RE2::Options options;
  // RE2 would otherwise write its own line to standard error; the caller reports the error text
  // itself.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, options);
  if (!re->ok()) return core::Error::New(re->error());
  return re;
}

// The non-blank lines of the match file, trimmed, in file order.
core::Result<std::vector<std::string>> matchFileLines(const std::string& path) {
  struct stat st {};
  // A path that cannot be found gets a different message from one that exists but cannot be opened
  // or read.
  if (::stat(path.c_str(), &st) != 0)
    return core::Error::New(translate::T2("invalidMatchFile", path, core::OSError("stat", path, errno).text()));
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return core::Error::New(translate::T2("unreadableMatchFile", path, core::OSError("open", path, errno).text()));
  core::LineReader in(fd.get(), path);
  std::vector<std::string> lines;
  core::Error failed;
  for (;;) {
    auto line = in.Next();
    if (!line) {
      failed = line.error();
      break;
    }
    // A result without a line marks the end of the file, as opposed to the failure handled above.
    if (!*line) break;
    std::string expr = core::TrimSpace(**line);
    if (!expr.empty()) lines.push_back(std::move(expr));
  }
  // Lines read before the failure are dropped, so a partly read file never becomes a weaker
  // filter.
  if (failed) return core::Error::New(translate::T2("unreadableMatchFile", path, failed.text()));
  return lines;
}

bool anyMatches(const std::vector<std::shared_ptr<const RE2>>& exprs, const std::string& text) {
  for (const auto& re : exprs) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace

core::Result<void> LogsCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("logs");
  std::string level, match, matchFile, source;
  flags.StringVar(&level, "min-level", "trace", "Minimum level of log messages (trace|debug|info|warn|error|fatal|none)");
  flags.StringVar(&format, "format", "term",
                  "Output format of log messages (json|pretty|line|file|term|plain|logfmt|template|event)");
  flags.StringVar(&match, "match", "", "Filter log messages by this regular expression");
  flags.StringVar(&matchFile, "match-file", "", "file containing log message regular expression filters");
  flags.StringVar(&source, "source", "", "Filter log messages by source");
  flags.DurationVar(&timeout, "timeout", core::Duration(0), "Exit after the specified duration");
  if (auto r = parseStreamFlags(flags, "logs", args); !r) return r;

  // The --match expression comes first, then the file's lines; the first one that does not compile
  // is the one reported.
  std::vector<std::string> messages;
  if (!match.empty()) messages.push_back(match);
  if (!matchFile.empty()) {
    auto lines = matchFileLines(matchFile);
    if (!lines) return lines.error();
    messages.insert(messages.end(), lines->begin(), lines->end());
  }
  for (const auto& m : messages) {
    auto re = compile(m);
    if (!re) return core::Error::New(translate::T2("invalidRegex", re.error().text()));
    // Adds to the map without clearing it, so a command object should parse its options once. The
    // key is created with the first expression, which keeps filters empty when there is none.
    filters["message"].push_back(*re);
  }
  if (!source.empty()) {
    auto re = compile(source);
    if (!re) return core::Error::New(translate::T2("invalidSourceRegex", re.error().text()));
    filters["source"].push_back(*re);
  }
  // The level is checked last, so a bad expression is reported before a bad level.
  auto [parsed, err] = event::log::ParseLevel(level);
  if (err) return err;
  minLevel = parsed;
  return core::Ok();
}

bool LogsCmd::passesFilter(const event::log::Payload& p) const {
  // The level is a hard limit: a matching expression cannot bring back a record below it.
  if (p.Level < minLevel) return false;
  if (filters.empty()) return true;
  // Source and message are alternatives. With --source x --match y, a record from "x1" passes
  // whatever its message says.
  if (auto it = filters.find("source"); it != filters.end() && anyMatches(it->second, p.Source)) return true;
  if (auto it = filters.find("message"); it != filters.end() && anyMatches(it->second, p.Message)) return true;
  return false;
}

core::Result<void> LogsCmd::Run() {
  if (auto r = checkConsul(); !r) return r;
  event::format::LogFormatter* formatter = chooseFormatter(event::format::LogFormatters(), format, "term");
  applyColorDefault(formatter);
  const bool wholeEvent = format == "event";

  const StreamSpec spec{.exchange = "zol.log", .bindingKey = key, .consumerTag = "zol-ops_logs",
                        .listeningID = "logListening", .completedID = "logsCompleted", .timeout = timeout};
  // The callback refers to locals of Run, so it must not be kept after streamPayloads returns.
  return streamPayloads<event::log::Payload>(
      spec, [&](const event::ZOLEvent& e, const auto& l) -> std::optional<std::string> {
        if (!passesFilter(l)) return std::nullopt;
        // The event format prints the whole event with its envelope, while the formatters see the
        // log payload alone.
        return wholeEvent ? prettyEvent(e) : formatter->Format(l);
      });
}

}  // namespace opscli
