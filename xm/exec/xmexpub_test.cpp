/*
 * Checks the shared publisher workers with one run at a time: how a setting becomes a key, which
 * tasks get a queue, what answer a run receives and what it gets when no worker lives. Tasks go
 * into the manager first, because the SharedPublishers constructor is where they are given their
 * queues. The tests then compare those queues and pubMap, or call publishShared from the test
 * thread. A fake publisher handed to the constructor takes the place of taskPublishEvents, so the
 * outcome of a payload is chosen by the test.
 */
#include "xm/exec/xmexpub.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/xm_testenv.h"

namespace xm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The search resumes one character after a hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PublisherKey, JoinsTypeAndArgumentsWithoutSpaces) {
  // Just the blank is dropped: the first two rows meet in one key, while "=" and the tab stay and
  // give keys of their own.
  struct Row {
    std::string type, args, key;
  } rows[] = {
      {"amqp", "-exchange zol.metric", "amqp-exchangezol.metric"},
      {"amqp", " -exchange  zol.metric ", "amqp-exchangezol.metric"},
      {"amqp", "-exchange=zol.metric", "amqp-exchange=zol.metric"},
      {"amqp", "-exchange\tzol.metric", "amqp-exchange\tzol.metric"},
      {"none", "", "none"},
  };
  for (const auto& r : rows) EXPECT_EQ(publisherKey(r.type, r.args), r.key) << r.args;
}

class Workers : public ::testing::Test {
 protected:
  void SetUp() override { testenv::takeLog(); }
  void TearDown() override {
    Debug = false;
    agentLogger()->SetLevel(logging::Level::info);
    testenv::takeLog();
  }
  TaskInfo& add(const std::string& name, const std::string& runType, const std::string& type = "amqp",
                const std::string& args = "-exchange zol.metric") {
    TaskInfo t;
    t.TaskName = name;
    t.TaskRunType = runType;
    t.Publisher = type;
    t.PublishParm = args;
    // The reference handed out must be the stored task: a request carries its address to the
    // worker, and tests hold it while they append more tasks.
    TaskInfo* stored = m_.Tasks.append(t);
    m_.mapNewTaskName(name, stored);
    return *stored;
  }

  testenv::OptionsGuard guard_;
  Txmanager m_;
};

TEST_F(Workers, OneWorkerPerKeyForTheSharedTasksOnly) {
  // The lines counted below are logged at debug level; TearDown puts both settings back.
  Debug = true;
  agentLogger()->SetLevel(logging::Level::debug);
  TaskInfo& a = add("A", "periodic_shared");
  TaskInfo& b = add("B", "periodic_aligned_shared", "amqp", "-exchange  zol.metric");
  TaskInfo& c = add("C", "periodic_shared", "amqp", "-exchange=zol.metric");
  TaskInfo& plain = add("D", "periodic");
  TaskInfo& piped = add("E", "periodic_pipe");
  TaskInfo& none = add("F", "periodic_shared", "none", "");
  // The run type is compared with its case, so this task counts as not shared.
  add("G", "Periodic_Shared");
  // The constructor must drop this entry: no thread receives from its unbuffered queue, so the
  // send in shutDown would wait on it forever.
  m_.pubMap["stale"] = core::Chan<TPubTaskData>(0);
  {
    SharedPublishers workers(m_, [](TaskInfo&, std::string_view) { return std::int64_t{0}; });
    std::vector<std::string> keys;
    for (const auto& [k, q] : m_.pubMap) keys.push_back(k);
    // Four shared tasks give three keys, since B differs from A by a blank alone. The expected
    // order is the key order of the map, where "=" comes before "z".
    EXPECT_THAT(keys, ElementsAre("amqp-exchange=zol.metric", "amqp-exchangezol.metric", "none"));
    EXPECT_TRUE(a.indPubChan.valid());
    EXPECT_TRUE(a.indPubChan == b.indPubChan);
    EXPECT_FALSE(a.indPubChan == c.indPubChan);
    EXPECT_TRUE(none.indPubChan.valid());
    EXPECT_FALSE(a.indPubCompleteChan == b.indPubCompleteChan);
    for (TaskInfo* t : {&plain, &piped, m_.xmTaskNames["G"]}) {
      EXPECT_FALSE(t->indPubChan.valid()) << t->TaskName;
      EXPECT_FALSE(t->indPubCompleteChan.valid()) << t->TaskName;
    }
    std::string log = testenv::takeLog();
    EXPECT_THAT(log, HasSubstr("Task A index 0 with publisher amqp options -exchange zol.metric assigned to channel"));
    EXPECT_THAT(log, HasSubstr("Task B index 1 with publisher amqp options -exchange  zol.metric assigned"));
    EXPECT_THAT(log, HasSubstr("Task F index 5 with publisher none options  assigned"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 11) << log;  // 4 requested, 3 allocated, 4 assigned
  }
  EXPECT_TRUE(m_.pubMap.empty());
  // The destructor has joined the workers, so their last lines are already in the log, one per
  // key.
  EXPECT_EQ(occurrences(testenv::takeLog(), "taskPublisherShutdown"), 3u);
}

TEST_F(Workers, ARunGetsItsAnswerAndAFailureComesBackAsOne) {
  TaskInfo& a = add("A", "periodic_shared");
  TaskInfo& b = add("B", "periodic_shared", "amqp", "-exchange zol.log");
  std::vector<std::string> seen;
  // The workers of A and B both append to seen without a lock. That holds because the loop below
  // starts a run only after the previous answer has come.
  SharedPublishers workers(m_, [&](TaskInfo& t, std::string_view payload) -> std::int64_t {
    seen.push_back(t.TaskName + ":" + std::string(payload));
    // serve turns the exception into an answer with one error and keeps its thread, which must
    // still take the shutdown request later.
    if (t.TaskName == "B") throw std::runtime_error("broken");
    return payload == "bad" ? 1 : 0;
  });
  struct Row {
    TaskInfo* task;
    std::string payload;
    std::int64_t errors;
  } rows[] = {{&a, "{\"v\":1}", 0}, {&a, "bad", 1}, {&b, "{}", 1}, {&a, "{\"v\":22}", 0}};
  for (const auto& r : rows) {
    std::string out = r.payload;
    auto answer = publishShared(*r.task, out);
    ASSERT_TRUE(answer) << r.payload;
    EXPECT_EQ(answer->errorCnt, r.errors) << r.payload;
    // The volume is the payload size, set before publishing, so a failed payload reports it as
    // well: 3 for "bad".
    EXPECT_EQ(answer->volPub, static_cast<std::int64_t>(r.payload.size()));
    EXPECT_GT(answer->pubTime.count(), 0);
    EXPECT_EQ(out, r.payload) << "the worker reads the buffer in place";
  }
  EXPECT_THAT(seen, ElementsAre("A:{\"v\":1}", "A:bad", "B:{}", "A:{\"v\":22}"));
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Task0-B failure broken"));
}

TEST_F(Workers, RunsWithoutALiveWorkerNeverWaitAndANewCycleStartsNewWorkers) {
  TaskInfo& late = add("late", "periodic");
  std::string out = "{}";
  EXPECT_FALSE(publishShared(late, out)) << "a task that became shared after the start has no queue";

  TaskInfo& a = add("A", "periodic_shared");
  {
    SharedPublishers workers(m_, [](TaskInfo&, std::string_view) { return std::int64_t{0}; });
  }
  EXPECT_FALSE(publishShared(a, out)) << "the queue of an ended worker is closed";

  // The next cycle (a restart) starts new workers.
  SharedPublishers again(m_, [](TaskInfo&, std::string_view) { return std::int64_t{0}; });
  // The new constructor replaced the closed queue that A had kept; with the old one this call
  // would return nothing again.
  auto answer = publishShared(a, out);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->errorCnt, 0);
}

}  // namespace
}  // namespace xm
