#include "xm/console/xmhttpopts.h"

#include <string>
#include <string_view>

#include "common/rest/mask.h"
#include "xm/options/xmoptions.h"

namespace xm {

namespace {

struct OptionRow {
  std::string_view name;
  // Whether zol-ops-agent.conf may set it: the keys the configuration file
  // is read for, which leaves out the alias -f and -Xotasks.
  bool inConfigFile;
};

// The page's order. -Xmaxtasks, -Xnowait and the extended help switches
// have no row.
constexpr OptionRow kRows[] = {
    {"Xclean", true},     {"config", false},   {"base", true},
    {"debug", true},      {"f", false},        {"force", true},
    {"Xfreememorythreshold", true},            {"h", false},
    {"help", false},      {"Xhost", true},     {"level", true},
    {"list", true},       {"local", true},     {"log", true},
    {"loquacity", true},  {"minexecfreq", true}, {"maxexecfreq", true},
    {"maxuilog", false},  {"name", true},      {"Xotasks", false},
    {"path", true},       {"period", true},    {"port", true},
    {"pretty", true},     {"quiet", true},     {"role", true},
    {"servtype", true},   {"spoolpath", true}, {"tasks", true},
    {"Xtransienttasks", true}, {"Xtsfuzz", true}, {"ui", true},
    {"v", false},         {"version", false},  {"uionrequest", true},
    {"verbose", false},
};

std::string cell(std::string_view text) { return "<td>" + std::string(text) + "</td>"; }

}  // namespace

void displayOptions(PageCtx& c) {
  writeHead(c, "Server Option Settings");
  std::string& o = c.out;
  o += "<p><b>Current Settings of all Server Options</b><p>\n";
  o += "<table border=1 cellspacing=0 cellpadding=2>\n";
  o += "<tr bgcolor=\"#4CBFFF\"><td>Option Name</td><td>Current Value</td><td>Set on Command Line</td>"
       "<td>Allowed in config file</td><td>Description</td></tr>\n";
  const core::FlagSet& flags = flgs();
  for (const OptionRow& row : kRows) {
    const core::Flag* f = flags.Lookup(row.name);
    if (f == nullptr) continue;
    // The value in its kind's text form (5s, 120h0m0s, 12.5), read as one
    // whole value.
    const std::string value = rest::MaskURIPasswords(f->value->String());
    o += "<tr>" + cell(htmlEscape(row.name)) + cell(htmlEscape(value)) +
         cell(optSet.contains(std::string(row.name)) ? "true" : "false") + cell(row.inConfigFile ? "true" : "false") +
         cell(htmlEscape(f->usage)) + "</tr>\n";
  }
  o += "</table>\n";
  writeTrail(c);
}

}  // namespace xm
