/*
 * Renders the usage page from a set of gathered facts and the manager's processor count. Gathering
 * is kept apart from writing, so the page can also be produced from given facts. Times are held as
 * floating nanoseconds and become text or percentages in two small helpers.
 */
#include "xm/console/xmhttpusage.h"

#include "common/core/duration.h"
#include "xm/console/xmhttpstattable.h"
#include "xm/model/xmtextform.h"

namespace xm {

// The cast drops the fraction: 1500.7 becomes 1500 nanoseconds.
std::string cpuText(double ns) { return core::FormatDuration(core::Duration(static_cast<std::int64_t>(ns))); }

std::string busyPercent(double ns, double upTimesCpus) {
  // With 2 s of CPU time over 10 s on 4 processors, 2 / 40 * 100 gives 5.0000. The test for a
  // positive divisor avoids a division by zero.
  return fixed(upTimesCpus > 0 ? ns / upTimesCpus * 100 : 0.0, 4);
}

void displayUsage(PageCtx& c) {
  AgentFacts f;
  gatherUsage(f);
  writeUsage(c, f);
}

void writeUsage(PageCtx& c, const AgentFacts& f) {
  const core::Duration up = c.s.now().Sub(f.startTime);
  // The nanoseconds all processors together could have worked since the start, which is the 100
  // percent of the busy row.
  const double d = static_cast<double>(up.count()) * static_cast<double>(c.m.runtimeStats().numCPU);
  writeHead(c, "Usage Statistics");
  std::string& o = c.out;
  o += kTable;
  o += statHeadings({"Usage Statistic", "Server", "Sub-process<br>(all current+passed)", "Total"});
  constexpr std::string_view kGray = "<td bgcolor=\"lightgray\"></td>";
  o += "<tr><td>Up time</td><td align=\"right\">" + htmlEscape(core::FormatDuration(up)) + "</td>" +
       std::string(kGray) + std::string(kGray) + "</tr>\n";
  // Without both sets of figures the table ends after the up time row, since the rows below need
  // the two side by side.
  if (f.self && f.children) {
    const Rusage& s = *f.self;
    const Rusage& k = *f.children;
    auto cells = [](std::string_view label, const std::string& a, const std::string& b, const std::string& t) {
      return "<tr><td>" + std::string(label) + "</td><td align=\"right\">" + a + "</td><td align=\"right\">" + b +
             "</td><td align=\"right\">" + t + "</td></tr>\n";
    };
    auto counts = [&](std::string_view label, std::int64_t a, std::int64_t b) {
      return cells(label, std::to_string(a), std::to_string(b), std::to_string(a + b));
    };
    // The total is added up before the fraction is cut, so it can differ from the sum of the shown
    // cells: 1.6 and 1.6 ns show as 1 and 1, their total as 3.
    o += cells("User CPU time used", htmlEscape(cpuText(s.Utimes)), htmlEscape(cpuText(k.Utimes)),
               htmlEscape(cpuText(s.Utimes + k.Utimes)));
    o += cells("System CPU time used", htmlEscape(cpuText(s.Stimes)), htmlEscape(cpuText(k.Stimes)),
               htmlEscape(cpuText(s.Stimes + k.Stimes)));
    o += cells("Server percent CPU busy", busyPercent(s.Utimes + s.Stimes, d), busyPercent(k.Utimes + k.Stimes, d),
               busyPercent(s.Utimes + s.Stimes + k.Utimes + k.Stimes, d));
    // Peak sizes reached by different processes, perhaps at different times, don't add up to a
    // meaningful peak, so the total cell stays gray.
    o += "<tr><td>Maximum size of resident set (kB)</td><td align=\"right\">" + std::to_string(s.Maxrss) +
         "</td><td align=\"right\">" + std::to_string(k.Maxrss) + "</td>" + std::string(kGray) + "</tr>\n";
    o += counts("Soft page faults (IO not required)", s.Minflt, k.Minflt);
    o += counts("Hard page faults (IO required)", s.Majflt, k.Majflt);
    o += counts("Block input operations via file system", s.Inblock, k.Inblock);
    o += counts("Block output operations via file system", s.Oublock, k.Oublock);
    o += counts("Voluntary context switches (yielded CPU)", s.Nvcsw, k.Nvcsw);
    o += counts("Involuntary context switches (CPU stolen)", s.Nivcsw, k.Nivcsw);
  }
  o += "</table>\n";
  writeTrail(c);
}

}  // namespace xm
