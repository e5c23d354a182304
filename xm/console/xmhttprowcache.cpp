#include "xm/console/xmhttprowcache.h"

#include <cstring>
#include <memory>
#include <shared_mutex>
#include <type_traits>
#include <vector>

#include "common/core/shortcopy.h"
#include "xm/model/xmstatus.h"

namespace xm {

namespace {

// A page compares every listed task's attributes, mostly short texts, so
// they are compared in place (core::SameText) instead of through calls.
using core::SameText;

bool sameAttributes(const TaskInfoEx& a, const TaskInfoEx& b) {
  return a.Version == b.Version && SameText(a.TaskName, b.TaskName) && SameText(a.Description, b.Description) &&
         SameText(a.HostType, b.HostType) && SameText(a.TaskRunType, b.TaskRunType) && a.ExeFreq == b.ExeFreq &&
         SameText(a.WorkingDir, b.WorkingDir) && SameText(a.Environment, b.Environment) &&
         a.MaxRunTime == b.MaxRunTime && SameText(a.TimeOutAction, b.TimeOutAction) &&
         SameText(a.ErrorAction, b.ErrorAction) && SameText(a.CollectorPgm, b.CollectorPgm) &&
         SameText(a.CollectorParm, b.CollectorParm) && SameText(a.CollectorType, b.CollectorType) &&
         SameText(a.Publisher, b.Publisher) && SameText(a.PublishPgm, b.PublishPgm) &&
         SameText(a.PublishParm, b.PublishParm);
}

// Under the read side of xmTiMutex.
bool sameListed(const TaskSnapshot& s, const TaskInfo& t) {
  return SameText(s.status, t.TaskStatus) && s.taskNum == t.taskNum && sameAttributes(s.a, t);
}

// What the index view's row shows: no status, no run state.
bool sameIndexRow(const TaskSnapshot& s, const TaskInfo& t) {
  return SameText(s.a.TaskName, t.TaskName) && SameText(s.a.Description, t.Description) &&
         SameText(s.a.CollectorPgm, t.CollectorPgm) && SameText(s.a.CollectorParm, t.CollectorParm);
}

// The counters compared as bytes: equal bytes are equal figures, and
// unequal bytes at worst render a row again.
static_assert(std::is_trivially_copyable_v<TTaskStats>);

// Under the task's run-state lock.
bool sameRunState(const TaskSnapshot& s, const TaskInfo& t) {
  return SameText(s.taskEndStatus, t.taskEndStatus) && s.collectorPid == t.collectorPid &&
         s.collectorPgid == t.collectorPgid && s.publisherPid == t.publisherPid &&
         s.lastCollectorPid == t.lastCollectorPid && s.lastPublisherPid == t.lastPublisherPid &&
         SameText(s.workingDirUsed, t.workingDirUsed) && s.lastCommandStartTime == t.lastCommandStartTime &&
         s.lastPublishEndTime == t.lastPublishEndTime &&
         std::memcmp(&s.stats, static_cast<const TTaskStats*>(&t), sizeof(TTaskStats)) == 0;
}

}  // namespace

void TaskRowCache::appendRows(const Txmanager& m, std::size_t view, std::string& out, const Render& render,
                              std::shared_ptr<const std::string>* shared) {
  std::unique_lock<std::mutex> lk(mu_);
  std::size_t n = 0;
  // Rows dropped or made anew: every view's block is stale.
  auto dropBlocks = [this] {
    for (auto& b : blocks_) b.reset();
  };
  {
    std::shared_lock<TaskLock> tl(xmTiMutex);
    n = m.Tasks.size();
    if (entries_.size() != n) {
      entries_.resize(n);
      dropBlocks();
    }
    for (std::size_t i = 0; i < n; ++i) {
      const TaskInfo* t = &m.Tasks[i];
      Entry& e = entries_[i];
      // A row made from inputs that were all taken together stays valid
      // while the inputs it shows are unchanged; any other change takes
      // the inputs anew and drops every row.
      const bool same = e.record == t && (view == kIndexView ? !e.rows[view].empty() && sameIndexRow(e.raw, *t)
                                                             : sameListed(e.raw, *t));
      if (!same) {
        e.record = t;
        snapshotListed(e.raw, *t);
        for (std::string& r : e.rows) r.clear();
        dropBlocks();
      }
    }
    unlockAndYield(tl);
  }
  // The records stay alive past a reload meanwhile (a cleared list keeps
  // them until the next clear), so they are read by address. The index
  // view reads no run state, and while its block stands every one of its
  // rows is there: nothing is left to look at.
  const bool allKept = view == kIndexView && blocks_[view];
  for (std::size_t i = 0; i < n && !allKept; ++i) {
    Entry& e = entries_[i];
    if (view != kIndexView || e.rows[view].empty()) {
      auto rl = e.record->lockRun();
      if (!sameRunState(e.raw, *e.record)) {
        readRunState(e.raw, *e.record, 0);
        for (std::string& r : e.rows) r.clear();
        dropBlocks();
      }
    }
    std::string& row = e.rows[view];
    if (row.empty()) {
      TaskSnapshot shown = e.raw;
      shown.a = maskedTask(std::move(shown.a));
      render(i, shown, row);
      blocks_[view].reset();
    }
  }
  if (!blocks_[view]) {
    auto block = std::make_shared<std::string>();
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) size += entries_[i].rows[view].size();
    block->reserve(size);
    for (std::size_t i = 0; i < n; ++i) *block += entries_[i].rows[view];
    blocks_[view] = std::move(block);
  }
  std::shared_ptr<const std::string> block = blocks_[view];
  lk.unlock();
  if (shared != nullptr) *shared = std::move(block);
  else out += *block;
}

}  // namespace xm
