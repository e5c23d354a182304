// The base procs that reach outside the script: chunk loading, output,
// logging, help and termination.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "oa/api/oaapi_testenv.h"
#include "oa/lib/oacfg.h"
#include "oa/lib/oalib_testenv.h"
#include "oa/lib/oalibbase.h"
#include "testing/test_support.h"

namespace oa {
namespace {

using libtest::RunScript;
using libtest::RunCapturingOutput;
using apitest::StdinFrom;

// Gives each test a new state and a temporary directory of its own, so files and globals of one
// test can't reach another.
class BaseOutside : public ::testing::Test {
 protected:
  // The script with every "$" replaced by the temporary directory.
  std::string In(std::string script) {
    // Each round replaces the first "$" that is left, so the directory's path mustn't contain one
    // or the loop wouldn't end. Join("") supplies the separator: "$ok.oa" becomes the full path of
    // ok.oa.
    for (std::size_t at; (at = script.find('$')) != std::string::npos;) script.replace(at, 1, dir.Join(""));
    return script;
  }
  LStateHandle L = NewState();
  ztest::TempDir dir;
};

// The readers count their calls to hand out pieces in order. In the first row parts[3] is nil,
// which ends the text "return 1 + 1". An empty str and nil both give an empty chunk, which loads
// and returns nothing.
TEST_F(BaseOutside, Load) {
  const struct {
    const char* script;
    const char* want;
  } rows[] = {
      {"dcl parts = {'return ', '1 + 1'} dcl i = 0 "
       "dcl f = load(proc() i = i + 1 return parts[i] end) return f()",
       "2"},
      {"dcl n = 0 dcl f, e = load(proc() n = n + 1 if n == 1 then return 'return ' end return true end) return f, e",
       "nil, \"reader proc must return a string\""},
      {"dcl f = load(proc() return '' end) return select('#', f())", "0"},
      {"dcl f, e = load(proc() return nil end, 'name') return select('#', f())", "0"},
      {"return load(42)", "error: t.oa:1: invalid argument #1 to load (proc expected, got num)"},
      {"return load(proc() end, 5)", "error: t.oa:1: invalid argument #2 to load (str expected, got num)"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(RunScript(*L, r.script), r.want) << r.script;
  }
  // A num piece is loaded as its text: "12" alone is a syntax error whose
  // text names the default chunk name.
  const std::string twelve =
      RunScript(*L, "dcl n = 0 dcl f, e = load(proc() n = n + 1 if n == 1 then return 12 end end) return f, e");
  // rfind with position 0 succeeds only at the start of the text, so this is a prefix test. The
  // rest of the message isn't fixed here, apart from the token checked next.
  EXPECT_EQ(twelve.rfind("nil, \"? ", 0), 0u) << twelve;
  EXPECT_NE(twelve.find("'12'"), std::string::npos) << twelve;
  // The pieces join into "return 3.5", so the num must arrive as its plain text with no quotes or
  // separator.
  EXPECT_EQ(RunScript(*L, "dcl n = 0 dcl f = load(proc() n = n + 1 if n == 1 then return 'return ' elseif n == 2 "
                    "then return 3.5 end end) return f()"),
            "3.5");
}

TEST_F(BaseOutside, LoadFileAndLoadString) {
  // The chunk returns its own arguments, which shows that the loaded proc receives the 5 passed to
  // it.
  dir.WriteFile("ok.oa", "return ...");
  dir.WriteFile("hash.oa", "# not skipped\nreturn 1");
  EXPECT_EQ(RunScript(*L, In("return loadfile('$ok.oa')(5)")), "5");
  EXPECT_EQ(RunScript(*L, "return loadfile('no/such.oa')"), "nil, \"can not open file: no/such.oa\"");
  EXPECT_EQ(RunScript(*L, "return loadfile(nil)"), "error: t.oa:1: invalid argument #1 to loadfile (str expected, got nil)");
  // loadfile does not skip a "#" first line; the script-file loader does.
  const std::string hash = RunScript(*L, In("return loadfile('$hash.oa')"));
  EXPECT_EQ(hash.rfind("nil, \"" + dir.Join("hash.oa") + " (1,", 0), 0u) << hash;
  EXPECT_EQ(RunScript(*L, In("return run('$hash.oa')")), "1");

  EXPECT_EQ(RunScript(*L, "return loadstring('return 1, 2')()"), "1, 2");
  const std::string syntax = RunScript(*L, "return loadstring('return = 1')");
  EXPECT_EQ(syntax.rfind("nil, \"<string> (1,", 0), 0u) << syntax;
  const std::string named = RunScript(*L, "return loadstring('return = 1', 'mine')");
  EXPECT_EQ(named.rfind("nil, \"mine (1,", 0), 0u) << named;
  EXPECT_EQ(RunScript(*L, "return loadstring(1)"), "error: t.oa:1: invalid argument #1 to loadstring (str expected, got num)");

  // Standard input is redirected while this object lives, so it has to be created before the
  // script runs.
  StdinFrom in(dir.WriteFile("in.oa", "return 'from stdin'"));
  EXPECT_EQ(RunScript(*L, "dcl f = loadfile() return f()"), "\"from stdin\"");
}

TEST_F(BaseOutside, Run) {
  // The chunk returns two values, so a count that included the file name would show up as a third.
  dir.WriteFile("two.oa", "#!/usr/bin/kiv-oa\nreturn 1, 2");
  dir.WriteFile("bad.oa", "return = 1");
  dir.WriteFile("fails.oa", "error('inside', 0)");
  EXPECT_EQ(RunScript(*L, In("return run('$two.oa')")), "1, 2");
  // Load failures carry no position of the calling script.
  EXPECT_EQ(RunScript(*L, "return pcall(run, 'no/such.oa')"), "false, \"open no/such.oa: no such file or directory\"");
  const std::string bad = RunScript(*L, In("return pcall(run, '$bad.oa')"));
  EXPECT_EQ(bad.rfind("false, \"" + dir.Join("bad.oa") + " (1,", 0), 0u) << bad;
  // Level 0 keeps the text bare, so this also shows that run adds nothing to an error raised
  // inside the chunk.
  EXPECT_EQ(RunScript(*L, In("return pcall(run, '$fails.oa')")), "false, \"inside\"");

  StdinFrom in(dir.WriteFile("in.oa", "#first line skipped\nreturn 'stdin'"));
  EXPECT_EQ(RunScript(*L, "return run()"), "\"stdin\"");
}

TEST_F(BaseOutside, Put) {
  const libtest::Captured c =
      RunCapturingOutput(*L, "put(1, nil, 's') put() put(setmetalist({}, {__tostring = proc() return 'T' end}), 2.5)");
  EXPECT_EQ(c.results, "");
  // Tabs stand between the texts only, and put() without arguments still writes its line feed.
  EXPECT_EQ(c.out, "1\tnil\ts\n\nT\t2.5\n");
  // An error inside "__tostring" isn't swallowed; it becomes the error of the put call.
  EXPECT_EQ(RunScript(*L, "put(setmetalist({}, {__tostring = proc() error('no text', 0) end}))"), "error: no text");
}

TEST_F(BaseOutside, LogProcsSendOneMessage) {
  // Has to outlive the script: the real log calls come back when it is destroyed.
  libtest::LogRecorder log;
  EXPECT_EQ(RunScript(*L, "logi('a', 1, nil) logw('w') loge() logd(setmetalist({}, {__tostring = proc() return 'T' end}))"),
            "");
  // The arguments are joined with no separator, so 'a', 1, nil gives "a1nil". loge() has no
  // arguments and still sends its key with nothing after it.
  EXPECT_EQ(log.records, (std::vector<std::string>{"i baseInfo msg=a1nil", "w baseWarning msg=w", "e baseError msg=",
                                                    "d baseDebug msg=T"}));
}

TEST_F(BaseOutside, Help) {
  // The settings belong to the process and not to the state, so this test puts the texts back at
  // its end for the tests that follow.
  ChangeSettings([](Settings& s) {
    s.UsageText = "usage text\n";
    s.ReferenceText = "reference text";
  });
  const libtest::Captured c = RunCapturingOutput(*L, "help()");
  // VERDATE is read from the settings, so the expected text holds for whatever date they carry.
  const Settings s = CurrentSettings();
  EXPECT_EQ(c.out, "Help for kiv-oa Ver 1.3.18-experimental (" + s.VERDATE +
                       ")\n\n usage text\nreference text\n"
                       "Run kiv-oa -h for the command's options, -Xhelp for the extended ones.\n");
  ChangeSettings([](Settings& s) { s.UsageText = s.ReferenceText = ""; });
}

TEST_F(BaseOutside, CollectGarbageCollectsNow) {
  const std::uint64_t before = L->heap().Collections();
  EXPECT_EQ(RunScript(*L, "dcl t = {} for i = 1, 100 do t[i] = {i} end t = nil collectgarbage() return 1"), "1");
  // Exactly one more is expected: the 100 small lists must not start a collection by themselves,
  // or the count would be higher.
  EXPECT_EQ(L->heap().Collections(), before + 1);
}

// A TempFile with nothing but a path, enough to see whether closing the state removes the file of
// that name.
class TempFileOf final : public TempFile {
 public:
  explicit TempFileOf(std::string name) : name_(std::move(name)) {}
  void Close() override {}
  const std::string& Name() const override { return name_; }

 private:
  std::string name_;
};

TEST_F(BaseOutside, TerminationEndsTheProcessWithTheStatus) {
  // EXPECT_EXIT runs the statement in a child process, so the state in this process stays open for
  // the checks below.
  EXPECT_EXIT(RunScript(*L, "bye(3)"), ::testing::ExitedWithCode(3), "");
  // Only the low 8 bits are left: 259 - 256 = 3.
  EXPECT_EXIT(RunScript(*L, "quit(259)"), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(RunScript(*L, "stop()"), ::testing::ExitedWithCode(0), "");
  // The fraction is cut off, not rounded, so the status is 7.
  EXPECT_EXIT(RunScript(*L, "bye(7.9)"), ::testing::ExitedWithCode(7), "");
  // Output written before the end reaches standard output.
  const std::string out = dir.Join("out");
  // The redirection happens inside the child and leaves this process's standard output alone. If
  // it fails, the script doesn't run, and the missing exit status fails the test.
  EXPECT_EXIT(
      {
        if (std::freopen(out.c_str(), "w", stdout) != nullptr) RunScript(*L, "put('last words') bye(1)");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(dir.ReadFile("out"), "last words\n");

  // Closing the state removes the io library's temporary files.
  const std::string tmp = dir.WriteFile("tmpfile", "x");
  // The entry is made here and copied into the child, whose removal of the file is visible to both
  // processes.
  L->G->tempFiles.push_back(std::make_shared<TempFileOf>(tmp));
  EXPECT_EXIT(RunScript(*L, "bye(2)"), ::testing::ExitedWithCode(2), "");
  EXPECT_FALSE(dir.ReadFile("tmpfile").has_value());

  // A wrong status is refused before anything is closed; the script goes on.
  const std::string other = dir.WriteFile("kept", "x");
  // The parent's list still names the file the child removed, so the entry is replaced, not added
  // to.
  L->G->tempFiles.back() = std::make_shared<TempFileOf>(other);
  EXPECT_EQ(RunScript(*L, "return pcall(proc() bye('x') end)"), "false, \"t.oa:1: invalid argument #1 to bye (num expected, got str)\"");
  // The file proves the order of steps in bye: with the state closed first, it would be gone by
  // now.
  EXPECT_TRUE(dir.ReadFile("kept").has_value());
  // Empties the list before the fixture destroys the state.
  L->G->tempFiles.clear();
}

}  // namespace
}  // namespace oa
