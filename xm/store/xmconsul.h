// The Consul task-list store: header keys and task keys under
// <base>/<name>/, and the advisory task-list lock <base>/<name>/lastLockTime
// that serialises readers and writers in different processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.h"
#include "common/core/timefmt.h"
#include "xm/store/xmcount.h"
#include "xm/model/xmmanager.h"

namespace xm {

// Timing of the lock; the defaults are the store's, tests shorten them.
struct ConsulLockTiming {
  std::chrono::milliseconds settle{1000};      // between writing the lock and reading it back
  std::chrono::milliseconds readerWait{5000};  // between attempts of a reader
  std::chrono::milliseconds writerWait{2000};  // between attempts of a writer
  std::chrono::nanoseconds staleAfter = std::chrono::seconds(300);  // strictly older is stale
  int maxFails = 100;  // attempts that find the lock held before giving up
  // Waiting this long for a held lock logs once who owns the list and how
  // long the wait may last, so a long wait is not silent.
  std::chrono::milliseconds noticeAfter{4000};
};

// Checks a Consul base key (-base, already trimmed of slashes at both ends):
// every "/"-separated part is one path element, so no key built on it
// leaves its tree. Error: invalid Consul base "<base>": ...
core::Result<void> checkConsulBase(std::string_view base);

// The lock value: the clock in RFC 3339 form with up to nine fraction digits.
std::string consulLockValue(const core::Time& t);

// The lock of one task list. The lock is created only when absent and
// removed only with the index this process wrote (or, when stale, with the
// index it was read at), so no contender removes a lock another holds.
class ConsulTaskLock {
 public:
  ConsulTaskLock(std::string base, std::string name, ConsulLockTiming timing = {});

  // One attempt: true when this process now holds the lock; false with no
  // error when someone else holds it.
  core::Result<bool> getConsulLock();
  // Removes the lock this process holds (nothing when it holds none).
  core::Result<void> freeConsulLock();
  // Attempts until taken, waiting between attempts; fails after maxFails
  // attempts that found it held. An attempt error is returned at once.
  core::Result<void> acquire(bool reader);

  const std::string& key() const { return key_; }
  bool held() const { return index_.has_value(); }

 private:
  std::string base_, name_, key_;
  ConsulLockTiming timing_;
  // Logs that the lock is held: since when, the list's owner and the
  // longest the wait may still last (`longest` attempts' worth, or until
  // the lock turns stale when that comes first).
  void noticeHeld(bool reader, std::chrono::milliseconds longest) const;

  std::optional<std::uint64_t> index_;  // ModifyIndex of the lock we wrote
  std::string written_;                 // the value we wrote, until released
  std::string heldSince_;               // the value of the lock last found held
};

// True when <base>/<name>/lastLockTime or <base>/<name>/commonHostName can be
// read (an empty value counts). The manager form uses its consulBase.
bool existConsulTaskKeys(std::string_view base, std::string_view name);
bool existConsulTaskKeys(const Txmanager& m, std::string_view name);

// Replaces the header fields, the task list and the name map with what
// Consul holds under <base>/<name>/, under the lock.
CountResult UnmarshalConsul(Txmanager& m, std::string_view base, std::string_view name,
                            const ConsulLockTiming& timing = {});
// The same for the manager's own list: its consulBase and -name.
CountResult UnmarshalConsul(Txmanager& m, const ConsulLockTiming& timing = {});

// Replaces the stored task keys of <base>/<name>/ with the manager's tasks
// and maintains the owner header, under the lock. The new keys are written
// before the keys of tasks no longer present are removed, so a failure
// part-way leaves the earlier list readable. A stale key that cannot be
// listed or removed fails the save, naming the keys left. The base, the
// name and every task name are checked first (one path element each).
CountResult MarshalConsul(Txmanager& m, std::string_view base, std::string_view name,
                          const ConsulLockTiming& timing = {});
// The same for the manager's own list: its consulBase and -name.
CountResult MarshalConsul(Txmanager& m, const ConsulLockTiming& timing = {});

}  // namespace xm
