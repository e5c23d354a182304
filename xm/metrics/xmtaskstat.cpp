/*
 * Copies the run statistics of each task and adds them to a builder as one measurement per task,
 * then emits them all as a single payload. The builder stays locked from clearing to emitting, so
 * samplings that share it cannot mix their measurements.
 */
#include "xm/metrics/xmtaskstat.h"

#include <chrono>

#include "xm/options/xmoptions.h"

namespace xm {

core::Result<void> sampleTasks(Txmanager& m, TaskInfo* /*task*/, std::string* buffer) {
  return sampleTasks(m, taskStatusMetrics(), buffer);
}

core::Result<void> sampleTasks(Txmanager& m, TXmMetrics& b, std::string* buffer) {
  const std::size_t total = m.Tasks.size();
  // Returns before the builder is locked or cleared, so its earlier content stays as well.
  if (total == 0) return core::Error::New("No tasks defined");

  auto lk = b.lock();
  b.clearMeasurements();
  for (std::size_t i = 0; i < total; ++i) {
    const TaskInfo& t = m.Tasks[i];
    TTaskStats s;
    {
      // Held only for the copy, so a run updating its figures does not wait for the rows to be
      // built. The order is builder lock first, then run lock; taking them the other way round
      // elsewhere could deadlock.
      auto run = t.lockRun();
      s = t;
    }
    b.newMeasurement();
    b.addResourceType("taskStatus");
    b.addResource("agentName", u.name);
    b.addResource("taskName", t.TaskName);
    auto d = [](auto v) { return static_cast<double>(v); };
    // Keeps the fraction: 250 ms becomes 0.25, where whole seconds would give 0.
    const double pubTime = std::chrono::duration<double>(s.PubTime).count();
    // Level 1 reports 7 of these rows, level 2 reports 13 and level 3 all 21.
    const MetricRow rows[] = {
        {1, "errorCount", d(s.ErrorCount), "counter", "count"},
        {2, "pubErrors", d(s.PubErrors), "counter", "count"},
        {3, "pubSuccesses", d(s.PubSuccesses), "counter", "count"},
        {1, "timeOuts", d(s.TimeOuts), "counter", "count"},
        {3, "totalTimeOuts", d(s.TotalTimeOuts), "counter", "count"},
        {1, "msgVolume", d(s.MsgVolume), "gauge", "B"},
        {3, "totalVolume", d(s.TotalVolume), "gauge", "B"},
        {1, "avgVolume", s.AvgVolume, "gauge", "B"},
        {1, "systemTime", s.SystemTime, "gauge", "s"},
        {1, "userTime", s.UserTime, "gauge", "s"},
        {2, "pubTime", pubTime, "gauge", "s"},
        {1, "execs", d(s.Execs), "counter", "count"},
        {3, "totalExecs", d(s.TotalExecs), "counter", "count"},
        {3, "totalSysTime", s.TotalSysTime, "gauge", "s"},
        {3, "totalUserTime", s.TotalUserTime, "gauge", "s"},
        {2, "avgSysTime", s.AvgSysTime, "gauge", "s"},
        {2, "avgUserTime", s.AvgUserTime, "gauge", "s"},
        {2, "maxSysTime", s.MaxSysTime, "gauge", "s"},
        {2, "maxUserTime", s.MaxUserTime, "gauge", "s"},
        {3, "minSysTime", s.MinSysTime, "gauge", "s"},
        {3, "minUserTime", s.MinUserTime, "gauge", "s"},
    };
    b.addMetrics(rows);
  }
  return b.emitMetrics(buffer);
}

}  // namespace xm
