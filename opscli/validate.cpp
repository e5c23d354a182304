#include "opscli/validate.h"

#include "common/consul/consul.h"
#include "common/event/format/format.h"
#include "common/sysutil/hostname.h"
#include "validate/api.h"

namespace opscli {

namespace {

// The host the start line names: Consul's, or this machine's when Consul
// is reached on it.
std::string validatedHost() {
  const std::string host = consul::Host();
  return host == "localhost" ? sysutil::Hostname() : host;
}

// Whether the test carries one of the comma-separated tags (compared
// exactly: parts keep their blanks); every test when no tags are given.
bool selected(const validate::Test& test, const std::string& tags) {
  if (tags.empty()) return true;
  for (std::size_t start = 0;;) {
    const std::size_t comma = tags.find(',', start);
    const std::string part = tags.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    for (const auto& tag : test.Tags) {
      if (part == tag) return true;
    }
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

std::string timeStamp(const core::Time& t) { return t.Local().Format("Mon, 02 Jan 2006 15:04:05 MST"); }

core::Result<void> ValidateCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("validate");
  flags.IntVar(&level, "level", 2, translate::T("validate.arg.level"));
  flags.StringVar(&tags, "tags", "", translate::T("validate.arg.tags"));
  flags.BoolVar(&verbose, "verbose", false, translate::T("validate.arg.verbose"));
  flags.BoolVar(&json, "json", false, translate::T("validate.arg.json"));
  if (auto r = parseCommandFlags(flags, "validate", args); !r) return r;
  if (flags.NArg() > 0) return core::Error::New(translate::T2("unknownArgs", ArgList(flags.Args())));
  if (level < 1 || level > 3) return core::Error::New(translate::T2("validate.invalidLevel", level));
  return core::Ok();
}

core::Result<void> ValidateCmd::Run() {
  if (!json) Println("validate.start", timeStamp(core::Time::Now()), validatedHost());
  if (auto available = consul::Available(); !available || !*available) {
    return core::Error::New(translate::T2("validate.consulUnavailable", available.error()));
  }

  std::vector<validate::Result> results;
  for (const auto& test : validate::TestsByLevel(static_cast<int>(level))) {
    if (!selected(test, tags)) {
      logger().Debug("validate.tagsUnmatched", test.Name, tags);
      continue;
    }
    logger().Debug("validate.tagsMatched", test.Name, tags);
    if (!json) Printf("  %s\n", translate::T2("validate.runTest", test.Level, ArgList(test.Tags), test.Name));
    results.push_back(test.Run(validate::Config{}));
  }

  if (json) {
    auto text = validate::ResultsJSON(results);
    if (!text) return text.error();
    Printf("%s\n", *text);
    return core::Ok();
  }
  if (results.empty()) {
    Println("validate.noMatchingTests", level, tags);
  } else {
    processResults(results);
  }
  return ExitWith(report.ExitStatus());
}

void ValidateCmd::processResults(const std::vector<validate::Result>& results) {
  const validate::ReportOptions options{.verbose = verbose,
                                        .color = event::format::ColorDefault.load(),
                                        .terminal = !event::format::ColorSuppressed()};
  report.ProcessResults(results, options, *Out);
}

}  // namespace opscli
