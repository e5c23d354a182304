#include "xp/xppubparm.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/core/options.h"
#include "common/core/text.h"
#include "common/event/exchanges.h"

namespace xp {

namespace {

// -http: a switch to the agent's publishers, the end point's URL to the
// publisher command; both spellings mean the same end point.
class HttpFlag final : public core::FlagValue {
 public:
  explicit HttpFlag(TPubParm& p) : p_(p) {}
  core::Result<void> Set(std::string_view text) override {
    if (auto b = core::ParseFlagBool(text)) {
      p_.Http = *b;
      return core::Ok();
    }
    p_.Url = std::string(text);
    p_.Http = true;
    return core::Ok();
  }
  std::string String() const override { return p_.Http ? "true" : "false"; }
  std::string Kind() const override { return "bool"; }
  bool IsBool() const override { return true; }

 private:
  TPubParm& p_;
};

// The option's name in a word that is one ("-x", "--x=v"), or nullopt.
std::optional<std::string_view> optionName(std::string_view w) {
  if (w.size() < 2 || w[0] != '-' || w == "--") return std::nullopt;
  w.remove_prefix(w[1] == '-' ? 2 : 1);
  if (w.empty() || w[0] == '-') return std::nullopt;
  return w.substr(0, w.find('='));
}

// Joins "-http URL" into "-http=URL", so the switch can carry the URL the
// publisher command expects after it; walks the words as the parser will,
// skipping the values of the text options.
std::vector<std::string> joinHttpURL(std::vector<std::string> words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto name = optionName(w);
    out.push_back(w);
    if (!name) {
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    const bool hasValue = w.find('=') != std::string::npos;
    if (hasValue) continue;
    if (*name == "exchange" || *name == "type" || *name == "fname" || *name == "url") {
      if (i + 1 < words.size()) out.push_back(words[++i]);
    } else if (*name == "http" && i + 1 < words.size() && !words[i + 1].starts_with("-")) {
      out.back() += "=" + words[++i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> ExchangePayloadType(std::string_view exchange) {
  return event::PublisherExchangePayloadType(exchange);
}

core::Result<PubArgs> ParsePubArgs(std::string_view args, std::ostream* errOut) {
  PubArgs r;
  TPubParm& p = r.parm;
  bool ignored = false;
  core::FlagSet f("PubParm");
  f.SetOutput(errOut);
  f.SetUsage([] {});  // the option list is never shown
  f.StringVar(&p.Exchange, "exchange", "", "Publish events to this AMQP `exchange`");
  f.StringVar(&p.PayloadType, "type", "", "Explicitly define payload type (required without -exchange or -events)");
  f.StringVar(&p.Fname, "fname", "", "File name of log publisher");
  f.StringVar(&p.Url, "url", "", "Url of http publisher");
  f.BoolVar(&p.File, "file", false, "Use file publisher");
  f.Var(std::make_unique<HttpFlag>(p), "http", "Use HTTP publisher");
  f.BoolVar(&p.Secured, "oauth", false, "HTTP Publish endpoint is secured via OAuth");
  f.BoolVar(&p.Amqp, "amqp", false, "Use AMQP publisher");
  f.BoolVar(&p.Events, "events", false, "Expect events (not payload) as input and publish as-is");
  for (const char* name : {"insecure", "verbose", "version", "debug"}) f.BoolVar(&ignored, name, false, "");

  if (auto parsed = f.Parse(joinHttpURL(core::Fields(args, " \t\n\v\f\r"))); !parsed) return parsed.error();

  if (!p.Url.empty()) p.Http = true;
  if (!p.Fname.empty()) p.File = true;
  if (!p.Exchange.empty()) {
    p.Amqp = true;
    auto row = ExchangePayloadType(p.Exchange);
    if (!p.PayloadType.empty()) {
      if (row && *row != p.PayloadType) r.tableType = std::string(*row);
    } else if (row) {
      p.PayloadType = std::string(*row);
    } else {
      r.unknownExchange = true;
    }
  }
  p.Parsed = true;
  return r;
}

}  // namespace xp
