// kiv-oa run as operators and the agent's console run it: program and
// script words, the library, script, statement string and prompt on one
// state, the listings, the memory limit, the profile, the log options, the
// exit statuses, and the help, usage and version texts.
#include <signal.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace {

// Runs the built program to its end and returns its status and both outputs. The scripts are named
// by relative paths in the tests, so cwd has to be the directory that holds them. args and
// stdinText are passed on unchanged; env is taken by value because it is extended here.
ztest::ChildResult kivOa(const std::vector<std::string>& args, const std::string& cwd, const std::string& stdinText = "",
                         std::vector<std::string> env = {}) {
  std::vector<std::string> argv{ztest::BinPath("kiv-oa")};
  argv.insert(argv.end(), args.begin(), args.end());
  // With this format a record on standard error is just its text, for instance "warn" and a line
  // feed, which is what lets the tests compare standard error exactly.
  env.push_back("KIV_LOG_FORMAT=message");
  // Log and locale settings of the calling shell would change what is logged or how it reads, so
  // they are taken out of the child's environment. The timeout turns a hanging run into a failed
  // test.
  return ztest::RunChild(argv, {.env = env,
                                .unset_env = {"KIV_LOG_LEVEL", "KIV_LOG_ENABLE", "LC_ALL", "LANG"},
                                .stdin_text = stdinText,
                                .timeout = std::chrono::seconds(60),
                                .cwd = cwd});
}

// Names a row in a failure message. The quotes keep an empty word or a word with spaces visible:
// {"-exec", "a b"} gives '-exec' 'a b' and a trailing space. Quotes inside a word are not escaped,
// so the text is for reading, not for pasting into a shell.
std::string label(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "'" + a + "' ";
  return s;
}

// Googletest builds a new fixture for each test, so each one starts with its own directory holding
// the same scripts, and log or profile files written by one test are not seen by another.
class KivOa : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a program that was not built
    // is reported by its path and not as a long list of wrong outputs.
    ASSERT_TRUE(std::filesystem::exists(ztest::BinPath("kiv-oa"))) << ztest::BinPath("kiv-oa");
    // Both files print their words, but only words.oa adds _NAME. The number of fields therefore
    // tells which file ran: three for "words", four for "words.oa".
    dir_.WriteFile("words.oa", "put(arg[1], arg[2], #arg, _NAME)\n");
    dir_.WriteFile("words", "put(arg[1], arg[2], #arg)\n");
    dir_.WriteFile("boom.oa", "put('before')\nerror('boom')\n");
    dir_.WriteFile("lib.oa", "x = 'from lib'\nput('lib')\n");
    dir_.WriteFile("script.oa", "y = 'from script'\nput('script', x)\n");
    dir_.WriteFile("quit.oa", "put('leaving')\nquit(3)\nput('never')\n");
    // The put in front of the mistake is the probe here and in nobreak.oa: its output must be
    // missing, which shows that the whole script is parsed and compiled before its first statement
    // runs.
    dir_.WriteFile("bad.oa", "put('never')\nx = = 1\n");
    dir_.WriteFile("nobreak.oa", "put('never')\nbreak\n");
    // The first line is an interpreter line as an executable script has it. It has to be skipped
    // in the listings as well as in the run.
    dir_.WriteFile("tree.oa", "#!/usr/local/bin/kiv-oa\nput('ran')\n");
    dir_.WriteFile("argstr.oa", "put(argstr())\n");
  }

  // The build date the program shows.
  std::string BuildDate() {
    // The match holds iterators into v.out, so the result needs a name and must outlive m. The dot
    // stops at the line end, which limits the capture to the date. If the line is missing, "?"
    // makes the callers' exact comparisons fail visibly.
    const ztest::ChildResult v = kivOa({"-v"}, dir_.path());
    std::smatch m;
    return std::regex_search(v.out, m, std::regex("Build Date - (.*)\n")) ? m[1].str() : "?";
  }

  ztest::TempDir dir_;
};

// Each row is a separate process, so state is shared within a row and not between rows. Some
// statuses need explaining: bye(258) ends with 2 because an exit status keeps the low eight bits,
// 258 - 256 = 2; a missing library gives 1 although the script still runs; reaching -limit gives 3
// with its message on standard output.
TEST_F(KivOa, RunsAndEnds) {
  struct {
    std::vector<std::string> args;
    std::string stdinText;
    int rc;
    std::string out;  // exact
    std::string err;  // exact
  } rows[] = {
      // Program and script words.
      {{"words", "a", "b"}, "", 0, "a\tb\t2\n", ""},
      {{"words", "-name", "b"}, "", 0, "-name\tb\t2\n", ""},
      {{"words.oa", "--", "x", "a", "b"}, "", 0, "a\tb\t2\tOA\n", ""},
      {{"-name", "Tag", "words.oa", "a", "b"}, "", 0, "a\tb\t2\tTag\n", ""},
      {{"run", "words", "a"}, "", 0, "words\ta\t2\n", ""},
      {{"argstr.oa", "--", "x", "a b"}, "", 0, "x 'a b'\n", ""},
      // Without a program file the script words are all the words.
      {{"-exec", "put(argstr())", "--", "it's", "$HOME"}, "", 0, "-exec 'put(argstr())' -- 'it'\\''s' '$HOME'\n", ""},
      {{"words.oa", "-name", "N", "a", "b"}, "", 0, "nil\tnil\t0\tN\n", ""},
      // Library, script and statement string share the state, in that order.
      {{"script.oa", "-exec", "put(x, y)", "-lib", "lib.oa"}, "", 0,
       "lib\nscript\tfrom lib\nfrom lib\tfrom script\n", ""},
      {{"-exec", "put('exec')"}, "put('stdin')\n", 0, "stdin\nexec\n", ""},
      // Failures and their statuses.
      {{"boom.oa"}, "", 2, "before\n",
       "Script boom.oa execution error boom.oa:2: boom\nstack traceback:\n\t[G]: in proc 'error'\n"
       "\tboom.oa:2: in main segment\n\t[G]: ?\n"},
      {{"nope.oa"}, "", 2, "", "Script nope.oa execution error open nope.oa: no such file or directory\n"},
      {{"-lib", "nolib.oa", "script.oa"}, "", 1, "script\tnil\n",
       "kiv-oa library open error open nolib.oa: no such file or directory\n"},
      {{"-exec", "error('bad', 0)"}, "", 2, "", "Segment execution error bad\nstack traceback:\n\t[G]: in proc 'error'\n"
                                              "\t<string>:1: in main segment\n\t[G]: ?\n"},
      {{"-exec", "bye(7)"}, "", 7, "", ""},
      {{"quit.oa"}, "", 3, "leaving\n", ""},
      {{"-exec", "bye(258)"}, "", 2, "", ""},
      {{"-exec", "t = {} for i = 1, 1e8 do t[i] = 'x' .. i end", "-limit", "16"}, "", 3, "out of memory\n", ""},
      {{"-nosuch"}, "", 2,
       "Usage: kiv-oa [options] [oa-program [oa-program-args]]\nUse kiv-oa -help for more information\n",
       "flag provided but not defined: -nosuch\n"},
      {{"-limit"}, "", 2,
       "Usage: kiv-oa [options] [oa-program [oa-program-args]]\nUse kiv-oa -help for more information\n",
       "flag needs an argument: -limit\n"},
      // The listings: failures stop before anything runs.
      {{"bad.oa", "-Xsyntax"}, "", 2, "", "Script bad.oa parse error bad.oa (2,5) '='? - syntax error\n\n"},
      {{"nobreak.oa", "-Xicode"}, "", 2, "",
       "Script nobreak.oa compile error line (2) compile error for nobreak.oa - no loop to break\n"},
      {{"nope.oa", "-Xsyntax"}, "", 2, "", "Script nope.oa open error open nope.oa: no such file or directory\n"},
      {{"-profile", "no/such/dir/prof", "words.oa"}, "", 2, "",
       "Profile file open failed, error open no/such/dir/prof: no such file or directory\n"},
      // Logging: info records dropped by -quiet, records to the -log file.
      {{"-quiet", "-exec", "logi('info') logw('warn')"}, "", 0, "", "warn\n"},
      {{"-exec", "logi('info') logd('hidden')"}, "", 0, "", "info\n"},
  };
  // The expectation is not fatal, so one wrong row does not hide the results of those after it.
  for (const auto& r : rows) {
    const ztest::ChildResult res = kivOa(r.args, dir_.path(), r.stdinText);
    EXPECT_TRUE(ztest::Exited(res, r.rc, r.out, r.err)) << label(r.args);
  }
}

// The listings' full text is not pinned, only a landmark in each and the end of the output. That
// is enough to prove the order: "ran" has to be the last thing printed.
TEST_F(KivOa, ListingsComeBeforeTheRun) {
  const ztest::ChildResult tree = kivOa({"tree.oa", "-Xsyntax"}, dir_.path());
  EXPECT_EQ(tree.exit_code, 0) << tree.err;
  EXPECT_NE(tree.out.find("Node$"), std::string::npos) << tree.out;
  EXPECT_TRUE(tree.out.ends_with("AdjustRet: false\nran\n")) << tree.out;  // the tree, a line feed, then the run

  // The other spelling of the same request: the listing option comes first and the script is named
  // through -pgm instead of standing as the first word.
  const ztest::ChildResult code = kivOa({"-Xicode", "-pgm", "tree.oa"}, dir_.path());
  EXPECT_EQ(code.exit_code, 0) << code.err;
  EXPECT_NE(code.out.find("RETURN"), std::string::npos) << code.out;
  EXPECT_TRUE(code.out.ends_with("ran\n")) << code.out;
}

TEST_F(KivOa, DebugListsTheWordsAndTheLogGoesToItsFile) {
  // Under the command word run the script's path is itself arg[1], and the words after it go to
  // the script even when they look like options. So -debug switches debug mode on and is also
  // arg[2], and the script prints "words", "-debug" and the count 3. The value after TOKEN= is
  // masked in both listings.
  const ztest::ChildResult res =
      kivOa({"run", "words", "-debug", "TOKEN=abc"}, dir_.path(), "", {"KIV_LOG_FORMAT=message"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out,
            "kiv-oa DEBUG mode, started with 5 parameters:\n"
            "  [0] " + ztest::BinPath("kiv-oa") + "\n"
            "  [1] run\n  [2] words\n  [3] -debug\n  [4] TOKEN=********\n"
            "subCmd..: run\nu.run...: true\nu.inter.: false\nu.pgm...: words\nu.v.....: false\nu.h.....: false\n"
            "arg[1]..: words\narg[2]..: -debug\narg[3]..: TOKEN=********\n"
            "words\t-debug\t3\n");
  EXPECT_EQ(res.err, "Log started for program kiv-oa version 1.3.18-experimental date " + BuildDate() + "\n");

  // With -log the records leave standard error empty. The log's name is relative, so the file
  // appears in the test's directory, where it is read back below.
  const ztest::ChildResult logged = kivOa({"-debug", "-log", "run.log", "-limit", "512", "-exec", "loge('x')"},
                                          dir_.path());
  EXPECT_EQ(logged.exit_code, 0) << logged.err;
  EXPECT_EQ(logged.err, "");
  // A log that was not written reads as an empty string here and fails the comparison with a
  // readable difference.
  EXPECT_EQ(dir_.ReadFile("run.log").value_or(""),
            "Log started for program kiv-oa version 1.3.18-experimental date " + BuildDate() +
                "\nMemory max size limit set to 512\nx\n");
}

TEST_F(KivOa, ProfileIsWrittenWhenTheRunEnds) {
  // The loop is long enough to give the profiler something to sample. The file can be read right
  // afterwards because kivOa returns only once the program has ended.
  const ztest::ChildResult res =
      kivOa({"-profile", "cpu.prof", "-exec", "dcl n = 0 for i = 1, 3e6 do n = n + i % 7 end put(n)"}, dir_.path());
  EXPECT_EQ(res.exit_code, 0) << res.err;
  const std::string prof = dir_.ReadFile("cpu.prof").value_or("");
  // The number of samples depends on the speed of the machine, so the header is matched with any
  // count; the interval of 10 ms is fixed.
  EXPECT_TRUE(std::regex_search(prof, std::regex("^# kiv-oa CPU profile: [0-9]+ samples, 10 ms each\n"))) << prof;
}

TEST_F(KivOa, PromptThroughAPipe) {
  const std::string banner = "kiv-oa, Version - 1.3.18-experimental, Build Date - " + BuildDate() +
                             "\nkiv-oa interactive mode, enter exit() to exit, or help() for help. \n";
  // The last line has no line feed and still runs.
  const ztest::ChildResult res = kivOa({}, dir_.path(),
                                       "x = 2\n"
                                       "put(x * 3)\n"
                                       "1 + 2\n"
                                       "for i = 1, 2 do\n"
                                       "  put(i)\n"
                                       "end\n"
                                       "put('last', #arg)");
  // Input from a pipe is not echoed, so prompts pile up on one line. "x = 2" prints nothing, hence
  // "> > 6"; "1 + 2" fails on standard error, and the loop needs two continuation prompts, hence
  // "> > >> >> 1". The last "> " meets the end of input, which ends the program with status 1.
  EXPECT_TRUE(ztest::Exited(res, 1, banner + "> > 6\n> > >> >> 1\n2\n> last\t0\n> ",
                            "Load segment error <string> (1,1) '1'? - syntax error\n\nLoad line error EOF\n"));

  // The command word int: the words after the path are the script's.
  const ztest::ChildResult words = kivOa({"int", "a", "b"}, dir_.path(), "put(arg[1], arg[2])\n");
  // Unlike run, int takes no program word, so arg[1] is "a" and not a path.
  EXPECT_TRUE(ztest::Exited(words, 1, banner + "> a\tb\n> ", "Load line error EOF\n"));

  // -inter without a command word runs standard input as a script first.
  const ztest::ChildResult first = kivOa({"-inter"}, dir_.path(), "put('script')\n");
  // The banner comes in two pieces here, the version line before the script and the mode line
  // after it. The script has used up standard input, so the first prompt meets its end at once.
  EXPECT_TRUE(ztest::Exited(first, 1, "kiv-oa, Version - 1.3.18-experimental, Build Date - " + BuildDate() +
                                          "\nscript\nkiv-oa interactive mode, enter exit() to exit, or help() for help. \n> ",
                            "Load line error EOF\n"));

  // A statement that ends the program ends the prompt with its status.
  const ztest::ChildResult bye = kivOa({"int", "-lib", "lib.oa"}, dir_.path(), "put(x)\nbye(4)\nput('never')\n");
  // The library has set x before the first prompt. Nothing follows the second prompt, which read
  // bye(4), so the put after it never ran. Only the tail is compared because the banner and the
  // library's own output come first.
  EXPECT_EQ(bye.exit_code, 4) << bye.err;
  EXPECT_TRUE(bye.out.ends_with("> from lib\n> ")) << bye.out;
}

TEST_F(KivOa, AnInterruptAtThePromptAbandonsTheInput) {
  ztest::ChildOptions opts{.env = {"KIV_LOG_FORMAT=message"}, .unset_env = {"KIV_LOG_LEVEL", "KIV_LOG_ENABLE"},
                           .stdin_text = "put('after')\n", .cwd = dir_.path()};
  // The child is started without waiting for its end, since the interrupts have to be sent while
  // it runs.
  core::Result<ztest::Child> child = ztest::Child::Start({ztest::BinPath("kiv-oa"), "int", "-limit", "4096"}, opts);
  ASSERT_TRUE(child) << child.error().text();
  // The banner's two lines, then "> " waits for input; interrupts that come
  // before the read are taken by it all the same.
  ASSERT_TRUE(child->ReadLine(std::chrono::seconds(30)));
  // Reading both banner lines first shows that the program is past its start. Before that, an
  // interrupt could still meet the default action, which ends the process.
  ASSERT_TRUE(child->ReadLine(std::chrono::seconds(30)));
  for (int i = 0; i < 2; ++i) {
    child->Signal(SIGINT);
    EXPECT_EQ(child->ReadLine(std::chrono::seconds(30)).value_or("<none>"), "> ");
  }
  // What is left after the lines already read: the fresh prompt, the output of the put, and a last
  // prompt that meets the end of input. The interrupts have not changed the usual status 1.
  const ztest::ChildResult res = child->Wait(std::chrono::seconds(60));
  EXPECT_TRUE(ztest::Exited(res, 1, "> after\n> ", "Load line error EOF\n"));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_OA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// This test needs an #if of its own: a preprocessor that lacks __has_feature could not parse the
// call, even behind a defined() check on the same line.
#define KIV_OA_SANITIZED 1
#endif
#endif

// Under a cap on the address space every way of running out of memory
// becomes the script error, caught like any other, and memory is given back.
TEST_F(KivOa, OutOfMemoryIsAScriptError) {
#ifdef KIV_OA_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves more address space than the cap";
#else
  // Each pass wraps the previous table in a new one, so all of them stay reachable through t and
  // the collector can free none. The trailing space lets more statements follow.
  const std::string chain = "dcl t = nil for i = 1, 1e7 do t = {t} end ";
  // The doubling row asks for 2 to the 40th bytes, a single request no cap allows. With -limit
  // 100000 the address space runs out first, so the result is the script error with status 2 and
  // not the limit's own status 3. The xpcall row exhausts memory in the error proc too, and the
  // million-byte string after it shows that memory came back.
  const struct {
    std::vector<std::string> args;
    int rc;
    std::string out;
    std::string err;
  } rows[] = {
      {{"-exec", chain}, 2, "", "Segment execution error not enough memory\n"},
      {{"-limit", "100000", "-exec", chain}, 2, "", "Segment execution error not enough memory\n"},
      {{"-exec", "dcl s = 'x' for i = 1, 40 do s = s .. s end"}, 2, "", "Segment execution error not enough memory\n"},
      // Caught, also where the error proc itself runs out, and the run goes on.
      {{"-exec", "put(pcall(proc() dcl t = {} for i = 1, 1e9 do t[i] = i end end)) " + chain + "put('no')"}, 2,
       "false\tnot enough memory\n", "Segment execution error not enough memory\n"},
      {{"-exec", "put(xpcall(proc() " + chain + "end, proc(e) dcl u = nil for i = 1, 1e7 do u = {u} end return e end)) "
                 "put(#rep('y', 1e6))"},
       0, "false\tnot enough memory\n1000000\n", ""},
      {{"-exec", "put(g.resume(g.create(proc() " + chain + "end))) put('on')"}, 0, "false\tnot enough memory\non\n", ""},
  };
  for (const auto& r : rows) {
    // ulimit -v counts in KiB, so 393216 is 384 MiB. The program's path becomes $0 and its words
    // "$@", which keeps statements with spaces whole. The && prevents a run without the cap, and
    // exec replaces the shell so that the status is the program's own.
    std::vector<std::string> args{"/bin/sh", "-c", "ulimit -v 393216 && exec \"$0\" \"$@\"", ztest::BinPath("kiv-oa")};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const ztest::ChildResult res = ztest::RunChild(
        args, {.env = {"KIV_LOG_FORMAT=message"}, .unset_env = {"KIV_LOG_LEVEL", "KIV_LOG_ENABLE"},
               .timeout = std::chrono::seconds(120), .cwd = dir_.path()});
    EXPECT_TRUE(ztest::Exited(res, r.rc, r.out, r.err)) << label(r.args);
  }
#endif
}

// The pages with the build's own date, commit and compiler replaced.
std::string normalized(std::string text, const std::string& date) {
  // The search starts from the beginning each time and ends only because "<date>" does not contain
  // the date. date must therefore not be empty, as an empty string is found everywhere.
  for (std::size_t at; (at = text.find(date)) != std::string::npos;) text.replace(at, date.size(), "<date>");
  // The class stops at the first plus sign, so "1.3.18-experimental+abc" becomes
  // "1.3.18-experimental+<commit>": the version number is still compared, only the part behind it
  // is not.
  text = std::regex_replace(text, std::regex("(Version    - [^+\n]*)\\+[^\n]*"), "$1+<commit>");
  return std::regex_replace(text, std::regex("Compiler   - [^\n]*"), "Compiler   - <compiler>");
}

TEST_F(KivOa, HelpUsageAndVersionPages) {
  const std::string date = BuildDate();
  const struct {
    std::vector<std::string> args;
    int rc;
    std::string golden;
  } rows[] = {
      {{"help"}, 0, "help.golden"},
      {{"-Xhelp"}, 0, "xhelp.golden"},
      {{"HELP", "-verbose"}, 0, "help_verbose.golden"},
      {{"version", "-verbose"}, 0, "version_verbose.golden"},
      {{"-pgm"}, 2, "usage.golden"},
  };
  // The golden files hold standard output only. The last row leaves -pgm without its argument, so
  // it is the one that ends with 2 and shows the usage page.
  for (const auto& r : rows) {
    const ztest::ChildResult res = kivOa(r.args, dir_.path());
    EXPECT_EQ(res.exit_code, r.rc) << label(r.args) << res.err;
    ztest::ExpectGolden(normalized(res.out, date), "tests/kiv_oa/testdata/" + r.golden);
  }
  // Every way of asking gives the same page; help with -v is still help.
  const std::string help = kivOa({"help"}, dir_.path()).out;
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces after it are then converted.
  for (const std::vector<std::string>& same : {std::vector<std::string>{"-h"}, {"--help"}, {"help", "-v"}}) {
    EXPECT_EQ(kivOa(same, dir_.path()).out, help) << label(same);
  }
  EXPECT_EQ(kivOa({"xhelp"}, dir_.path()).out, kivOa({"-Xhelp"}, dir_.path()).out);
  const std::string version = kivOa({"version"}, dir_.path()).out;
  EXPECT_EQ(kivOa({"-v"}, dir_.path()).out, version);
  EXPECT_EQ(kivOa({"--version"}, dir_.path()).out, version);
  // The verbose page has to be the plain page with more text behind it, not a different layout.
  EXPECT_TRUE(kivOa({"version", "-verbose"}, dir_.path()).out.starts_with(version));
}

}  // namespace
