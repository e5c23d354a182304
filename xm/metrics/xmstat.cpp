/*
 * Turns the agent's own state into a single measurement: the memory figures are refreshed, the
 * tasks tallied by status, the tallies stored in the manager, and a builder filled and emitted.
 * The tallies are kept in a local array, so the manager's fields and the payload get the same
 * numbers even if another sampling runs beside this one. The builder stays locked from clearing to
 * emitting, because samplings can share it.
 */
#include "xm/metrics/xmstat.h"

#include <array>

#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"

namespace xm {

namespace {

// Used as array indexes; kCounts must stay last because it gives the array its size.
enum Count { kCStopped, kCActive, kCSleeping, kCQuiesced, kCDisabled, kCRanOnce, kCInitiated, kCFailed, kCounts };

// The count of a status: the seven named ones, every other status (held,
// killed, timed out and the failures) under failed.
Count countOf(const std::string& status) {
  if (status == kStopped) return kCStopped;
  if (status == kActive) return kCActive;
  if (status == kSleeping) return kCSleeping;
  if (status == kQuiesced) return kCQuiesced;
  if (status == kDisabled) return kCDisabled;
  if (status == kRanOnce) return kCRanOnce;
  if (status == kInitiated) return kCInitiated;
  return kCFailed;
}

}  // namespace

core::Result<void> sampleTaskMetrics(Txmanager& m, TaskInfo* /*task*/, std::string* buffer) {
  return sampleTaskMetrics(m, agentStatusMetrics(), buffer);
}

core::Result<void> sampleTaskMetrics(Txmanager& m, TXmMetrics& b, std::string* buffer) {
  // Must come before the copy below, or the payload would carry the figures of an earlier refresh.
  m.getRuntimeStats();
  const TxmRuntimeStats rs = m.runtimeStats();

  std::array<std::int64_t, kCounts> c{};
  // Read once and used for both the loop and tasksTotal, so the eight counts always add up to the
  // total.
  const std::size_t total = m.Tasks.size();
  for (std::size_t i = 0; i < total; ++i) ++c[countOf(getTaskStatus(m.Tasks[i]))];
  m.tasksTotal = static_cast<std::int64_t>(total);
  m.TasksStopped = c[kCStopped];
  m.TasksActive = c[kCActive];
  m.TasksSleeping = c[kCSleeping];
  m.TasksQuiesced = c[kCQuiesced];
  m.TasksDisabled = c[kCDisabled];
  m.TasksRanOnce = c[kCRanOnce];
  m.TasksInitiated = c[kCInitiated];
  m.TasksFailed = c[kCFailed];

  auto lk = b.lock();
  // The builder is reused; without this the measurement of the previous sampling would be sent
  // again.
  b.clearMeasurements();
  b.newMeasurement();
  b.addResourceType("agentStatus");
  b.addResource("agentName", u.name);
  const TxmSysUsage& s = rs.usage;
  // A double holds integers exactly up to 2^53; larger values are rounded.
  auto d = [](auto v) { return static_cast<double>(v); };
  // The first column is the lowest level at which a row is reported: 6 rows at level 1, 17 at
  // level 2 and all 26 at level 3.
  const MetricRow rows[] = {
      {1, "tasksStopped", d(c[kCStopped]), "counter", "count"},
      {1, "tasksActive", d(c[kCActive]), "counter", "count"},
      {1, "tasksSleeping", d(c[kCSleeping]), "counter", "count"},
      {3, "tasksQuiesced", d(c[kCQuiesced]), "counter", "count"},
      {3, "tasksDisabled", d(c[kCDisabled]), "counter", "count"},
      {2, "tasksRanOnce", d(c[kCRanOnce]), "counter", "count"},
      {2, "tasksInitiated", d(c[kCInitiated]), "counter", "count"},
      {1, "tasksFailed", d(c[kCFailed]), "counter", "count"},
      {1, "sys", d(s.Sys), "gauge", "B"},
      {1, "alloc", d(s.Alloc), "gauge", "B"},
      {2, "mallocs", d(s.Mallocs), "counter", "count"},
      {2, "frees", d(s.Frees), "counter", "count"},
      {2, "heapSys", d(s.HeapSys), "gauge", "B"},
      {2, "heapIdle", d(s.HeapIdle), "gauge", "B"},
      {2, "heapInuse", d(s.HeapInuse), "gauge", "B"},
      {2, "heapReleased", d(s.HeapReleased), "gauge", "B"},
      {2, "stackInuse", d(s.StackInuse), "gauge", "B"},
      {2, "stackSys", d(s.StackSys), "gauge", "B"},
      {3, "mSpanInuse", d(s.MSpanInuse), "gauge", "B"},
      {3, "mSpanSys", d(s.MSpanSys), "gauge", "B"},
      {3, "mCacheInuse", d(s.MCacheInuse), "gauge", "B"},
      {3, "mCacheSys", d(s.MCacheSys), "gauge", "B"},
      {3, "buckHashSys", d(s.BuckHashSys), "gauge", "B"},
      {3, "gCCPUFraction", s.GCCPUFraction, "gauge", "percent"},
      {3, "numCPU", d(rs.numCPU), "counter", "count"},
      {2, "numThreads", d(rs.numThreads), "counter", "count"},
  };
    b.addMetrics(rows);
  return b.emitMetrics(buffer);
}

}  // namespace xm
