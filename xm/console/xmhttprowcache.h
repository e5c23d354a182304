// The task list page's rendered rows, kept per task record and view while
// the inputs of the row stay what they were: a page of a thousand tasks
// then costs a comparison per task instead of masking, escaping and link
// encoding each row again.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "xm/console/xmhttputil.h"

namespace xm {

class TaskRowCache {
 public:
  // Makes the row of the task at `pos` from its snapshot, masked.
  using Render = std::function<void(std::size_t pos, const TaskSnapshot& t, std::string& row)>;

  // Appends the row of view number `view` (below kViews) of every listed
  // task to `out`, rendering only the rows whose inputs changed since they
  // were rendered. The attributes, status and run number are read under
  // one hold of the read side of xmTiMutex, the rest under each task's
  // run-state lock, never both at once. A view's rows must not depend on
  // anything else (the clock, say). With `shared`, the rows are given
  // there, as the cache's own piece, instead of being appended.
  void appendRows(const Txmanager& m, std::size_t view, std::string& out, const Render& render,
                  std::shared_ptr<const std::string>* shared = nullptr);

  static constexpr std::size_t kViews = 8;
  // The view whose rows show only the position, name, description and
  // command of a task.
  static constexpr std::size_t kIndexView = 0;

 private:
  // The rows of the list's position; the record they were made from, so
  // that a reloaded list is rendered anew.
  // What every page reads of an entry (the record and the rows) comes
  // first, so that it shares the entry's first cache lines: a page walks
  // a thousand entries, far more than the processor's caches keep.
  struct Entry {
    const TaskInfo* record = nullptr;
    std::string rows[kViews];  // "" until rendered
    TaskSnapshot raw;  // the inputs the rows were made from, unmasked, no outputs
  };

  std::mutex mu_;  // held for a whole page; taken inside xmTiMutex and run-state locks, never the other way
  std::vector<Entry> entries_;  // by position in the list
  // Each view's rows of the whole list in one piece, appended with one copy
  // instead of one per row, and after mu_ is released; null once a row of
  // the list was made anew. A page still copying a replaced one keeps it.
  std::shared_ptr<const std::string> blocks_[kViews];
};

}  // namespace xm
