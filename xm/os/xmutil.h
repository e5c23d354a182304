// The agent's timing: the clock the schedules read, the sleeps that a task
// operation or the end of a scheduling cycle can cut short, the random
// start-time variation, and the arithmetic of the waits (kept apart from
// the waits so it can be checked row by row).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "common/core/channel.h"
#include "common/core/duration.h"
#include "common/core/timefmt.h"

namespace xm {

// The clock of the waits: wall-clock time for the schedules, a steady time
// for measuring, and the sleeps themselves. The system's is installed by
// default; tests install one that moves only when told.
class AgentClock {
 public:
  virtual ~AgentClock() = default;
  virtual core::Time Now() = 0;
  // Now as nanoseconds since the Unix epoch: what time stamps and the
  // arithmetic of the sleeps need, without the local zone's rules that a
  // time in that zone consults.
  virtual std::int64_t NowUnixNano() { return Now().UnixNano(); }
  virtual std::chrono::steady_clock::time_point Steady() = 0;
  // Sleeps `d`, or until `wake` is woken or `stop` is closed (either may be
  // "no channel"); true when cut short.
  virtual bool Sleep(core::Duration d, const core::WakeChan& wake, const core::Chan<std::monostate>& stop) = 0;
};

// The clock in use.
AgentClock& agentClock();
// Installs a clock; nullptr restores the system's. The caller keeps it alive
// while it is installed and installs it while no wait runs.
void setAgentClock(AgentClock* clock);

// Sleeps for `d`, or until `wake` is woken by ctlWake, or until the run
// workers' owner is stopped (the end of a scheduling cycle). Returns at once
// under -Xnowait; without a channel only the owner's stop cuts it short.
void ctlSleep(core::Duration d, const core::WakeChan& wake);
// ctlSleep for a run worker's sleep on its task's own channel, with the same
// ends; on a thread of the run workers' owner with the system's clock it
// naps on the thread's own word (Threads::Nap) instead of a select on two
// channels. Only ctlWake with this very object, not a copy of it, wakes it.
void ctlSleepOn(core::Duration d, const core::WakeChan& wake);
// Wakes, without blocking, a thread sleeping on `wake` in ctlSleep (or on
// this object in ctlSleepOn); with no sleeper or no channel it has no effect,
// and later sleeps are not shortened.
void ctlWake(const core::WakeChan& wake);
// A pause that neither -Xnowait nor a wake shortens.
void plainSleep(core::Duration d);

// The system's temporary directory: TMPDIR when set and not empty, else /tmp.
std::string tempDir();

// The instant aligned periods are counted from: 2016-01-01 00:00:00 UTC.
core::Time alignEpoch();
// A point in time whose year is 1 or less stands for a time of day.
bool isTimeOfDay(const core::Time& t);

// The sleep of an aligned wait started at `now` for the period `d`: up to
// the next instant epoch + k*d strictly after now, so in (0, d]; 0 when d
// is not above 0.
core::Duration alignedSleep(const core::Time& now, core::Duration d);

// The next start instant of `t` (waitTime): a time of day becomes today's
// date in its own zone at its wall-clock time, or the same time tomorrow
// when `now` is not before that; a full date-time is returned unchanged.
core::Time waitTime(const core::Time& t, const core::Time& now);

// Where a wait until `t` ends (waitUntil).
struct UntilTarget {
  enum class Kind { kToday, kTomorrow, kDateTime, kPassed };
  Kind kind = Kind::kPassed;
  core::Time target;     // the instant the wait ends at
  core::Duration sleep{0};  // from now; 0 for a date-time that has passed
};
// A time of day: today in its own zone when now is before that, else the
// same wall-clock time tomorrow. A full date-time: itself while it lies
// ahead, else no wait.
UntilTarget untilTarget(const core::Time& t, const core::Time& now);

// The start-time variation after a run: minexecfreq x (pct / 100 x r) for r
// in [0, 1), cut toward zero to whole nanoseconds.
core::Duration fuzzFor(core::Duration minexecfreq, double pct, double r);
// A fraction in [0, 1) from the agent's random source (shared by every run
// worker, used under its lock).
double fuzzFraction();
// Seeds the random source (start-up, from the current time).
void seedFuzz(std::uint64_t seed);

}  // namespace xm
