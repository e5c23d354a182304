#include "xm/console/xmhttpreq.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/test_support.h"
#include "xm/console/xmhttp_testenv.h"
#include "xm/exec/xmrunctx.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmjson.h"

namespace xm {
namespace {

using testenv::pages;

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOdd = "<script>alert(\"x&'y\")";


std::string unescape(std::string s) {
  const std::pair<std::string, std::string> refs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : refs)
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  return s;
}

// The text of the task form's text area as the browser would post it.
std::string formText(const std::string& page) {
  auto from = page.find("<textarea name=\"taskinfo\"");
  from = page.find('>', from) + 1;
  return unescape(page.substr(from, page.find("</textarea>", from) - from));
}

TEST(ConsolePages, TaskViewsGolden) {
  testenv::ConsoleBench b;
  b.fabricate();
  ztest::ExpectGolden(pages(b, {"/ui list", "/ui list status", "/ui list errors", "/ui list config",
                                "/ui list stats", "/ui list activity", "/ui list Status"}),
                      "xm/console/testdata/task_views.golden");
}

TEST(ConsolePages, TaskPagesGolden) {
  testenv::ConsoleBench b;
  b.fabricate();
  ztest::ExpectGolden(pages(b, {"/ui display sleeper", "/ui display idle", "/ui edit " + kOdd, "/ui kill",
                                "/ui display Sleeper", "/ui add"}),
                      "xm/console/testdata/task_pages.golden");
}

TEST(ConsolePages, TaskTextsNeverBecomeMarkup) {
  testenv::ConsoleBench b;
  b.fabricate();
  const std::vector<std::string> paths = {"/ui list",       "/ui list status",      "/ui list errors",
                                          "/ui list config", "/ui list stats",       "/ui list activity",
                                          "/ui display " + kOdd, "/ui edit " + kOdd, "/ui kill",
                                          "/ui display",     "/ui dstate"};
  for (const std::string& p : paths) {
    auto page = b.get(p).body;
    EXPECT_THAT(page, Not(HasSubstr("<script"))) << p;
    EXPECT_THAT(page, Not(HasSubstr("<b>bold"))) << p;
    EXPECT_THAT(page, Not(HasSubstr("<me>"))) << p;
  }
}

TEST(ConsolePages, EmptyListAndUnknownTask) {
  testenv::ConsoleBench b;
  auto page = b.get("/ui list").body;
  EXPECT_THAT(page, HasSubstr("<th>Command and Args</th></tr>\n</table>"));
  b.fabricate();
  auto r = b.get("/ui display nosuch");
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.body, HasSubstr("Task name nosuch not found."));
}

TEST(ConsoleTaskActions, EachVerbSendsItsCommandAfterItsText) {
  testenv::ConsoleBench b;
  b.fabricate();
  b.takeCommands();
  for (std::string verb : {"kill", "enable", "disable", "quiesce"}) {
    auto r = b.post("/ui " + verb + " sleeper");
    EXPECT_EQ(r.status, 200) << verb;
    std::string issued = verb;
    issued[0] = static_cast<char>(std::toupper(issued[0]));
    EXPECT_THAT(r.body,
                HasSubstr("<b>" + issued + " issued for task:</b><br>\n&nbsp;&nbsp;&nbsp;<b>Name:</b> sleeper"));
  }
  EXPECT_THAT(b.post("/ui kill nosuch").body, HasSubstr("Task name nosuch not found."));
  EXPECT_EQ(b.commands(),
            (std::vector<std::string>{"kill sleeper", "enable sleeper", "disable sleeper", "quiesce sleeper"}));
}

TEST(ConsoleTaskActions, ACommandNobodyTakesIsReportedNotDelivered) {
  testenv::ConsoleBench b;
  b.fabricate();
  b.m.xmCommand = core::Chan<std::string>(0);  // a queue no scheduler reads
  auto start = std::chrono::steady_clock::now();
  auto r = b.post("/ui kill busy");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.body, HasSubstr("Kill issued for task:"));
  EXPECT_THAT(r.body, HasSubstr(std::string(kNotDelivered)));
  r = b.post("/ui restart");
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.body, HasSubstr("Restart has been requested." + std::string(kNotDelivered)));
}

// The JSON text of a stored task with members changed or left out.
std::string taskText(const TaskInfo& t, const nlohmann::ordered_json& changes = {},
                     std::initializer_list<std::string> drop = {}) {
  auto j = nlohmann::ordered_json::parse(marshalTaskJSON(taskAttributes(t)));
  for (const auto& [k, v] : changes.items()) j[k] = v;
  for (const auto& k : drop) j.erase(k);
  return j.dump(3);
}

TEST(ConsoleTaskEdit, TheEditFormPostedBackChangesNothing) {
  testenv::ConsoleBench b;
  b.fabricate();
  TaskInfo& sleeper = *b.m.xmTaskNames.at("sleeper");
  sleeper.Description = "a < b & c";
  std::string text = formText(b.get("/ui edit sleeper").body);
  EXPECT_THAT(text, HasSubstr("\"description\": \"a \\u003c b \\u0026 c\""));
  auto r = b.post("/tasksave", {{"taskinfo", text}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<p>Task name: sleeper saved."));
  EXPECT_EQ(taskAttributes(sleeper).Description, "a < b & c");
  EXPECT_EQ(getTaskStatus(sleeper), "Sleeping");
  EXPECT_EQ(snapshotTask(sleeper).stats.TotalExecs, 10);
}

TEST(ConsoleTaskEdit, SaveCases) {
  struct Case {
    std::string what;
    std::function<std::string(testenv::ConsoleBench&)> text;  // "" posts no taskinfo field
    int status;
    std::string reply;
    std::function<void(testenv::ConsoleBench&)> check;
  };
  auto task = [](const char* name) {
    return [name](testenv::ConsoleBench& b) -> const TaskInfo& { return *b.m.xmTaskNames.at(name); };
  };
  const std::string json = "<p>Task <b>NOT</b> saved, there is a problem with the JSON format.";
  const std::string attrs = "<p>Task <b>NOT</b> saved, the are problems with attribute values.";
  auto description = [&](const char* name) { return [=](testenv::ConsoleBench& b) {
    return taskAttributes(task(name)(b)).Description; }; };
  const Case cases[] = {
      {"no field", nullptr, 400, json, nullptr},
      {"null", [](auto&) { return std::string("null"); }, 400, attrs, nullptr},
      {"empty object", [](auto&) { return std::string(" {} "); }, 400, attrs, nullptr},
      {"malformed", [](auto&) { return std::string("{\"taskName\": "); }, 400, json, nullptr},
      {"number frequency", [&](auto& b) { return taskText(task("idle")(b), {{"frequency", 300}}); }, 400, json,
       nullptr},
      {"frequency below the limit", [&](auto& b) { return taskText(task("idle")(b), {{"frequency", "1s"}}); }, 400,
       attrs, nullptr},
      {"members in any case",
       [&](auto& b) {
         auto t = taskText(task("idle")(b), {{"description", "changed"}});
         for (auto [from, to] : {std::pair{"\"taskName\"", "\"TASKNAME\""}, {"\"description\"", "\"Description\""}})
           t.replace(t.find(from), std::string(from).size(), to);
         return t;
       },
       200, "<p>Task name: idle saved.",
       [&](auto& b) { EXPECT_EQ(description("idle")(b), "changed"); }},
      {"description left out", [&](auto& b) { return taskText(task("sleeper")(b), {}, {"description"}); }, 200,
       "<p>Task name: sleeper saved.", [&](auto& b) { EXPECT_EQ(description("sleeper")(b), ""); }},
      {"another task's name",
       [&](auto& b) { return taskText(task("idle")(b), {{"taskName", "busy"}, {"description", "from idle"}}); }, 200,
       "<p>Task name: busy saved.",
       [&](auto& b) {
         EXPECT_EQ(description("busy")(b), "from idle");
         EXPECT_EQ(description("idle")(b), "Never run");
       }},
      {"unknown name", [&](auto& b) { return taskText(task("idle")(b), {{"taskName", "nosuch"}}); }, 404,
       "<p>Task <b>NOT</b> saved, task name location failure.", nullptr},
  };
  for (const Case& c : cases) {
    testenv::ConsoleBench b;
    b.fabricate();
    std::multimap<std::string, std::string> form;
    if (c.text) form.emplace("taskinfo", c.text(b));
    auto before = description("idle")(b);
    auto r = b.post("/tasksave", form);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_THAT(r.body, HasSubstr(c.reply)) << c.what;
    if (c.check) c.check(b);
    else EXPECT_EQ(description("idle")(b), before) << c.what;
  }
}

TEST(ConsolePages, EachLastOutputNamesTheRunItCameFrom) {
  testenv::ConsoleBench b;
  b.fabricate();
  TaskInfo& sleeper = *b.m.xmTaskNames.at("sleeper");
  {
    // A publisher error of an early run, then a later run's payload.
    auto lk = sleeper.lockRun();
    sleeper.taskStartTime = toInstant(testenv::consoleNow().Add(-std::chrono::hours(5)));
    sleeper.keepLastOutput(&TaskInfo::lastPubErr, "broker gone");
    sleeper.taskStartTime = toInstant(testenv::consoleNow().Add(-std::chrono::seconds(10)));
    sleeper.keepLastOutput(&TaskInfo::lastCmdOut, "{\"n\": 2}\n");
  }
  auto page = b.get("/ui display sleeper").body;
  EXPECT_THAT(page, HasSubstr("<b>Payload (command stdout):</b>\n<p><i>From the run started 2026-03-04T05:05:57.5Z.</i>"));
  EXPECT_THAT(page, HasSubstr("<b>Publisher log / errors:</b>\n<p><i>From the run started 2026-03-04T00:06:07.5Z.</i>"));
  EXPECT_THAT(page, HasSubstr("<b>Publisher output:</b>\n<pre><i>No data</i>")) << "no time for no output";
}

// A task whose environment and arguments hold secrets, and the secrets.
TaskInfo& secretTask(testenv::ConsoleBench& b) {
  TaskInfo& t = b.addTask("vault", "Sleeping");
  t.Environment = "DB_PASSWORD=pw-secret-1;API_TOKEN = tok secret 2;PLAIN=visible";
  t.CollectorParm = "--db-password pw-secret-3 --api_key=key-secret-4 amqp://u:uri-secret-5@broker:5672/vh -v";
  t.PublishParm = "-url amqp://p:uri-secret-6@b/ API_SECRET=s-secret-7";
  return t;
}
const std::vector<std::string> kSecrets = {"pw-secret-1", "secret 2",     "pw-secret-3", "key-secret-4",
                                           "uri-secret-5", "uri-secret-6", "s-secret-7"};

TEST(ConsoleSecrets, EveryTaskPageMasksThem) {
  testenv::ConsoleBench b;
  secretTask(b);
  const std::vector<std::string> shown = {"/ui list config", "/ui display vault", "/ui edit vault"};
  ztest::ExpectGolden(pages(b, shown), "xm/console/testdata/secret_pages.golden");
  for (std::string p : {"/ui list", "/ui list status", "/ui list errors", "/ui list config", "/ui list stats",
                        "/ui list activity", "/ui display vault", "/ui edit vault", "/ui dstate"}) {
    auto page = b.get(p).body;
    for (const std::string& secret : kSecrets) EXPECT_THAT(page, Not(HasSubstr(secret))) << p << ": " << secret;
  }
  EXPECT_THAT(b.get("/ui list config").body, HasSubstr("PLAIN=visible"));
}

TEST(ConsoleSecrets, AnEditSavedWithTheMasksKeepsTheStoredValues) {
  testenv::ConsoleBench b;
  TaskInfo& vault = secretTask(b);
  const TaskInfoEx before = taskAttributes(vault);
  auto shown = nlohmann::ordered_json::parse(formText(b.get("/ui edit vault").body));
  EXPECT_EQ(shown["environment"], "DB_PASSWORD=********;API_TOKEN = ********;PLAIN=visible");

  shown["description"] = std::string(300 * 1024, 'd');  // a long one, as forms may be up to 1 MiB
  auto r = b.post("/tasksave", {{"taskinfo", shown.dump()}});
  EXPECT_EQ(r.status, 200) << r.body;
  TaskInfoEx after = taskAttributes(vault);
  EXPECT_EQ(after.Description.size(), 300u * 1024);
  EXPECT_EQ(after.Environment, before.Environment);
  EXPECT_EQ(after.CollectorParm, before.CollectorParm);
  EXPECT_EQ(after.PublishParm, before.PublishParm);

  // A part changed is saved as posted, the others keep their secrets.
  shown["environment"] = "DB_PASSWORD=new-one";
  EXPECT_EQ(b.post("/tasksave", {{"taskinfo", shown.dump()}}).status, 200);
  after = taskAttributes(vault);
  EXPECT_EQ(after.Environment, "DB_PASSWORD=new-one");
  EXPECT_EQ(after.CollectorParm, before.CollectorParm);
}

TEST(ConsoleTaskAdd, AddsTheExampleOnceAndOnlyWhenTransientTasksAreOn) {
  testenv::ConsoleBench b;
  b.fabricate();
  std::string text = formText(b.get("/ui add").body);
  auto r = b.post("/taskadd", {{"taskinfo", text}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<p>Task name: TaskExample added."));
  ASSERT_EQ(b.m.Tasks.size(), 5u);
  TaskInfo& added = b.m.Tasks[4];
  EXPECT_EQ(b.m.xmTaskNames.at("TaskExample"), &added);
  EXPECT_TRUE(added.NonPersistent);
  EXPECT_EQ(getTaskStatus(added), "Stopped");
  EXPECT_EQ(taskAttributes(added).MaxRunTime.String(), "0s");

  r = b.post("/taskadd", {{"taskinfo", text}});
  EXPECT_EQ(r.status, 409);
  EXPECT_THAT(r.body, HasSubstr("<p>Duplicate name on task: TaskExample"));
  EXPECT_THAT(b.post("/taskadd", {{"taskinfo", "{}"}}).body,
              HasSubstr("<p>Task <b>NOT</b> added, the are problems with attribute values."));
  EXPECT_THAT(b.post("/taskadd", {}).body,
              HasSubstr("<p>Task <b>NOT</b> added, there is a problem with the JSON format."));
  EXPECT_EQ(b.m.Tasks.size(), 5u);

  u.Xtransienttasks = false;
  auto other = nlohmann::ordered_json::parse(text);
  other["taskName"] = "Another";
  r = b.post("/taskadd", {{"taskinfo", other.dump()}});
  u.Xtransienttasks = true;
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("<p>Transient tasks not currently available."));
  EXPECT_EQ(b.m.Tasks.size(), 5u);
}

}  // namespace
}  // namespace xm
