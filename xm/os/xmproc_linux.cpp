/*
 * Starts child processes, collects their output, reaps them, and signals them for time limits and
 * kills. Start enters a process in a registry by pid, where the kill functions look it up so as to
 * signal through it; for other pids and groups they use plain kill(). Wait pumps the pipes, awaits
 * the end, then reaps under mu_, the mutex the signal methods hold too. Where both locks are
 * needed, mu_ is taken before registryMu. Limits and kills run on threads of the given owner, so
 * the calls that set them up return at once.
 */
#include "xm/os/xmproc_linux.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/core/file.h"

namespace xm {

namespace {

// Signal 0 only probes. EPERM still means that the group exists, with no member this process may
// signal.
bool existGroup(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// Task processes by pid, while they are not reaped.
std::mutex registryMu;
// Weak pointers, so an entry keeps no process object alive; Find has to lock one and may get
// nothing.
std::unordered_map<pid_t, std::weak_ptr<TaskProcess>> registry;  // guarded by registryMu
constexpr std::size_t kRegistryBuckets = 4096;

}  // namespace

// --- /proc ---------------------------------------------------------------------

bool existPid(std::int64_t pid) {
  struct stat st {};
  // An ended process that nobody has reaped yet keeps its /proc entry and still counts as
  // existing.
  return pid > 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::string QueryProcessName(std::int64_t pid) {
  if (pid <= 0) return "";
  auto s = core::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", 0, 4096);
  if (!s) return "";
  // First '(' and last ')', since the name may itself hold parentheses: "12 (a) b) S 1" gives "a)
  // b".
  auto open = s->find('(');
  auto close = s->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return s->substr(open + 1, close - open - 1);
}

std::int64_t processUid(std::int64_t pid) {
  struct stat st {};
  if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_uid);
}

core::Result<std::int64_t> parentFromStat(std::string_view stat) {
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  auto close = stat.rfind(')');
  // At least three characters must follow the ')', which also keeps the substr below within the
  // text. In "7 (a b) S 1" the ')' is at 6 and the size is 11, so rest becomes "S 1", then "1",
  // and the result is 1.
  if (close == std::string_view::npos || close + 4 > stat.size())
    return core::Error::New("malformed process status line");
  std::string_view rest = stat.substr(close + 2);
  auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return core::Error::New("malformed process status line");
  rest.remove_prefix(blank + 1);
  std::int64_t ppid = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc() || (p != rest.data() + rest.size() && *p != ' '))
    return core::Error::New("malformed process status line");
  return ppid;
}

core::Result<std::map<std::int64_t, std::int64_t>> procParentTable() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return core::OSError("open", "/proc", errno);
  std::map<std::int64_t, std::int64_t> table;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    std::int64_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only a name that is a number to its last character is a process: "self" fails at once, and
    // "1a" would leave p short of the end.
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    // A process that ended while the table is read is simply left out.
    auto stat = core::ReadWholeFile("/proc/" + std::string(name) + "/stat", 0, 4096);
    if (!stat) continue;
    if (auto ppid = parentFromStat(*stat)) table[pid] = *ppid;
  }
  ::closedir(d);
  return table;
}

// --- task processes ------------------------------------------------------------

TaskProcess::TaskProcess(Key, core::Child child)
    : pid_(child.pid()), pgid_(child.pgid()), child_(std::move(child)) {}

TaskProcess::~TaskProcess() {
  // A reaped process left the registry then; an entry of its pid now is
  // another process's.
  if (reaped_) return;
  std::lock_guard<std::mutex> lk(registryMu);
  auto it = registry.find(pid_);
  // The own entry has expired by now, as the last shared_ptr is gone. One that has not expired was
  // put there by a later Start with the same pid and must stay.
  if (it != registry.end() && it->second.expired()) registry.erase(it);
}

core::Result<std::shared_ptr<TaskProcess>> TaskProcess::Start(const core::ProcessOptions& options) {
  auto child = core::Child::Start(options);
  if (!child) return child.error();
  auto p = std::make_shared<TaskProcess>(Key{}, std::move(*child));
  std::lock_guard<std::mutex> lk(registryMu);
  // Room for a steady load of runs from the first: no rehash while the
  // entries of a thousand tasks come and go.
  if (registry.bucket_count() < kRegistryBuckets) registry.reserve(kRegistryBuckets);
  registry.insert_or_assign(p->pid_, p);
  return p;
}

std::shared_ptr<TaskProcess> TaskProcess::Find(std::int64_t pid) {
  std::lock_guard<std::mutex> lk(registryMu);
  auto it = registry.find(static_cast<pid_t>(pid));
  return it == registry.end() ? nullptr : it->second.lock();
}

bool TaskProcess::reaped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reaped_;
}

core::Result<void> TaskProcess::Signal(int sig) {
  // Held over both the check and the send: Wait reaps and sets reaped_ under one hold of this
  // lock, so while reaped_ is false the pid still belongs to this child, even if it has already
  // ended.
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return core::Error::New("os: process already finished");
  return child_.Signal(sig);
}

core::Result<void> TaskProcess::SignalGroup(int sig) {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return core::Error::New("os: process already finished");
  return child_.SignalGroup(sig);
}

// Called with mu_ held, so registryMu is the second lock here; taking them the other way round
// elsewhere could deadlock.
void TaskProcess::markReaped(const core::ExitStatus&) {
  reaped_ = true;
  std::lock_guard<std::mutex> lk(registryMu);
  registry.erase(pid_);
}

core::Result<ProcessEnd> TaskProcess::Wait(const WaitOptions& o) {
  ProcessEnd end;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (reaped_) return core::Error::New("wait: the process was reaped already");
  }
  // The pipes are this thread's alone; killers only signal meanwhile.
  core::PumpOptions po;
  po.input = o.input;
  po.outLimit = o.outLimit;
  po.errLimit = o.errLimit;
  po.cancelFd = o.cancelFd;
  auto pumped = child_.Pump(po, end.out, end.err);
  // On this path the process is neither killed nor reaped and stays in the registry, so it can
  // still be found and signalled.
  if (!pumped) return pumped.error();
  if (*pumped == core::PumpEnd::kCancelled) {
    end.cancelled = true;
    std::lock_guard<std::mutex> lk(mu_);
    // A pgid_ of 0 means that it leads no group; then only the process itself is killed, by the
    // next call.
    if (pgid_ > 0) (void)child_.SignalGroup(SIGKILL);
    (void)child_.Signal(SIGKILL);
    child_.CloseStdin();
    child_.CloseStdout();
    child_.CloseStderr();
  }
  // The end is awaited without the lock (killers may signal meanwhile);
  // the reaping below then never blocks. A pump that ended has seen the
  // end already.
  if (*pumped != core::PumpEnd::kEnded) {
    if (auto ended = child_.AwaitExit(); !ended) return ended.error();
  }
  std::lock_guard<std::mutex> lk(mu_);
  auto st = child_.Poll();
  if (!st) return st.error();
  // Poll gives an error, an empty value while nothing could be reaped, or the status; only the
  // last goes on.
  if (!*st) return core::Error::New("wait: the process ended but could not be reaped");
  end.status = **st;
  // Still under the lock taken before Poll, so no signal can slip in between the reaping and the
  // mark.
  markReaped(end.status);
  return end;
}

// --- time limits ----------------------------------------------------------------

struct TimeLimit::State {
  core::Chan<std::monostate> disarm{0};  // closed by Disarm
};

TimeLimit::TimeLimit(std::shared_ptr<TaskProcess> process, core::Duration limit, bool group, Hooks hooks,
                     Threads& owner, core::Duration grace)
    : state_(std::make_shared<State>()) {
  // Built before process is moved into the thread's closure below.
  std::string name = "time limit " + std::to_string(process->pid());
  owner.Start(std::move(name),
              [st = state_, process = std::move(process), limit, group, hooks = std::move(hooks), grace,
               &owner](const StopSignal&) {
                std::optional<std::monostate> a, b;
                core::Chan<std::monostate> stop = owner.stopChan();
                // Ends without a signal when either channel closes before the limit is up, by
                // Disarm or by a stop of the owner. The closure shares State, so the channel
                // outlives the TimeLimit object.
                if (!core::SelectFor(limit, core::OnRecv(st->disarm, &a), core::OnRecv(stop, &b)).timed_out())
                  return;
                if (hooks.fired) hooks.fired();
                auto signal = [&](int sig) {
                  auto r = group ? process->SignalGroup(sig) : process->Signal(sig);
                  if (!r && hooks.failed) hooks.failed(sig, r.error());
                };
                signal(SIGTERM);
                // A plain pause: only the end of the cycle shortens it.
                core::SelectFor(grace, core::OnRecv(stop, &b));
                // Asked first so that a process that ended within the grace time does not reach
                // hooks.failed as a refused signal.
                if (!process->reaped()) signal(SIGKILL);
              });
}

TimeLimit::~TimeLimit() { Disarm(); }

void TimeLimit::Disarm() { state_->disarm.Close(); }

// --- kills ---------------------------------------------------------------------

core::Result<void> KillProcess(std::int64_t pid, Threads& owner, core::Duration grace) {
  if (pid <= 1 || pid == ::getpid() || !existPid(pid)) return core::Ok();
  if (auto task = TaskProcess::Find(pid)) {
    // The closure's shared_ptr keeps the process object alive through the pause. A stop request
    // shortens the pause but does not skip the SIGKILL.
    owner.Start("kill " + std::to_string(pid), [task, grace](const StopSignal& stop) {
      (void)task->Signal(SIGTERM);
      (void)stop.waitFor(grace);
      (void)task->Signal(SIGKILL);  // refused once it has been reaped
    });
    return core::Ok();
  }
  owner.Start("kill " + std::to_string(pid), [p = static_cast<pid_t>(pid), grace](const StopSignal& stop) {
    ::kill(p, SIGTERM);
    (void)stop.waitFor(grace);
    if (existPid(p)) ::kill(p, SIGKILL);
  });
  return core::Ok();
}

core::Result<void> KillProcessGroup(std::int64_t pgid, Threads& owner, core::Duration grace) {
  // Negated for kill(), a group id of 1 would become -1, which addresses every process the caller
  // may signal, and 0 would mean the caller's own group.
  if (pgid <= 1 || pgid == ::getpid() || pgid == ::getpgrp()) return core::Ok();
  // A task process that leads no group has pgid() 0 and fails this test, so the request takes the
  // plain path below.
  if (auto task = TaskProcess::Find(pgid); task && task->pgid() == pgid) {
    owner.Start("kill group " + std::to_string(pgid), [task, grace](const StopSignal& stop) {
      (void)task->SignalGroup(SIGTERM);
      (void)stop.waitFor(grace);
      (void)task->SignalGroup(SIGKILL);
    });
    return core::Ok();
  }
  auto g = static_cast<pid_t>(pgid);
  if (!existGroup(g)) return core::Ok();
  owner.Start("kill group " + std::to_string(pgid), [g, grace](const StopSignal& stop) {
    ::kill(-g, SIGTERM);
    (void)stop.waitFor(grace);
    if (existGroup(g)) ::kill(-g, SIGKILL);
  });
  return core::Ok();
}

}  // namespace xm
