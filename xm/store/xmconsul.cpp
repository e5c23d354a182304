#include "xm/store/xmconsul.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/config/config.h"
#include "common/consul/consul.h"
#include "common/core/env.h"
#include "common/core/text.h"
#include "xm/store/xmconflist.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmtasktext.h"
#include "xm/options/xmoptions.h"

namespace xm {

namespace {

constexpr std::string_view kLockLayout = "2006-01-02T15:04:05.999999999Z07:00";
constexpr std::string_view kTaskSegment = "zol.ops.task";
// Removals of a stale lock followed by a fresh read, per attempt; a lock that
// keeps being replaced that often counts as held.
constexpr int kStaleRounds = 5;

std::string errText(const core::Error& e) { return e ? std::string(e.text()) : std::string("<nil>"); }

// A key's value when it exists and can be read.
std::optional<std::string> readKey(const consul::APIClient& c, const std::string& key) {
  auto r = c.KVGet(key);
  if (!r || !r->has_value()) return std::nullopt;
  return (*r)->Value;
}

// Where one task list lies in Consul.
struct ListKey {
  std::string base, name;
  std::string prefix() const { return base + "/" + name + "/"; }
};

// A key prefix must stay inside the store's tree: every segment of the base
// and the list's name is one path element (the client escapes the rest).
core::Result<void> checkListKey(const ListKey& list) {
  if (auto r = checkConsulBase(list.base); !r) return r;
  return checkPathName(list.name);
}

// The stale keys a save could not remove, named in its error; a long list is
// cut after the first few.
core::Error staleKeysLeft(const std::vector<std::string>& left, const core::Error& cause) {
  constexpr std::size_t kShown = 10;
  std::string names;
  for (std::size_t i = 0; i < left.size() && i < kShown; ++i) names += (i ? ", " : "") + left[i];
  if (left.size() > kShown) names += fmt::format(" and {} more", left.size() - kShown);
  return core::Error::New(fmt::format("stale task keys left in Consul ({}): {}: {}", left.size(), names,
                                      errText(cause)));
}

// The reasons a store gave for rolling a transaction back.
core::Error txnRefused(const consul::KVTxnResult& r) {
  std::string what;
  for (const auto& e : r.Errors) what += (what.empty() ? "" : "; ") + e.What;
  return core::Error::New("Consul transaction failed: " + what);
}

// Applies ops[from, from + kMaxTxnOps) as one transaction.
core::Result<void> applyTxn(const consul::APIClient& c, const std::vector<consul::KVTxnOp>& ops, std::size_t from) {
  const std::size_t to = std::min(ops.size(), from + consul::kMaxTxnOps);
  auto r = c.KVTxnWrite(std::span<const consul::KVTxnOp>(ops).subspan(from, to - from));
  if (!r) return r.error();
  if (!r->Committed) return txnRefused(*r);
  return core::Ok();
}

// The first failure wins; a later one only when nothing failed before.
void keepFirst(core::Error& first, const core::Error& e) {
  if (!first && e) first = e;
}

}  // namespace

core::Result<void> checkConsulBase(std::string_view base) {
  std::string_view rest = base;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) {
      return core::Error::New("invalid Consul base " + core::Quote(base) +
                              ": each \"/\"-separated part is one path element (not empty, \".\" or \"..\")");
    }
    if (slash == std::string_view::npos) return core::Ok();
    rest.remove_prefix(slash + 1);
  }
}

std::string consulLockValue(const core::Time& t) { return t.Format(kLockLayout); }

ConsulTaskLock::ConsulTaskLock(std::string base, std::string name, ConsulLockTiming timing)
    : base_(std::move(base)), name_(std::move(name)), key_(base_ + "/" + name_ + "/lastLockTime"), timing_(timing) {}

core::Result<bool> ConsulTaskLock::getConsulLock() {
  auto client = consul::Client();
  if (!client) return client.error();
  core::Time now = core::Time::Now();
  std::string value = consulLockValue(now);
  auto outcome = [&](core::Result<bool> r) {
    lgd("getConsulLockName", "name", name_, "lock", value, "error", errText(r ? core::Error() : r.error()));
    return r;
  };

  std::uint64_t cas = 0;
  bool free = false;
  for (int round = 0; round < kStaleRounds && !free; ++round) {
    auto cur = client->KVGet(key_);
    if (!cur) return outcome(cur.error());
    if (!cur->has_value() || (*cur)->Value.empty()) {
      cas = cur->has_value() ? (*cur)->ModifyIndex : 0;
      free = true;
      break;
    }
    auto when = core::ParseTime(kLockLayout, (*cur)->Value);
    if (when && now.Sub(*when) <= timing_.staleAfter) {
      heldSince_ = (*cur)->Value;
      return outcome(false);
    }
    // Stale: removed only while it still is the value we judged.
    auto del = client->KVDeleteKey(key_, (*cur)->ModifyIndex);
    lgd("freeOldConsulLockName", "name", name_, "error", errText(del ? core::Error() : del.error()));
    if (!del) return outcome(del.error());
  }
  if (!free) return outcome(false);

  auto put = client->KVPut(key_, value, consul::KVWriteOptions{cas, std::nullopt});
  if (!put) return outcome(put.error());
  if (!*put) return outcome(false);  // another contender came first
  written_ = value;
  std::this_thread::sleep_for(timing_.settle);
  auto back = client->KVGet(key_);
  if (!back) return outcome(back.error());
  if (!back->has_value() || (*back)->Value != value) {
    written_.clear();
    return outcome(false);
  }
  index_ = (*back)->ModifyIndex;
  return outcome(true);
}

core::Result<void> ConsulTaskLock::freeConsulLock() {
  core::Result<void> res = core::Ok();
  if (index_ || !written_.empty()) {
    auto client = consul::Client();
    if (!client) {
      res = client.error();
    } else {
      std::optional<std::uint64_t> idx = index_;
      if (!idx) {
        // Written but never confirmed: removed only while it holds our value.
        auto cur = client->KVGet(key_);
        if (!cur) res = cur.error();
        else if (cur->has_value() && (*cur)->Value == written_) idx = (*cur)->ModifyIndex;
      }
      if (idx && res) {
        auto del = client->KVDeleteKey(key_, *idx);
        if (!del) res = del.error();
      }
    }
  }
  index_.reset();
  written_.clear();
  lgd("freeConsulLockName", "name", name_, "error", errText(res ? core::Error() : res.error()));
  return res;
}

core::Result<void> ConsulTaskLock::acquire(bool reader) {
  const std::chrono::milliseconds pause = reader ? timing_.readerWait : timing_.writerWait;
  int fails = 0;
  bool noticed = false;
  for (;;) {
    heldSince_.clear();
    auto r = getConsulLock();
    if (!r) {
      (void)freeConsulLock();
      return r.error();
    }
    if (*r) return core::Ok();
    if (++fails > timing_.maxFails)
      return core::Error::New("Consul read lock requests exceeded mamximum " + std::to_string(timing_.maxFails));
    if (!noticed && pause * (fails - 1) >= timing_.noticeAfter) {
      noticeHeld(reader, pause * (timing_.maxFails - fails + 1));
      noticed = true;
    }
    lgd("waitForLock", "base", base_, "lockfails", static_cast<std::int64_t>(fails), "error", "<nil>");
    std::this_thread::sleep_for(pause);
  }
}

void ConsulTaskLock::noticeHeld(bool reader, std::chrono::milliseconds longest) const {
  // The lock holds only its time; the list's owner header is what names a
  // host and user.
  // A lock is taken as abandoned once stale, which may end the wait sooner.
  if (auto when = core::ParseTime(kLockLayout, heldSince_)) {
    const auto untilStale = timing_.staleAfter - core::Time::Now().Sub(*when);
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(untilStale) +
                       (reader ? timing_.readerWait : timing_.writerWait);
    longest = std::clamp(bound, std::chrono::milliseconds(0), longest);
  }
  std::string owner = "unknown";
  if (auto client = consul::Client()) {
    const std::string prefix = base_ + "/" + name_ + "/";
    if (auto host = readKey(*client, prefix + "commonHostName"); host && !host->empty()) {
      owner = *host;
      if (auto user = readKey(*client, prefix + "userName"); user && !user->empty()) owner += " (user " + *user + ")";
    }
  }
  lgi(3, "waitingForConsulLock", "key", key_, "since", heldSince_.empty() ? std::string("unknown") : heldSince_,
      "owner", owner, "wait", core::FormatDuration(longest),
      "stale", core::FormatDuration(std::chrono::duration_cast<core::Duration>(timing_.staleAfter)));
}

namespace {

// Takes the list's lock, runs the operation and releases the lock; the
// first failure is the result, the release's only when nothing failed.
template <typename Op>
CountResult underLock(const ListKey& list, const ConsulLockTiming& timing, bool reader, Op op) {
  if (auto r = checkListKey(list); !r) return {0, r.error()};
  ConsulTaskLock lock(list.base, list.name, timing);
  if (auto r = lock.acquire(reader); !r) return {0, r.error()};
  CountResult res;
  auto client = consul::Client();
  if (!client) res.error = client.error();
  else op(*client, res);
  auto rel = lock.freeConsulLock();
  if (!rel) keepFirst(res.error, rel.error());
  return res;
}

void readList(Txmanager& m, const ListKey& list, const consul::APIClient& c, CountResult& res) {
  const std::string prefix = list.prefix();

  if (auto host = readKey(c, prefix + "commonHostName")) {
    m.CommonHostName = *host;
    if (auto v = readKey(c, prefix + "servType")) m.ServType = *v;
    if (auto v = readKey(c, prefix + "role")) m.InitRole = *v;
    if (auto v = readKey(c, prefix + "initImportCount"))
      if (auto n = storeDecimal(*v)) m.InitImportCount = *n;
    if (auto v = readKey(c, prefix + "port"))
      if (auto n = storeDecimal(*v)) m.Port = *n;
    if (auto v = readKey(c, prefix + "version")) m.Ver = *v;
    if (auto v = readKey(c, prefix + "userName")) m.UserName = *v;
  }
  lgd("getConsulTaskListHeader", "host", m.CommonHostName, "servtype", m.ServType, "role", m.InitRole, "icount",
      m.InitImportCount);

  m.xmTaskNames.clear();
  m.Tasks.clear();
  auto cfg = config::NewConsulConfig(c, prefix + std::string(kTaskSegment) + "/");
  if (!cfg) {
    res.error = cfg.error();
    return;
  }
  std::vector<std::string> keys;
  for (std::string& k : (*cfg)->Keys()) {
    // Folder keys (the task folder itself, or one below it) hold no attribute.
    if (k.empty() || k.back() == '/') continue;
    keys.push_back(std::move(k));
  }

  for (const std::string& key : keys) {
    auto parts = splitTaskKey(key);
    if (parts.size() < 2) {
      res.error = core::Error::New("Invalid task key length, for key:" + key);
      return;
    }
    if (parts.back() != "taskName") continue;
    std::string tsknm(parts[parts.size() - 2]);
    bool ok = m.checkNewTaskName(tsknm);
    lgd("confCheckNewTaskName", "attrName", std::string(parts.back()), "tsknm", tsknm, "ok", ok);
    res.count += static_cast<std::int64_t>(key.size());
    if (!ok) {
      res.error = core::Error::New("Duplicate name on task: " + tsknm);
      return;
    }
    if (auto named = checkPathName(tsknm); !named) {
      res.error = named.error();
      return;
    }
    if (m.Tasks.size() >= TaskList::kCapacity) {
      res.error = taskListFull();
      return;
    }
    TaskInfo t;
    t.TaskName = tsknm;
    TaskInfo* stored = m.addTask(t, kStoreRoleSet);
    lgd("confAddTask", "rb", res.count, "tsknm", tsknm, "at", storeAddress(stored));
  }

  for (const std::string& key : keys) {
    auto parts = splitTaskKey(key);
    std::string_view attr = parts.back();
    if (attr == "taskName") continue;
    std::string tsknm(parts[parts.size() - 2]);
    auto value = (*cfg)->Get(key);
    lgd("confSetTaskAttr", "tsknm", tsknm, "attrName", std::string(attr), "attrValue", value.value_or(""), "ok",
        value.has_value());
    if (!value) continue;
    auto it = m.xmTaskNames.find(tsknm);
    if (it == m.xmTaskNames.end()) {
      lgd("confGetTask", "tsknm", tsknm, "err", "Task name " + tsknm + " not found.", "tsk", storeAddress(nullptr));
      continue;
    }
    if (auto r = it->second->setTaskAttrib(attr, *value); !r)
      lgd("confsetTaskAttrib", "tsknm", tsknm, "err", r.error().text());
    res.count += static_cast<std::int64_t>(key.size());
  }
}

void writeList(Txmanager& m, const ListKey& list, const consul::APIClient& c, CountResult& res) {
  const std::string prefix = list.prefix();

  // Owner header: written whole for a new owner (or with -force); otherwise
  // only the import count moves.
  auto host = readKey(c, prefix + "commonHostName");
  if (!host || host->empty() || u.force) {
    std::string owner = taskListOwnerHost();
    const std::pair<const char*, std::string> header[] = {
        {"commonHostName", owner}, {"servType", u.servtype},           {"role", u.role},
        {"initImportCount", "1"},  {"port", std::to_string(m.Port)},  {"version", "1"},
        {"userName", core::UserName(::geteuid())}};
    for (const auto& [k, v] : header) (void)c.KVPut(prefix + k, v);
    lgd("newConsulTaskListOwner", "host", owner, "servtype", u.servtype, "role", u.role);
  } else {
    auto count = readKey(c, prefix + "initImportCount");
    if (!count) {
      (void)c.KVPut(prefix + "initImportCount", "1");
      lgd("importCountReset", "host", *host, "servtype", readKey(c, prefix + "servType").value_or(""), "role",
          readKey(c, prefix + "role").value_or(""));
    } else {
      std::int64_t uc = storeDecimal(*count).value_or(0);
      // A stored count at the largest value stays there.
      if (uc == INT64_MAX) lge("importCountAtMaximum", "count", uc);
      else uc += 1;
      auto put = c.KVPut(prefix + "initImportCount", std::to_string(uc));
      if (!put) lgd("importCountIncFailed", "host", *host, "uc", uc, "error", put.error().text());
    }
  }

  const std::string taskPrefix = prefix + std::string(kTaskSegment) + "/";
  const std::string relPrefix = list.name + "/" + std::string(kTaskSegment) + "/";
  std::map<std::string, std::string, std::less<>> values;
  for (std::size_t i = 0; i < m.Tasks.size(); ++i) {
    const TaskInfo& t = m.Tasks[i];
    for (std::string_view attr : kStoreAttrOrder) {
      values[relPrefix + t.TaskName + "/" + std::string(attr)] = findTaskAttr(attr)->get(t);
    }
  }
  for (const auto& [k, v] : values) res.count += static_cast<std::int64_t>(k.size() + v.size());

  // The keys stored before, so that those of tasks no longer in the list can
  // go once the new list is complete.
  auto before = c.KVKeys(taskPrefix, "");
  if (!before) {
    lgw("consulKVDelete", "delkey", taskPrefix, "error", before.error().text());
  }

  // The new keys in transactions, in key order, each all or nothing; the
  // first that fails ends the save before any old key goes.
  std::vector<consul::KVTxnOp> sets;
  sets.reserve(values.size());
  // Only the keys of the map are looked at from here on.
  for (auto& [k, v] : values) sets.push_back({"set", list.base + "/" + k, std::move(v), std::nullopt, 0});
  core::Error loadErr;
  for (std::size_t i = 0; i < sets.size() && !loadErr; i += consul::kMaxTxnOps) {
    if (auto r = applyTxn(c, sets, i); !r) loadErr = r.error();
  }
  lgd("consulKVLoad", "base", list.base, "prefix", relPrefix, "error", errText(loadErr));
  if (loadErr) {
    res.error = loadErr;
    return;
  }

  // Stale keys that stay would merge the old list into the new one, so a
  // save that cannot find or remove them has failed.
  if (!before) {
    res.error = core::Error::Context("stale task keys under " + taskPrefix + " not listed", before.error());
    return;
  }
  // Looked up by hash: a list of thousands of tasks has a hundred thousand
  // keys, and a search of the ordered map compares long common prefixes.
  std::unordered_set<std::string_view> wanted;
  if (!before->empty()) {
    wanted.reserve(values.size());
    for (const auto& [k, v] : values) wanted.insert(k);
  }
  std::vector<consul::KVTxnOp> deletes;
  for (const std::string& key : *before) {
    if (key.empty() || key.back() == '/') continue;  // folder keys stay
    if (wanted.contains(std::string_view(key).substr(list.base.size() + 1))) continue;
    lgd("consulKVDeleteKey", "delkey", key);
    deletes.push_back({"delete", key, "", std::nullopt, 0});
  }
  std::vector<std::string> left;
  core::Error cause;
  for (std::size_t i = 0; i < deletes.size(); i += consul::kMaxTxnOps) {
    auto del = applyTxn(c, deletes, i);
    if (del) continue;
    for (std::size_t j = i; j < std::min(deletes.size(), i + consul::kMaxTxnOps); ++j) {
      lgw("consulKVDelete", "delkey", deletes[j].Key, "error", del.error().text());
      left.push_back(deletes[j].Key);
    }
    if (!cause) cause = del.error();
  }
  if (!left.empty()) res.error = staleKeysLeft(left, cause);
}

}  // namespace

bool existConsulTaskKeys(std::string_view base, std::string_view name) {
  if (!checkListKey({std::string(base), std::string(name)})) return false;
  std::string prefix = std::string(base) + "/" + std::string(name) + "/";
  return consul::KVGet(prefix + "lastLockTime").has_value() || consul::KVGet(prefix + "commonHostName").has_value();
}

bool existConsulTaskKeys(const Txmanager& m, std::string_view name) { return existConsulTaskKeys(m.consulBase, name); }

CountResult UnmarshalConsul(Txmanager& m, std::string_view base, std::string_view name,
                            const ConsulLockTiming& timing) {
  ListKey list{std::string(base), std::string(name)};
  return underLock(list, timing, true, [&](const consul::APIClient& client, CountResult& res) {
    readList(m, list, client, res);
  });
}

CountResult MarshalConsul(Txmanager& m, std::string_view base, std::string_view name,
                          const ConsulLockTiming& timing) {
  ListKey list{std::string(base), std::string(name)};
  // Each task name becomes one key segment; nothing is written, not even
  // the lock, when one would lead out of the list's tree.
  for (std::size_t i = 0; i < m.Tasks.size(); ++i)
    if (auto r = checkPathName(m.Tasks[i].TaskName); !r) return {0, r.error()};
  return underLock(list, timing, false, [&](const consul::APIClient& client, CountResult& res) {
    writeList(m, list, client, res);
  });
}

CountResult UnmarshalConsul(Txmanager& m, const ConsulLockTiming& timing) {
  return UnmarshalConsul(m, m.consulBase, u.name, timing);
}

CountResult MarshalConsul(Txmanager& m, const ConsulLockTiming& timing) {
  return MarshalConsul(m, m.consulBase, u.name, timing);
}

}  // namespace xm
