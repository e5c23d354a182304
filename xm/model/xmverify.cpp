/*
 * Runs a task record through a fixed series of checks, logs what it finds and returns the worst
 * severity. The checks do not stop at the first finding, so one call can log several. Along the
 * way the record is changed: the frequency is clamped, or frequency and limit are cleared. The
 * single-task entry passes these changes to its caller, while the list entry works on copies and
 * takes back just a clamped frequency.
 */
#include "xm/model/xmverify.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>

#include "common/core/path.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/model/xmtasktext.h"
#include "xm/options/xmoptions.h"
#include "xm/model/xmtask.h"

namespace xm {

namespace {

// A longer run-time limit causes a warning but is kept as it is, unlike a frequency out of range.
constexpr auto kMaxTimeout = std::chrono::hours(24);

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// True when the program text names a directory: its directory part, cleaned,
// is not ".". "./prog" and "prog" pass; "bin/prog" and "/prog" do not.
bool namesDirectory(std::string_view pgm) {
  // The slash stays in the part that is cleaned, so "/prog" yields "/" and not an empty text.
  // "a/..//prog" cleans to "." and passes.
  auto slash = pgm.rfind('/');
  if (slash == std::string_view::npos) return false;
  return core::Clean(pgm.substr(0, slash + 1)) != ".";
}

// Checks and normalises one task; `clamped` tells whether the frequency was
// moved into the allowed range.
int verify(TaskInfo& t, bool& clamped) {
  clamped = false;
  int result = 0;
  const std::int64_t tid = getTaskNumber(t);
  const std::string name = t.TaskName;
  auto error = [&](logging::Msg id, const auto&... extra) {
    lge(id, "tid", tid, "name", name, extra...);
    result = 2;
  };
  // A warning takes the maximum, so it cannot lower a 2 set by an earlier error.
  auto warning = [&](logging::Msg id, const auto&... extra) {
    lgw(id, "tid", tid, "name", name, extra...);
    result = std::max(result, 1);
  };

  if (t.TaskName.empty()) error("taskMissingBlankTaskName");
  if (!IsZolName(t.TaskName)) error("taskNameNotZolName");

  if (t.TaskRunType == "once" || t.TaskRunType == "request") {
    t.MaxRunTime = TaskDuration();
    t.ExeFreq.SetString("0s");
  } else {
    // A point in time skips both bounds. The old frequency is logged before it is overwritten, and
    // the upper bound is tested on the value the lower one may have raised.
    if (t.ExeFreq.IsDuration() && t.ExeFreq.Duration() < u.minexecfreq) {
      warning("taskExecutionFrequencyTooSmall", "exeFreq", t.ExeFreq.String(), "minfreq",
              core::FormatDuration(u.minexecfreq));
      t.ExeFreq.SetDuration(u.minexecfreq);
      clamped = true;
    }
    if (t.ExeFreq.IsDuration() && t.ExeFreq.Duration() > u.maxexecfreq) {
      warning("taskExecutionFrequencyTooLarge", "exeFreq", t.ExeFreq.String(), "maxfreq",
              core::FormatDuration(u.maxexecfreq));
      t.ExeFreq.SetDuration(u.maxexecfreq);
      clamped = true;
    }
    if (t.MaxRunTime.Duration() > kMaxTimeout) warning("taskTimeoutDurationTooLarge", "timeOut", t.MaxRunTime.String());
  }

  if (t.CollectorType == "int" && !t.CollectorPgm.starts_with("@"))
    error("taskInvalidInternalCollectorName", "collectorPgm", t.CollectorPgm);
  if (!oneOf(t.HostType, {"any", "linux", "windows"})) error("taskIinvalidTaskHostType");
  if (!oneOf(t.TaskRunType, {"once", "time", "request", "start_time", "periodic", "periodic_pipe", "periodic_shared",
                             "periodic_aligned", "periodic_aligned_shared"}))
    error("taskInvalidTaskRunType", "taskRunType", t.TaskRunType);
  if (!oneOf(t.TimeOutAction, {"cancel", "restart", "quiesce"})) error("taskInvalidTimeoutAction");
  if (!oneOf(t.ErrorAction, {"cancel", "restart"})) error("taskInvalidErrorAction", "errorAction", t.ErrorAction);
  if (!oneOf(t.CollectorType, {"int", "zol", "ext"})) error("taskInvalidCollectorType");
  if (t.CollectorPgm.empty()) error("taskMissingOrBlankCollectorProgram");
  if (t.Publisher.empty() && t.PublishPgm.empty()) error("taskMissingOrBlankPublisherProgram");
  if (namesDirectory(t.CollectorPgm)) error("taskCollectorProgramMustNotContainPath");
  if (namesDirectory(t.PublishPgm)) error("taskPublisherProgramMustNotContainPath");
  // The name is compared exactly, so "./zol-event-pub" passes the directory check but is refused
  // here.
  if (t.Publisher == "amqp" && t.PublishPgm != "zol-event-pub") error("taskPublisherProgramMustBeXpubForAmqp");
  if (t.Publisher == "amqp" && t.PublishParm.find("-exchange") == std::string::npos)
    error("taskPublisherParmMustContainExchange");
  return result;
}

}  // namespace

// The flag can be dropped because the caller's own record already holds the clamped value.
int verifyTask(TaskInfo& t) {
  bool clamped = false;
  return verify(t, clamped);
}

int verifyTasks(Txmanager& m) {
  int result = 0;
  for (std::size_t i = 0; i < m.Tasks.size(); ++i) {
    // The check runs on a copy: a run-once or on-request task keeps its
    // stored frequency and limit, but a clamped frequency is what runs.
    TaskInfo copy = m.Tasks[i];
    bool clamped = false;
    result = std::max(result, verify(copy, clamped));
    if (clamped) m.Tasks[i].ExeFreq = copy.ExeFreq;
  }
  return result;
}

}  // namespace xm
