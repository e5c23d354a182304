/*
 * Exercises loading and saving of whole task lists against real files, a temporary spool directory
 * and a Consul test server. Most tests save a two-task list through saveManager, load it into an
 * empty Txmanager through loadManager and compare the two. The others plant broken, special or
 * oversized files and check the exact error text. The spool path is empty unless a test sets it,
 * so state records appear only where a test is about them.
 */
#include "xm/store/xmtasklist.h"
#include "xm/exec/xmexint.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/consul/consul.h"
#include "testing/consul_testenv.h"
#include "testing/consul_test_server.h"
#include "testing/test_support.h"
#include "xm/store/xmstate.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/xm_testenv.h"
#include "xm/options/xmoptions.h"
#include "xm/model/xmstatus.h"

namespace xm {
namespace {

class LoadSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty spool path switches the state files off, which lets files() list nothing but task
    // lists.
    u.spoolpath = "";
    // The name shows up in the results: in the first line of the CONF form, in the state path and
    // in the Consul keys.
    u.name = "ops-agent";
    u.role = "NUVA";
  }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  testenv::OptionsGuard guard_;
  ztest::TempDir dir_;
};

TEST_F(LoadSaveTest, TheExtensionChoosesFormAndFileName) {
  // Each row gives the name asked for, the name written and the first characters of the text.
  // "tasks.JSON" gains a second extension because the comparison is case-sensitive.
  struct Case {
    const char* name;
    const char* written;
    const char* begins;
  } cases[] = {
      {"tasks", "tasks.json", "{\n   \"resourceType\""},
      {"tasks.json", "tasks.json", "{\n"},
      {"tasks.json2xml", "tasks.xml", "<Txmanager>\n"},
      {"tasks.xml", "tasks.xml", "<Txmanager>\n"},
      {"tasks.conf", "tasks.conf", "# ops-agent Task list\n"},
      {"tasks.txt", "tasks.txt.json", "{\n"},
      {"tasks.JSON", "tasks.JSON.json", "{\n"},
  };
  for (const Case& c : cases) {
    auto m = testenv::twoTaskList();
    // taskListFileName must predict the name the save really uses, since callers check that name
    // before they overwrite a file.
    EXPECT_EQ(taskListFileName(dir_.Join(c.name)), dir_.Join(c.written));
    CountResult r = saveManager(*m, dir_.Join(c.name), true);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.text();
    // The file is removed at the end of each round, so exactly one name may be present here; a
    // temporary file left behind would show as a second.
    EXPECT_EQ(files(), std::vector<std::string>{c.written}) << "written whole, no temporary left";
    auto text = dir_.ReadFile(c.written);
    ASSERT_TRUE(text);
    EXPECT_EQ(r.count, static_cast<std::int64_t>(text->size()));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text->rfind(c.begins, 0), 0u) << *text;
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Join(c.written).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    std::filesystem::remove(dir_.Join(c.written));
  }
  // The dot belongs to the directory, so it does not count as an extension.
  EXPECT_EQ(taskListExt("a.b/tasks"), "");
  EXPECT_EQ(taskListExt("dir/tasks.conf"), ".conf");
}

TEST_F(LoadSaveTest, EveryFormLoadsBackTheSameListAndSavesCountImports) {
  std::string reference;
  for (const char* name : {"t.json", "t.xml", "t.conf"}) {
    auto m = testenv::twoTaskList();
    ASSERT_TRUE(saveManager(*m, dir_.Join(name), true).ok());
    // The list starts with a count of 2, so the first save makes it 3 and the second 4. The loaded
    // copy must show 4, which proves that the count is raised before the text is made.
    EXPECT_EQ(m->InitImportCount, 3);
    ASSERT_TRUE(saveManager(*m, dir_.Join(name), true).ok());

    Txmanager back;
    // If a load added to the list instead of starting it anew, the count of mapped names below
    // would not be 2.
    back.Tasks.append(TaskInfo());  // whatever was loaded before goes
    CountResult r = loadManager(back, dir_.Join(name));
    ASSERT_TRUE(r.ok()) << name << ": " << r.error.text();
    EXPECT_EQ(back.InitImportCount, 4) << name;
    EXPECT_EQ(back.xmFileName, dir_.Join(name));
    EXPECT_EQ(back.definitionLocation, "File:" + dir_.Join(name));
    EXPECT_EQ(back.xmTaskNames.size(), 2u);
    EXPECT_EQ(back.Tasks[1].CollectorType, "int") << "defaults applied";
    EXPECT_EQ(back.Tasks[0].TaskStatus, kStopped);
    // The first form sets the reference, and the other two must give the same lines, so the three
    // are compared with each other and not with a fixed text.
    if (reference.empty()) reference = testenv::taskLines(back);
    EXPECT_EQ(testenv::taskLines(back), reference) << name;
  }

  // A count read at the largest value stays there, with a logged error.
  for (const char* name : {"max.json", "max.xml", "max.conf"}) {
    auto m = testenv::twoTaskList();
    // Adding one to this value would overflow a signed integer, which is undefined, so the save
    // has to leave it and still succeed.
    m->InitImportCount = INT64_MAX;
    testenv::takeLog();
    ASSERT_TRUE(saveManager(*m, dir_.Join(name), true).ok());
    EXPECT_EQ(m->InitImportCount, INT64_MAX);
    EXPECT_NE(testenv::takeLog().find("is at its largest value and is not counted up"), std::string::npos);
    Txmanager back;
    ASSERT_TRUE(loadManager(back, dir_.Join(name)).ok());
    EXPECT_EQ(back.InitImportCount, INT64_MAX) << name;
    std::filesystem::remove(dir_.Join(name));
  }

  auto m = testenv::twoTaskList();
  // With `write` false nothing is serialised: the count stays at 2, no file appears and the result
  // is a success with 0 bytes.
  CountResult r = saveManager(*m, dir_.Join("none.json"), false);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(m->InitImportCount, 2);
  EXPECT_FALSE(dir_.ReadFile("none.json"));
}

TEST_F(LoadSaveTest, LoadFailures) {
  // Both this file and tasks.txt hold valid JSON, yet the load fails: their extensions are
  // unknown, so the content is never read and the parser gets an empty text.
  dir_.WriteFile("tasks.JSON", "{}");
  dir_.WriteFile("tasks.txt", "{}");
  dir_.WriteFile("dup.json", R"({"tasks": [{"taskName": "a"}, {"taskName": "a"}]})");
  // A blank inside a name is refused with the same message as a name used twice, though this list
  // has just one task.
  dir_.WriteFile("blank.json", R"({"tasks": [{"taskName": "a b"}]})");
  dir_.WriteFile("empty.json", R"({"tasks": []})");
  struct Case {
    const char* name;
    const char* error;  // "" for success
  } cases[] = {
      {"tasks.JSON", "json: unexpected end of input"},
      {"tasks.txt", "json: unexpected end of input"},
      {"dup.json", "Duplicate name on task: a"},
      {"blank.json", "Duplicate name on task: a b"},
      {"empty.json", ""},
  };
  for (const Case& c : cases) {
    Txmanager m;
    CountResult r = loadManager(m, dir_.Join(c.name));
    EXPECT_EQ(r.error.text(), c.error) << c.name;
  }
  Txmanager m;
  // A marker that must survive, because a file that cannot be opened returns before the manager's
  // file name is set.
  m.xmFileName = "before";
  CountResult r = loadManager(m, dir_.Join("missing.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "open " + dir_.Join("missing.json") + ": no such file or directory");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(m.xmFileName, "before");
}

TEST_F(LoadSaveTest, OnlyRegularFilesAreRead) {
  ASSERT_EQ(::mkfifo(dir_.Join("fifo").c_str(), 0600), 0);
  for (const char* ext : {".json", ".xml", ".conf"}) {
    // The special files are reached through links so that each gets an extension that selects a
    // reader. Links are allowed for task lists, and it is the target's type that is refused.
    const std::string zero = dir_.Join(std::string("zero") + ext), fifo = dir_.Join(std::string("fifo") + ext);
    std::filesystem::create_symlink("/dev/zero", zero);
    std::filesystem::create_symlink(dir_.Join("fifo"), fifo);
    for (const std::string& name : {zero, fifo}) {
      Txmanager m;
      CountResult r = loadManager(m, name);  // would read for ever or block
      // The message names the link as the caller gave it, not its target, and reads the same for
      // all three forms.
      EXPECT_EQ(r.error.text(), "read " + name + ": not a regular file");
    }
  }
}

TEST_F(LoadSaveTest, ASaveKeepsTheModeAndWritesThroughALink) {
  for (const char* ext : {".json", ".xml", ".conf"}) {
    const std::string real = dir_.Join(std::string("real") + ext), link = dir_.Join(std::string("link") + ext);
    dir_.WriteFile(std::string("real") + ext, "old");
    // A mode unlike a usual default, so that a replacement file created without copying the mode
    // would be noticed.
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    // The target is a bare file name, so a save that resolved it against the working directory
    // would miss the real file.
    std::filesystem::create_symlink(std::string("real") + ext, link);  // relative to the link's directory
    auto m = testenv::twoTaskList();
    CountResult r = saveManager(*m, link, true);
    ASSERT_TRUE(r.ok()) << ext << ": " << r.error.text();
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << ext;
    // The new text must arrive in the real file while the link stays a link; renaming the
    // temporary file onto the link would break both.
    EXPECT_NE(*dir_.ReadFile(std::string("real") + ext), "old") << ext;
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << ext;
  }
  // Three forms with one real file and one link each make 6 entries.
  EXPECT_EQ(files().size(), 6u) << "no temporary file left";

  if (::geteuid() == 0) return;  // permissions do not bind root
  ztest::TempDir locked;
  std::string file = locked.WriteFile("tasks.json", "old");
  // Mode 0500 lets the directory be entered and listed but not changed, so creating the temporary
  // file beside the target fails. The old list must then be intact.
  ASSERT_EQ(::chmod(locked.path().c_str(), 0500), 0);
  auto m = testenv::twoTaskList();
  CountResult r = saveManager(*m, file, true);
  ::chmod(locked.path().c_str(), 0700);
  ASSERT_FALSE(r.ok());
  // Only the start of the temporary name is compared; the rest of it is left open.
  EXPECT_EQ(r.error.text().rfind("open " + locked.path() + "/.tasks.json.tmp", 0), 0u) << r.error.text();
  EXPECT_NE(r.error.text().find(": permission denied"), std::string::npos) << r.error.text();
  EXPECT_EQ(*locked.ReadFile("tasks.json"), "old");
}

TEST_F(LoadSaveTest, OneTaskMoreThanTheListHoldsIsAnErrorInEveryForm) {
  // One more than the capacity of 100000, with distinct names from t0 to t100000, so no duplicate
  // can be the cause of the error. Both texts are a few megabytes, far below the 128 MiB file
  // limit.
  const std::size_t n = TaskList::kCapacity + 1;
  std::string conf, json = R"({"tasks": [)";
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = "t" + std::to_string(i);
    conf += "a/zol.ops.task/" + name + "/taskName=" + name + "\n";
    json += (i ? ",{\"taskName\":\"" : "{\"taskName\":\"") + name + "\"}";
  }
  json += "]}";
  for (const auto& [file, text] : {std::pair{"big.conf", conf}, std::pair{"big.json", json}}) {
    Txmanager m;
    CountResult r = loadManager(m, dir_.WriteFile(file, text));
    EXPECT_EQ(r.error.text(), "task list full: more than 100000 tasks") << file;
  }
}

TEST_F(LoadSaveTest, SavesKeepTheStateAndLoadsRestoreIt) {
  ztest::TempDir spool;
  // Names a directory that does not exist yet, so both the first save and the first load have to
  // cope with a missing spool path.
  u.spoolpath = spool.Join("spool");
  auto m = testenv::twoTaskList();
  std::string file = dir_.Join("tasks.json");
  ASSERT_TRUE(saveManager(*m, file, true).ok());
  // The first save on a new spool path keeps its state too.
  EXPECT_TRUE(std::filesystem::exists(spool.Join("spool/ops-agent/state/base.state.gob")));
  // Takes the directory away again, so that the next load meets a missing spool path.
  std::filesystem::remove_all(u.spoolpath);

  Txmanager first;
  // On a missing spool path loadTaskList creates the directory and skips reloadState, which is why
  // no state directory exists yet.
  ASSERT_TRUE(loadManager(first, file).ok());  // makes the spool directory only
  EXPECT_TRUE(std::filesystem::is_directory(u.spoolpath));
  EXPECT_FALSE(std::filesystem::exists(spool.Join("spool/ops-agent/state")));
  saveState(first);
  EXPECT_TRUE(std::filesystem::exists(spool.Join("spool/ops-agent/state/base.state.gob")));
  Txmanager second;
  ASSERT_TRUE(loadManager(second, file).ok());
  ASSERT_TRUE(std::filesystem::is_directory(spool.Join("spool/ops-agent/state")));

  // These three values are changed in memory only. The flush must put them in the state records,
  // since the list file is compared before and after and may not change.
  second.NextTaskNumber = 17;
  second.Tasks[0].TaskStatus = std::string(kDisabled);
  second.Tasks[1].TaskStatus = std::string(kActive);
  auto listBefore = dir_.ReadFile("tasks.json");
  ASSERT_TRUE(flushTasks(second, &second.Tasks[1], nullptr));
  EXPECT_EQ(dir_.ReadFile("tasks.json"), listBefore) << "a flush saves the state only";

  Txmanager third;
  ASSERT_TRUE(loadManager(third, file).ok());
  EXPECT_EQ(third.NextTaskNumber, 17);
  EXPECT_EQ(third.Tasks[0].TaskStatus, kDisabled);
  // Active was saved, but the load ends with a status reset that turns it into stopped; disabled
  // is kept.
  EXPECT_EQ(third.Tasks[1].TaskStatus, kStopped);
}

TEST_F(LoadSaveTest, ConsulSaveErrorsStillSaveTheStateAndLoadsComeFromConsul) {
  ztest::ConsulTestServer server;
  consul::testenv::CleanEnv env;
  env.UseServer(server.address(), "");
  // Called after the environment names the test server, so that the client is set up with that
  // address.
  consul::Initialize();
  ztest::TempDir spool;
  u.spoolpath = spool.path();
  std::filesystem::create_directories(spool.Join("ops-agent/state"));

  auto m = testenv::twoTaskList();
  m->consulAccess = true;
  m->consulBase = "config";
  ztest::Fault fault;
  // Makes one key of the Consul save fail with status 500. The save must report the error and
  // still write the state records, as only a serialising error skips them.
  fault.path_prefix = "/v1/kv/config/ops-agent/lastLockTime";
  fault.status = 500;
  server.AddFault(fault);
  CountResult r = saveManager(*m, "", true);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(std::filesystem::exists(spool.Join("ops-agent/state/base.state.gob")));
  EXPECT_TRUE(std::filesystem::exists(spool.Join("ops-agent/state/cpu.gob")));

  // With Consul access the file name is not used, so no such file may appear in the working
  // directory.
  ASSERT_TRUE(saveManager(*m, "ignored.json", true).ok());
  EXPECT_FALSE(std::filesystem::exists("ignored.json"));
  Txmanager back;
  back.consulAccess = true;
  back.consulBase = "config";
  // The name has to be empty here: with a file name loadManager would read that file in spite of
  // the Consul access.
  r = loadManager(back, "");
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(back.definitionLocation, "Consul:config/ops-agent/zol.ops.task");
  EXPECT_EQ(back.Tasks.size(), 2u);
  consul::Initialize();
}

}  // namespace
}  // namespace xm
