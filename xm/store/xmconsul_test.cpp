/*
 * Runs the Consul task-list store against an in-process test server and judges it by the keys,
 * request log and logged text left behind, not only by the returned results. The fixture points
 * the Consul client at that server and sets the list name and role; tests then save or load
 * through managers, or contend for the lock directly. Many tests also plant keys or faults in the
 * server between two calls, so one save's state becomes the next call's input. Most save and load
 * tests end by checking that the lock key is gone.
 */
#include "xm/store/xmconsul.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/consul/consul.h"
#include "testing/consul_testenv.h"
#include "testing/consul_test_server.h"
#include "xm/xm_testenv.h"
#include "xm/store/xmconflist.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using namespace std::chrono_literals;

// Only the waits are shortened; the stale limit stays at 300 s, so locks planted with ages near
// that limit are judged as under the default timing. 100 attempts of 20 ms allow about 2 s of
// waiting, which the held-lock test relies on. noticeAfter is left at its default.
constexpr ConsulLockTiming kFast{20ms, 20ms, 20ms, std::chrono::seconds(300), 100};
constexpr const char* kLock = "config/ops-agent/lastLockTime";
// The trailing slash lets this serve as a prefix for task keys and also as the name of the folder
// key itself.
constexpr const char* kTasks = "config/ops-agent/zol.ops.task/";

class ConsulStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server address must be set before Initialize, so that the client is set up against the
    // test server.
    env_.UseServer(server_.address(), "");
    consul::Initialize();
    // The calls that take no name work on the list named here. The role has to be an admitted one,
    // since loading under another role succeeds but yields no tasks.
    u.name = "ops-agent";
    u.role = "NUVA";
  }
  void TearDown() override { consul::Initialize(); }

  // Starts empty, so whatever a test finds in it after a load came from the store.
  std::unique_ptr<Txmanager> manager() {
    auto m = std::make_unique<Txmanager>();
    m->consulBase = "config";
    return m;
  }

  ztest::ConsulTestServer server_;
  consul::testenv::CleanEnv env_;
  testenv::OptionsGuard guard_;
};

TEST_F(ConsulStoreTest, SaveThenLoadGivesTheSameList) {
  auto m = testenv::twoTaskList();
  m->consulBase = "config";
  EXPECT_FALSE(existConsulTaskKeys(*m, "ops-agent"));
  CountResult w = MarshalConsul(*m, kFast);
  ASSERT_TRUE(w.ok()) << w.error.text();
  EXPECT_TRUE(existConsulTaskKeys(*m, "ops-agent"));
  EXPECT_FALSE(server_.GetKey(kLock)) << "the lock is released";
  EXPECT_EQ(server_.GetKey("config/ops-agent/initImportCount")->value, "1");
  EXPECT_EQ(server_.GetKey("config/ops-agent/commonHostName")->value, "testhost");
  EXPECT_EQ(server_.GetKey("config/ops-agent/zol.ops.task/flush/description")->value, "");

  // The two counts differ by design. A save counts each key from the list name on, plus its value;
  // a load counts only the key below the task folder. For cpu/command that is 23 + 11 = 34 bytes
  // plus the value when written, but 11 when read. The base is in neither.
  std::int64_t written = 0, read = 0;
  for (std::size_t i = 0; i < m->Tasks.size(); ++i) {
    for (std::string_view a : kStoreAttrOrder) {
      std::string rel = m->Tasks[i].TaskName + "/" + std::string(a);
      written += static_cast<std::int64_t>(("ops-agent/zol.ops.task/" + rel).size() +
                                           findTaskAttr(a)->get(m->Tasks[i]).size());
      read += static_cast<std::int64_t>(rel.size());
    }
  }
  EXPECT_EQ(w.count, written);

  auto back = manager();
  CountResult r = UnmarshalConsul(*back, kFast);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.count, read);
  EXPECT_EQ(testenv::taskLines(*back), testenv::taskLines(*m));
  EXPECT_EQ(back->CommonHostName, "testhost");
  EXPECT_EQ(back->Port, 7081);
  EXPECT_EQ(back->InitImportCount, 1);
  EXPECT_EQ(back->xmTaskNames.size(), 2u);
  EXPECT_FALSE(server_.GetKey(kLock));
}

TEST_F(ConsulStoreTest, LaterSavesKeepTheOwnerRaiseTheCountAndDropRemovedTasks) {
  auto m = testenv::twoTaskList();
  m->consulBase = "config";
  ASSERT_TRUE(MarshalConsul(*m, kFast).ok());
  // Values that a save from this host would not write itself, so a second save that overwrote the
  // owner header would show.
  server_.SetKey("config/ops-agent/commonHostName", "owner.example");
  server_.SetKey("config/ops-agent/port", "1234");

  // Holds flush but not cpu, so the save must rewrite one task and drop the other.
  auto one = manager();
  TaskInfo t;
  t.TaskName = "flush";
  t.CollectorPgm = "@flushTasks";
  one->Tasks.append(t);
  ASSERT_TRUE(MarshalConsul(*one, kFast).ok());
  EXPECT_EQ(server_.GetKey("config/ops-agent/initImportCount")->value, "2");
  EXPECT_EQ(server_.GetKey("config/ops-agent/commonHostName")->value, "owner.example");
  EXPECT_EQ(server_.GetKey("config/ops-agent/port")->value, "1234");
  EXPECT_FALSE(server_.GetKey("config/ops-agent/zol.ops.task/cpu/taskName"));

  // A stored count that is not a number does not fail the save; counting starts again at 1.
  server_.SetKey("config/ops-agent/initImportCount", "abc");
  auto empty = manager();
  ASSERT_TRUE(MarshalConsul(*empty, kFast).ok());
  EXPECT_EQ(server_.GetKey("config/ops-agent/initImportCount")->value, "1");
  // rfind with position 0 returns 0 exactly when the key starts with the prefix, so no task key
  // may remain.
  for (const auto& e : server_.Entries()) EXPECT_NE(e.key.rfind(kTasks, 0), 0u) << e.key;
  // With the lock released and the tasks gone, it is the surviving commonHostName that makes the
  // list count as existing.
  EXPECT_TRUE(existConsulTaskKeys(*empty, "ops-agent"));
}

TEST_F(ConsulStoreTest, ASaveThatFailsPartWayLeavesTheEarlierListLoadable) {
  // Four tasks are 68 keys: two transactions, the second of which fails,
  // answered with an error status or rolled back by the store.
  struct Case {
    std::string name;
    ztest::Fault fault;
    std::string error;
  } cases[] = {
      {"error status", {.method = "PUT", .path_prefix = "/v1/txn", .nth = 2, .times = 0, .status = 500},
       "Unexpected response code: 500"},
      {"rolled back",
       {.method = "PUT", .path_prefix = "/v1/txn", .nth = 2, .times = 0, .status = 409,
        .body = R"({"Results":null,"Errors":[{"OpIndex":3,"What":"store is read-only"}]})"},
       "Consul transaction failed: store is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves a half-written list behind, which would otherwise mix with this
    // one.
    for (const auto& e : server_.Entries()) server_.DeleteKey(e.key);
    auto m = testenv::twoTaskList();
    m->consulBase = "config";
    ASSERT_TRUE(MarshalConsul(*m, kFast).ok());

    auto next = manager();
    // Each task has 17 keys, sent in byte order. The first 64 cover cpu, t1 and t2 (51 keys) and
    // 13 of zzz; the last four, zzz/taskName among them, fall into the second transaction. flush
    // is left out on purpose, as the stale task.
    for (const char* name : {"cpu", "t1", "t2", "zzz"}) {
      TaskInfo t;
      t.TaskName = name;
      t.CollectorPgm = std::string("kiv-") + name;
      next->Tasks.append(t);
    }
    server_.AddFault(c.fault);
    // Cleared after the first save, so the count of two transactions below belongs to the failing
    // save alone.
    server_.log().clear();
    CountResult w = MarshalConsul(*next, kFast);
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error.text().find(c.error), std::string::npos) << w.error.text();
    EXPECT_FALSE(server_.GetKey(kLock)) << "released after the failure";
    EXPECT_EQ(server_.log().Count("PUT", "/v1/txn"), 2u) << "nothing sent after the failed transaction";
    server_.ClearFaults();
    // The first transaction is in the store, none of the second.
    EXPECT_TRUE(server_.GetKey(std::string(kTasks) + "zzz/command"));
    EXPECT_FALSE(server_.GetKey(std::string(kTasks) + "zzz/taskName"));

    auto back = manager();
    CountResult r = UnmarshalConsul(*back, kFast);
    ASSERT_TRUE(r.ok()) << r.error.text();
    // flush is not in the new list, so finding it proves that removal had not begun when the write
    // failed.
    ASSERT_EQ(back->xmTaskNames.count("flush"), 1u) << "a stale key went before the new list was complete";
    EXPECT_EQ(back->xmTaskNames.at("flush")->CollectorPgm, "@flushTasks");
    // Its command key was stored but its taskName was not, and a task without taskName is skipped
    // on load.
    EXPECT_EQ(back->xmTaskNames.count("zzz"), 0u);
  }
}

TEST_F(ConsulStoreTest, SavesGoInOrderedTransactionsOfAtMost64Keys) {
  // 10 tasks, 170 keys: three transactions; then a list of one task, whose
  // save removes the keys of the nine others in transactions too.
  auto m = manager();
  for (int i = 0; i < 10; ++i) {
    TaskInfo t;
    t.TaskName = "task" + std::to_string(i);
    t.CollectorPgm = "kiv-" + std::to_string(i);
    m->Tasks.append(t);
  }
  // Collects the keys of each logged transaction in sending order. It expects the same verb in
  // every operation, so it suits a log with no mixed work, such as the first save into an empty
  // store.
  auto opsOf = [&](const std::string& verb) {
    std::vector<std::vector<std::string>> txns;
    for (const auto& e : server_.log().entries()) {
      if (e.method != "PUT" || e.path != "/v1/txn") continue;
      auto body = nlohmann::json::parse(e.body);
      std::vector<std::string> keys;
      for (const auto& op : body) {
        EXPECT_EQ(op["KV"]["Verb"], verb);
        keys.push_back(op["KV"]["Key"]);
      }
      txns.push_back(keys);
    }
    return txns;
  };
  ASSERT_TRUE(MarshalConsul(*m, kFast).ok());
  auto sets = opsOf("set");
  // 170 keys split as 64 + 64 + 42.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].size(), 64u);
  EXPECT_EQ(sets[1].size(), 64u);
  EXPECT_EQ(sets[2].size(), 42u);
  std::vector<std::string> all;
  for (const auto& t : sets) all.insert(all.end(), t.begin(), t.end());
  // Checked on the joined list, so the order must hold across transaction borders as well as
  // inside them.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 170u);
  // Task keys must travel in transactions only; the prefix keeps header and lock requests out of
  // this check.
  EXPECT_EQ(server_.log().Count("PUT", std::string("/v1/kv/") + kTasks), 0u);
  EXPECT_EQ(server_.GetKey(std::string(kTasks) + "task7/command")->value, "kiv-7");
  EXPECT_EQ(server_.GetKey(std::string(kTasks) + "task7/description")->value, "");

  auto one = manager();
  TaskInfo t;
  t.TaskName = "task3";
  one->Tasks.append(t);
  server_.log().clear();
  ASSERT_TRUE(MarshalConsul(*one, kFast).ok());
  auto txns = server_.log().entries();
  std::size_t deleted = 0, deletes = 0;
  for (const auto& e : txns) {
    if (e.path != "/v1/txn") continue;
    auto body = nlohmann::json::parse(e.body);
    // The first operation's verb classifies the whole transaction, which skips the one that writes
    // task3's 17 keys.
    if (body.at(0)["KV"]["Verb"] != "delete") continue;
    ++deletes;
    EXPECT_LE(body.size(), 64u);
    deleted += body.size();
  }
  // Nine removed tasks of 17 keys each go as 64 + 64 + 25.
  EXPECT_EQ(deletes, 3u);  // 153 stale keys
  EXPECT_EQ(deleted, 153u);
  std::size_t left = 0;
  for (const auto& e : server_.Entries()) left += e.key.rfind(kTasks, 0) == 0;
  EXPECT_EQ(left, 17u);
  EXPECT_EQ(server_.log().Count("DELETE", std::string("/v1/kv/") + kTasks), 0u);
}

TEST_F(ConsulStoreTest, FolderKeysDoNotBreakReadingOrSaving) {
  auto m = testenv::twoTaskList();
  m->consulBase = "config";
  ASSERT_TRUE(MarshalConsul(*m, kFast).ok());
  // Neither key names a task attribute: the first is empty below the task folder, the second ends
  // after the task name. A load must pass over them, although a key such as "orphan" is an error.
  server_.SetKey(kTasks, "");
  server_.SetKey(std::string(kTasks) + "cpu/", "");
  auto back = manager();
  CountResult r = UnmarshalConsul(*back, kFast);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(back->Tasks.size(), 2u);
  ASSERT_TRUE(MarshalConsul(*back, kFast).ok());
  EXPECT_TRUE(server_.GetKey(kTasks));
}

TEST_F(ConsulStoreTest, BadTaskKeysEndTheReadAndReleaseTheLock) {
  struct Case {
    std::string key;
    const char* error;
    std::size_t tasks;
  } cases[] = {
      // Keys are taken in byte order: "a/taskName" comes before "orphan"
      // and after "a b/taskName".
      {"orphan", "Invalid task key length, for key:orphan", 1},
      {"a b/taskName", "Duplicate name on task: a b", 0},
  };
  for (const Case& c : cases) {
    server_.SetKey(std::string(kTasks) + "a/taskName", "a");
    server_.SetKey(std::string(kTasks) + c.key, "x");
    auto m = manager();
    CountResult r = UnmarshalConsul(*m, kFast);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error.text(), c.error);
    EXPECT_EQ(m->Tasks.size(), c.tasks);
    EXPECT_FALSE(server_.GetKey(kLock));
    // Only the bad key goes; a/taskName stays for the next case and for the checks after the loop.
    server_.DeleteKey(std::string(kTasks) + c.key);
  }

  // Without commonHostName the header stays; a task without taskName is not
  // loaded; a role outside the admitted set loads nothing.
  server_.SetKey(std::string(kTasks) + "b/command", "kiv-b");
  auto m = manager();
  // A value the store does not hold, to show that the load leaves the header untouched.
  m->Port = 42;
  ASSERT_TRUE(UnmarshalConsul(*m, kFast).ok());
  EXPECT_EQ(m->Port, 42);
  ASSERT_EQ(m->Tasks.size(), 1u);
  EXPECT_EQ(m->Tasks[0].TaskName, "a");
  // The manager still holds task a from the load before, so reaching zero shows that the old list
  // is dropped even when nothing is admitted.
  u.role = "XYZ";
  ASSERT_TRUE(UnmarshalConsul(*m, kFast).ok());
  EXPECT_EQ(m->Tasks.size(), 0u);
}

TEST_F(ConsulStoreTest, ReadFailuresAreReturned) {
  server_.SetKey(std::string(kTasks) + "a/taskName", "a");
  testenv::failConsulReads(server_);
  auto m = manager();
  CountResult r = UnmarshalConsul(*m, kFast);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.count, 0);
  EXPECT_NE(r.error.text().find("500"), std::string::npos) << r.error.text();
  EXPECT_FALSE(server_.GetKey(kLock));
}

TEST_F(ConsulStoreTest, StaleLocksAreTakenOverAndFreshOnesAreHeld) {
  // Ages are measured from this one reading. 301 s is past the 300 s limit; 290 s leaves 10 s for
  // the test to run, and its UTC form shows that the offset in the text does not matter. A future
  // time has a negative age, so it is not stale, while text that is no time counts as stale.
  core::Time now = core::Time::Now();
  struct Case {
    std::string value;
    bool taken;
  } cases[] = {
      {consulLockValue(now.Add(-std::chrono::seconds(301))), true},
      {consulLockValue(now.Add(-std::chrono::seconds(290)).UTC()), false},
      {consulLockValue(now.Add(std::chrono::seconds(100))), false},  // a clock running ahead
      {"not a time", true},
      {"", true},
  };
  for (const Case& c : cases) {
    server_.SetKey(kLock, c.value);
    ConsulTaskLock lock("config", "ops-agent", kFast);
    auto r = lock.getConsulLock();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.taken) << c.value;
    if (c.taken) {
      EXPECT_NE(server_.GetKey(kLock)->value, c.value);
      ASSERT_TRUE(lock.freeConsulLock());
      EXPECT_FALSE(server_.GetKey(kLock));
    } else {
      // Freeing without holding succeeds and touches nothing, because removal depends on the index
      // this object wrote.
      ASSERT_TRUE(lock.freeConsulLock());
      EXPECT_EQ(server_.GetKey(kLock)->value, c.value) << "a lock held by another stays";
    }
  }
}

TEST_F(ConsulStoreTest, AHeldLockIsWaitedForAndTheWaitIsBounded) {
  server_.SetKey(kLock, consulLockValue(core::Time::Now()));
  // Both permitted attempts find the lock held, so acquire fails and the other holder's key must
  // survive.
  ConsulTaskLock bounded("config", "ops-agent", ConsulLockTiming{20ms, 10ms, 10ms, std::chrono::seconds(300), 2});
  auto r = bounded.acquire(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Consul read lock requests exceeded mamximum 2");
  EXPECT_TRUE(server_.GetKey(kLock));

  // Taken before the thread starts, so the save cannot return less than 300 ms after it, however
  // the threads are scheduled.
  auto start = std::chrono::steady_clock::now();
  std::thread holder([&] {
    std::this_thread::sleep_for(300ms);
    server_.DeleteKey(kLock);
  });
  auto m = testenv::twoTaskList();
  m->consulBase = "config";
  CountResult w = MarshalConsul(*m, kFast);
  // Joined before the assertion, since a fatal failure would return and destroy a joinable thread,
  // ending the process.
  holder.join();
  ASSERT_TRUE(w.ok()) << w.error.text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(server_.GetKey("config/ops-agent/zol.ops.task/cpu/taskName"));
}

// A held lock was waited for without a word at the default level; now one
// record says who owns the list, since when it is locked and how long the
// wait may last.
TEST_F(ConsulStoreTest, ALongWaitForTheLockIsReportedOnce) {
  const std::string since = consulLockValue(core::Time::Now());
  struct Row {
    const char* name;
    bool header;
    std::string owner;
  } rows[] = {
      {"with an owner header", true, "the list belongs to node7 (user ops)"},
      {"without one", false, "the list belongs to unknown"},
  };
  for (const Row& row : rows) {
    server_.SetKey(kLock, since);
    if (row.header) {
      server_.SetKey("config/ops-agent/commonHostName", "node7");
      server_.SetKey("config/ops-agent/userName", "ops");
    } else {
      // The first row's owner keys are still stored, and must go for the owner to be reported as
      // unknown.
      server_.DeleteKey("config/ops-agent/commonHostName");
      server_.DeleteKey("config/ops-agent/userName");
    }
    // Takes out earlier records, so the text read after the wait covers this attempt only.
    testenv::takeLog();
    // noticeAfter equals two waits of 10 ms, which leaves three of the five attempts: the 30 ms
    // expected in the record.
    ConsulTaskLock lock("config", "ops-agent", ConsulLockTiming{1ms, 10ms, 10ms, std::chrono::seconds(300), 5, 20ms});
    ASSERT_FALSE(lock.acquire(true)) << row.name;
    const std::string log = testenv::takeLog();
    const std::string want = "Waiting for the task list lock config/ops-agent/lastLockTime: held since " + since +
                             ", " + row.owner +
                             "; the wait lasts at most 30ms more (a lock older than 5m0s is taken as abandoned)";
    EXPECT_NE(log.find(want), std::string::npos) << row.name << "\n" << log;
    // First and last occurrence coincide only when there is one; the check above has ruled out
    // none.
    EXPECT_EQ(log.find("Waiting for"), log.rfind("Waiting for")) << "logged once: " << row.name;
  }

  // A lock about to turn stale bounds the wait sooner than the attempts do
  // (1000 of 10 ms would be 9.98s more), and is then taken over.
  server_.SetKey(kLock, consulLockValue(core::Time::Now().Add(-std::chrono::seconds(298))));
  ConsulTaskLock lock("config", "ops-agent", ConsulLockTiming{1ms, 10ms, 10ms, std::chrono::seconds(300), 1000, 20ms});
  ASSERT_TRUE(lock.acquire(true));
  const std::string log = testenv::takeLog();
  EXPECT_NE(log.find("Waiting for the task list lock config/ops-agent/lastLockTime: held since "), std::string::npos)
      << log;
  EXPECT_EQ(log.find("9.98s"), std::string::npos) << log;
  // The remaining time depends on how fast the test ran, so only its unit and the words after it
  // are compared.
  EXPECT_NE(log.find("s more (a lock older than 5m0s"), std::string::npos) << log;
  (void)lock.freeConsulLock();
}

TEST_F(ConsulStoreTest, ContendersNeverHoldTheLockTogether) {
  // holders is the number inside the lock now, most the highest number ever seen there, and taken
  // the completed rounds.
  std::atomic<int> holders{0}, most{0}, taken{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> contenders;
  for (int i = 0; i < 4; ++i) {
    contenders.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        // The 5 ms retry is far shorter than the 30 ms settle time, so contenders often try while
        // another is still confirming its lock. 2000 attempts leave ample room for all twelve
        // turns.
        ConsulTaskLock lock("config", "ops-agent", ConsulLockTiming{30ms, 5ms, 5ms, std::chrono::seconds(300), 2000});
        if (!lock.acquire(false)) {
          failed = true;
          return;
        }
        int now = ++holders;
        // Raises the maximum without a mutex: a failed exchange reloads seen, and the loop ends
        // once another thread has stored a value at least as high.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Keeps the lock long enough for a second holder to overlap and be counted.
        std::this_thread::sleep_for(15ms);
        // Must come before the release; otherwise the next holder could count itself while this
        // one is still included, and the test would report an overlap that never happened.
        --holders;
        ++taken;
        if (!lock.freeConsulLock()) failed = true;
      }
    });
  }
  for (auto& t : contenders) t.join();
  EXPECT_FALSE(failed);
  // Four threads of three rounds each.
  EXPECT_EQ(taken, 12);
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(server_.GetKey(kLock));
}

}  // namespace
}  // namespace xm
