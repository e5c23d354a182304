/*
 * Builds and maintains the one process-wide manager record: its header fields, the segmented task
 * list, the name map and the memory figures. InitManager empties the list and the map and fills
 * the header from its arguments and the options; tasks then enter through addTask or, while the
 * agent runs, addNonPersistentTask. Both append a copy under xmTiMutex and map its name to the
 * stored record, so the map holds pointers into the list and the two have to be emptied together.
 * The memory figures have a mutex of their own and are replaced as one set.
 */
#include "xm/model/xmmanager.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/core/env.h"
#include "common/core/path.h"
#include "common/core/uniquefd.h"
#include "common/sysutil/hostname.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"
#include "xm/model/xmstatus.h"
#include "xm/os/xmcommand.h"

namespace xm {

Txmanager Xmanager;

// --- TaskList ------------------------------------------------------------

TaskList::TaskList() = default;

TaskInfo* TaskList::append(const TaskInfo& t) {
  // Relaxed is enough because callers keep other appends out. The block is found by division and
  // the slot by remainder: record 450 goes to block 2, slot 50.
  std::size_t n = size_.load(std::memory_order_relaxed);
  if (n >= kSegment * kMaxSegments) return nullptr;
  auto& seg = segs_[n / kSegment];
  if (!seg) seg = std::make_unique<TaskInfo[]>(kSegment);
  TaskInfo* slot = &seg[n % kSegment];
  *slot = t;
  // Raised only after the record is fully written. The release store pairs with the acquire load
  // in size(), so a reader that sees n + 1 also sees the block pointer and the record's contents.
  size_.store(n + 1, std::memory_order_release);
  return slot;
}

void TaskList::clear() {
  // Frees the blocks that the previous clear retired, so a pointer into the list survives one
  // clear and dangles after the second. The moves below leave null entries in segs_, which makes
  // append allocate new blocks instead of reusing retired ones.
  retired_.clear();
  for (auto& seg : segs_)
    if (seg) retired_.push_back(std::move(seg));
  size_.store(0, std::memory_order_release);
}

// --- construction ----------------------------------------------------------

namespace {

std::string addressText(const void* p) { return fmt::format("{}", p); }

// "Name:   value" lines of /proc/self/status.
std::uint64_t procStatusField(const std::string& status, std::string_view key, std::uint64_t scale) {
  // The newline ties the key to the start of a line, so the caller has to put one before the text
  // for the first line to match too.
  auto pos = status.find("\n" + std::string(key) + ":");
  if (pos == std::string::npos) return 0;
  // pos is at the newline, so key length plus 2 steps over it, the key and the colon; strtoull
  // skips the blanks and stops at the unit. "VmStk: 132 kB" with scale 1024 gives 135168.
  return std::strtoull(status.c_str() + pos + key.size() + 2, nullptr, 10) * scale;
}

}  // namespace

Txmanager& InitManager(std::string_view name, std::string_view pgmVersion, std::string_view listVersion) {
  Txmanager& m = Xmanager;
  m.shutDown = true;
  m.xmCommand = core::Chan<std::string>(0);
  m.bkChan = core::Chan<bkmsg>(kCompletionRoom);
  m.NextTaskNumber = 1;
  m.xmTaskNames.clear();
  m.Tasks.clear();

  m.ResourceType = "taskmanager";
  m.Ver = std::string(listVersion);
  m.exePath = getExePath();
  m.TimeStamp = std::chrono::system_clock::now();
  m.ManagerName = std::string(name);
  m.XmPgmVer = std::string(pgmVersion);
  m.OSType = "linux";
  m.CommonHostName = sysutil::Hostname();
  m.ServType = u.servtype;
  m.InitRole = u.role;
  m.Port = u.port;
  m.InitImportCount = 0;
  m.UserName = core::UserName(::geteuid());

  m.getRuntimeStats();

  // With an empty spool path both spoolLoc and the environment variable keep what they had.
  if (!u.spoolpath.empty()) {
    m.spoolLoc = core::Join(u.spoolpath, u.name);
    // Written once: later passes of the run loop find it set already, and
    // other threads may be reading the environment by then.
    const char* cur = std::getenv("KIV_SPOOL_LOC");
    if (cur == nullptr || m.spoolLoc != cur) {
      ::setenv("KIV_SPOOL_LOC", m.spoolLoc.c_str(), 1);
      core::EnvironmentChanged();  // the run environments kept for the tasks are made again
    }
  }
  ::malloc_trim(0);
  return m;
}

// --- the name map and additions ------------------------------------------------

core::Error taskListFull() {
  return core::Error::New("task list full: more than " + std::to_string(TaskList::kCapacity) + " tasks");
}

bool Txmanager::checkNewTaskName(std::string_view name) const {
  return name.find(' ') == std::string_view::npos && !xmTaskNames.contains(std::string(name));
}

// An entry is not replaced: the first record to claim a name keeps it. The pointer has to be that
// of the record in Tasks, since the map outlives a caller's own copy.
bool Txmanager::mapNewTaskName(std::string_view name, TaskInfo* task) {
  if (!checkNewTaskName(name)) return false;
  xmTaskNames.emplace(std::string(name), task);
  return true;
}

core::Result<void> Txmanager::mapTaskNames() {
  xmTaskNames.clear();
  // Each refusal overwrites this one, and the loop goes on so that the remaining tasks are still
  // mapped.
  core::Error last;
  for (std::size_t i = 0; i < Tasks.size(); ++i) {
    TaskInfo& t = Tasks[i];
    if (mapNewTaskName(t.TaskName, &t)) continue;
    last = core::Error::New("Duplicate name on task: " + t.TaskName);
    lge("taskDuplicateTaskName", "tid", static_cast<std::int64_t>(i), "name", t.TaskName);
  }
  if (last) return last;
  return core::Ok();
}

TaskInfo* Txmanager::addTask(const TaskInfo& task, std::string_view roleSet) {
  std::string roles(roleSet);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : roles) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A substring search in which only the role set is upper-cased, so u.role has to be in upper
  // case to match. "iot,etl" becomes "IOT,ETL", where "ETL" is found at position 4.
  if (roles.find(u.role) == std::string::npos) return nullptr;
  std::unique_lock<TaskLock> lk(xmTiMutex);
  TaskInfo* stored = Tasks.append(task);
  std::size_t pos = Tasks.size() - 1;
  // No yield here: a list load appends every task in a row, and on a busy
  // machine each yield can cost a whole time slice (minutes for a large list).
  lk.unlock();
  if (stored == nullptr) return nullptr;
  // The result is ignored on purpose of the return value: a task whose name is refused stays in
  // the list and is still returned, only without a map entry.
  mapNewTaskName(stored->TaskName, stored);
  lgd("appendTaskAddr", "tp", static_cast<std::int64_t>(pos), "rtaddr", addressText(stored));
  return stored;
}

core::Result<TaskInfo*> Txmanager::addNonPersistentTask(const TaskInfo& task) {
  TaskInfo copy = task;
  copy.NonPersistent = true;
  // Stopped before it is visible, so the scheduler dispatches it at its next
  // pass and a walker never sees a half-made record.
  copy.TaskStatus = std::string(kStopped);
  std::unique_lock<TaskLock> lk(xmTiMutex);
  // The check, the append and the mapping share one hold of the lock, so two adds of the same name
  // cannot both pass.
  if (!checkNewTaskName(copy.TaskName)) {
    unlockAndYield(lk);
    return core::Error::New("Duplicate name on task: " + copy.TaskName);
  }
  TaskInfo* stored = Tasks.append(copy);
  if (stored == nullptr) {
    unlockAndYield(lk);
    return core::Error::New(fmt::format("Task list full: {} tasks", Tasks.size()));
  }
  std::size_t pos = Tasks.size() - 1;
  xmTaskNames.emplace(stored->TaskName, stored);
  unlockAndYield(lk);
  lgd("appendTaskAddr", "tp", static_cast<std::int64_t>(pos), "rtaddr", addressText(stored));
  return stored;
}

void Txmanager::setAllMissingDefaults() {
  for (std::size_t i = 0; i < Tasks.size(); ++i) Tasks[i].setMissingDefaults();
}

void Txmanager::printTasks(std::ostream& out) const {
  for (std::size_t i = 0; i < Tasks.size(); ++i) {
    TaskInfo copy = Tasks[i];
    copy.printTask(out);
  }
}

// --- memory figures ---------------------------------------------------------

void Txmanager::getRuntimeStats() {
  struct mallinfo2 mi = ::mallinfo2();
  std::string status;
  {
    std::ifstream f("/proc/self/status");
    status.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    status.insert(0, "\n");
  }
  TxmSysUsage s;
  // hblkhd counts blocks mapped outside the arena, so it is added to both the obtained and the
  // used figure. With arena 10 MB, hblkhd 4 MB and uordblks 6 MB, HeapSys is 14 MB and HeapInuse
  // 10 MB.
  s.HeapSys = mi.arena + mi.hblkhd;
  s.HeapInuse = mi.uordblks + mi.hblkhd;
  s.HeapIdle = mi.fordblks;
  s.HeapReleased = 0;
  s.Sys = s.HeapSys;
  s.Alloc = s.HeapInuse;
  s.StackInuse = procStatusField(status, "VmStk", 1024);
  s.StackSys = s.StackInuse;
  s.Sys += s.StackSys;

  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on. If the call fails,
  // hardware_concurrency is asked instead; that may return 0, so the count is held at 1 or more.
  std::int64_t cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cpus <= 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  auto threads = static_cast<std::int64_t>(procStatusField(status, "Threads", 1));

  // Everything slow is done by now, so readers in runtimeStats wait only for a copy and cannot see
  // figures of two refreshes mixed.
  std::lock_guard<std::mutex> lk(statsMu_);
  static_cast<TxmSysUsage&>(*this) = s;
  NumCPU = cpus;
  numThreads = threads;
}

TxmRuntimeStats Txmanager::runtimeStats() const {
  std::lock_guard<std::mutex> lk(statsMu_);
  return TxmRuntimeStats{static_cast<const TxmSysUsage&>(*this), NumCPU, numThreads.load()};
}

core::Result<void> Txmanager::dumpHeap(std::string_view fileName) {
  if (fileName.empty()) return core::Ok();
  std::string name(fileName);
  // A new file only, never through a link and readable by the agent's user
  // alone: the dump shows the process's memory layout.
  core::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return core::OSError("open", name, errno);
  FILE* f = ::fdopen(fd.get(), "w");
  // On this path fd still owns the descriptor and closes it on return; once it is released below,
  // fclose does that.
  if (f == nullptr) return core::OSError("open", name, errno);
  (void)fd.release();  // the stream owns it now
  ::malloc_info(0, f);
  std::fclose(f);
  return core::Ok();
}

// NonPersistent is left at its default here; addNonPersistentTask sets it on the copy it stores.
TaskInfo createNonPersistentTask() {
  TaskInfo t;
  t.Version = 1;
  t.TaskName = "TaskExample";
  t.Description = "Non-persistent task";
  t.HostType = "any";
  t.TaskRunType = "once";
  t.ExeFreq.SetString("0s");
  t.CollectorPgm = "kiv-stress";
  t.CollectorParm = "-version";
  t.CollectorType = "zol";
  t.MaxRunTime = TaskDuration(std::chrono::seconds(120));
  t.TimeOutAction = "cancel";
  t.ErrorAction = "cancel";
  t.Publisher = "amqp";
  t.PublishPgm = "zol-event-pub";
  t.PublishParm = "-exchange zol.metric";
  t.TaskStatus = std::string(kStopped);
  return t;
}

}  // namespace xm
