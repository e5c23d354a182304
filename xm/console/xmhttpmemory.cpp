#include "xm/console/xmhttpmemory.h"

#include <string>
#include <string_view>
#include <utility>

#include "xm/console/xmhttpstattable.h"
#include "xm/model/xmtextform.h"

namespace xm {

void displayMemory(PageCtx& c) {
  // The figures of the latest refresh, as one whole.
  const TxmSysUsage s = c.m.runtimeStats().usage;
  const std::pair<std::string_view, std::uint64_t> rows[] = {
      {"Total OS mallocs", s.Mallocs},
      {"Total OS frees", s.Frees},
      {"OS memory allocated (B)", s.Sys},
      {"Heap memory allocated (B)", s.Alloc},
      {"Reserved heap memory (not allocated) (B)", s.HeapSys},
      {"Heap memory allocated but not used (B)", s.HeapIdle},
      {"Heap memory in use spans (B)", s.HeapInuse},
      {"Heap released memory to OS (B)", s.HeapReleased},
      {"Stack span memory in use (B)", s.StackInuse},
      {"Stack span memory plus thread stack memory (B)", s.StackSys},
      {"MSpan memory in use (B)", s.MSpanInuse},
      {"MSpan memory allocated (B)", s.MSpanSys},
      {"MCache memory in use (B)", s.MCacheInuse},
      {"MCache memory allocated (B)", s.MCacheSys},
      {"Bucket hash table memory allocated (B)", s.BuckHashSys},
  };
  writeHead(c, "Memory Statistics");
  std::string& o = c.out;
  o += kTable;
  o += statHeadings({"Server Memory Statistic", "Value"});
  for (const auto& [label, figure] : rows) o += statRow(label, std::to_string(figure));
  o += "</table>\n";
  writeTrail(c);
}

}  // namespace xm
