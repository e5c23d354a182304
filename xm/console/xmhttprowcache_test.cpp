/*
 * Compares two console benches that go through the same changes: one keeps rendered rows in a
 * TaskRowCache, the other has none set. After each change every list view is fetched from both,
 * and any difference means that the cache served a row whose inputs had changed. The changes add
 * up, as neither bench is reset in between.
 */
#include "xm/console/xmhttprowcache.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xm/console/xmhttp_testenv.h"
#include "xm/model/xmstatus.h"

namespace xm {
namespace {

const std::vector<std::string> kViews = {"index", "status", "errors", "config", "stats", "activity"};

// Every list view of a bench that keeps rows must read as one that renders
// them anew, however its records changed since the rows were made.
void expectSameAsUncached(testenv::ConsoleBench& kept, testenv::ConsoleBench& fresh, const std::string& after) {
  for (const std::string& v : kViews) {
    const std::string path = "/ui list " + v;
    EXPECT_EQ(kept.get(path).body, fresh.get(path).body) << path << " after " << after;
  }
}

TEST(TaskRowCache, RowsFollowEveryChangeOfTheirInputs) {
  testenv::ConsoleBench kept, fresh;
  kept.s.taskRows = std::make_shared<TaskRowCache>();
  auto both = [&](auto change) {
    change(kept);
    change(fresh);
  };
  both([](testenv::ConsoleBench& b) { b.fabricate(); });
  expectSameAsUncached(kept, fresh, "the first page");
  // The first pass filled the cache, so this one is answered from kept rows.
  expectSameAsUncached(kept, fresh, "nothing");

  struct Change {
    std::string what;
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*apply)(testenv::ConsoleBench&);
  };
  const Change changes[] = {
      {"an edited description", [](testenv::ConsoleBench& b) { b.m.Tasks[0].Description = "Edited <now>"; }},
      {"an edited secret", [](testenv::ConsoleBench& b) { b.m.Tasks[0].Environment = "DB_PASSWORD=new;B=2"; }},
      {"a status", [](testenv::ConsoleBench& b) { setTaskStatus(b.m.Tasks[1], kQuiesced); }},
      {"a run number", [](testenv::ConsoleBench& b) { setTaskNum(b.m.Tasks[1], 99); }},
      {"a counter", [](testenv::ConsoleBench& b) {
         // The cache compares run state under this same lock, so the tests change it under the
         // lock too.
         auto lk = b.m.Tasks[2].lockRun();
         b.m.Tasks[2].TotalVolume += 1;
       }},
      {"an end status", [](testenv::ConsoleBench& b) {
         auto lk = b.m.Tasks[2].lockRun();
         b.m.Tasks[2].taskEndStatus = "exit status 3";
       }},
      {"a working directory", [](testenv::ConsoleBench& b) {
         auto lk = b.m.Tasks[3].lockRun();
         b.m.Tasks[3].workingDirUsed = "/tmp/w";
       }},
      {"a task added", [](testenv::ConsoleBench& b) { b.addTask("late", "Stopped"); }},
      // A reload: the same records' places now hold other tasks.
      {"a list loaded anew", [](testenv::ConsoleBench& b) {
         // Both the list and the name index are emptied, so that "late" and "idle" can be added
         // again as new tasks.
         b.m.Tasks.clear();
         b.m.xmTaskNames.clear();
         b.addTask("late", "Disabled");
         b.addTask("idle", "Stopped");
       }},
  };
  for (const Change& c : changes) {
    both(c.apply);
    expectSameAsUncached(kept, fresh, c.what);
  }
}

}  // namespace
}  // namespace xm
