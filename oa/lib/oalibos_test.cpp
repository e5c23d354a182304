/*
 * Runs short scripts through RunScript on a fresh LState and compares the printed results: strs in
 * double quotes, values joined by a comma and a blank, errors with their position. The procs act
 * on the real process, so the tests work in temporary directories and put the environment, the
 * script words and the working directory back. Where an answer depends on the machine, as with
 * ids, host name and user record, the expected text comes from the same C calls.
 */
#include "oa/lib/oalibos.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/core/process.h"
#include "oa/lib/oacfg.h"
#include "oa/lib/oalib_testenv.h"
#include "testing/test_support.h"

namespace oa {
namespace {

using libtest::RunScript;

using libtest::setText;

// The bytes of a global str.
std::string globalText(LState& L, std::string_view name) {
  const LValue v = GetGlobal(L, name);
  const LString* s = v.As<LString>();
  // A value that is not a str comes back in angle brackets, so a failed comparison shows what was
  // there.
  return s != nullptr ? std::string(s->view()) : "<" + v.String() + ">";
}

// Also true for an empty text, so callers check the length separately.
bool allDigits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// The script words for argstr, and back to none afterwards.
class ScriptWords {
 public:
  explicit ScriptWords(std::vector<std::string> words) {
    ChangeSettings([&](Settings& s) { s.scrArgs = std::move(words); });
  }
  // Clears the words instead of restoring earlier ones, so two guards alive at once would not
  // nest.
  ~ScriptWords() {
    ChangeSettings([](Settings& s) { s.scrArgs.clear(); });
  }
  // A copy would clear the words a second time when it ends, perhaps while the original still
  // needs them.
  ScriptWords(const ScriptWords&) = delete;
  ScriptWords& operator=(const ScriptWords&) = delete;
};

TEST(ArgStr, QuotedFormsOfTheWords) {
  struct Case {
    std::vector<std::string> words;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"prog.oa"}, "prog.oa"},
      {{"a", "b"}, "a b"},
      {{"-x=1,2:/p@h%+_.-"}, "-x=1,2:/p@h%+_.-"},
      {{"a b", "it's"}, "'a b' 'it'\\''s'"},
      {{"say \"hi\""}, "'say \"hi\"'"},
      {{""}, "''"},
      {{"tab\there"}, "'tab\there'"},
      {{"$HOME", "*", "`id`", "a\\b", "x;y", "~"}, "'$HOME' '*' '`id`' 'a\\b' 'x;y' '~'"},
      {{"'"}, "''\\'''"},
      {{"é"}, "'é'"},
  };
  LStateHandle L = NewState();
  for (const Case& c : cases) {
    EXPECT_EQ(shellQuoteWords(c.words), c.want);
    // Lives for one round of the loop, so the next case starts without words.
    ScriptWords words(c.words);
    // RunScript adds the outer double quotes without escaping those inside, so the wanted text can
    // be wrapped as it is.
    EXPECT_EQ(RunScript(*L, "return argstr()"), std::string("\"") + c.want + "\"");
  }
}

// The shell reads the text back into the very words.
TEST(ArgStr, TheShellReadsTheWordsBack) {
  const std::vector<std::string> words = {
      "plain", "", "a b", "it's", "say \"hi\"", "two\nlines", "tab\tx", "$HOME", "$(id)", "`id`", "*", "?",
      "[a]", "a\\b", "\\", "x;y", "a|b", "a&b", "<in", ">out", "#c", "~", "!x", "{a,b}", "'", "''", "é ü", "-n",
  };
  // printf repeats its format until the arguments run out, so each word shows in its own brackets
  // and an empty one as <>. The format comes first, so the word -n is data and not an option.
  std::string printf = "printf '<%s>'";
  std::string want;
  for (const std::string& w : words) want += "<" + w + ">";
  core::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"/bin/sh", "-c", printf + " " + shellQuoteWords(words)};
  auto out = core::RunProgram(o);
  // Stops here on failure, because the lines below read through out.
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out, want);
  // An empty error output shows that the shell took no part of a word for a command or a
  // redirection.
  EXPECT_EQ(out->err, "");
}

TEST(ArgListAndOpts, ParsedWordsAndOptions) {
  LStateHandle L = NewState();
  // The bars show where one word ends: the fourth of the five is a b"/usr/local, with the quote
  // mark inside it.
  EXPECT_EQ(RunScript(*L, "dcl t = arglist('-n 5 -v \"a b\" /usr/local y') return getn(t), concat(t, '|')"),
            "5, \"-n|5|-v|a b\"/usr/local|y\"");  // a literal glues to what follows it
  // A word without a dash is stored under '#1', and the text after -- stays whole under '--'.
  EXPECT_EQ(RunScript(*L, "dcl o = argopts('-n 5 x -v !q -- rest of it') return o.n, o.v, o.q, o['#1'], o['--']"),
            "\"5\", \"true\", \"false\", \"x\", \"rest of it\"");
  EXPECT_EQ(RunScript(*L, "dcl o = argopts('-a') dcl n = 0 for k in pairs(o) do n = n + 1 end return n, o.a"),
            "1, \"true\"");
  // The empty text is valid and gives an empty list; the other three texts are rejected. select
  // shows that a rejection is one nil and not an absent result.
  EXPECT_EQ(RunScript(*L, "return getn(arglist('')), select('#', arglist('a == b')), arglist('a -'), argopts('-- 1.5')"),
            "0, 1, nil, nil");
  EXPECT_EQ(RunScript(*L, "return arglist(5)"), "error: t.oa:1: invalid argument #1 to arglist (str expected, got num)");
}

TEST(Environment, GetSetUnsetAndChildren) {
  ztest::EnvGuard env;
  env.Set("OOS_EMPTY", "");
  env.Unset("OOS_X");
  env.Unset("OOS_Y");
  LStateHandle L = NewState();
  // The count of 1 shows that a missing variable pushes a real nil.
  EXPECT_EQ(RunScript(*L, "return getenv('OOS_EMPTY'), getenv('OOS_X'), select('#', getenv('OOS_X'))"), "nil, nil, 1");
  EXPECT_EQ(RunScript(*L, "return setenv('OOS_X', 'v 1'), getenv('OOS_X'), execute('test \"$OOS_X\" = \"v 1\"')"),
            "true, \"v 1\", 0");
  // The shell expands ${OOS_X+set} to "set" even for an empty value, so this proves the variable
  // is gone and not merely empty.
  EXPECT_EQ(RunScript(*L, "return unsetenv('OOS_X'), getenv('OOS_X'), execute('test -z \"${OOS_X+set}\"')"),
            "true, nil, 0");
  // With OOS_Y holding 'a=b' the stored entry reads OOS_Y=a=b; a lookup of the name 'OOS_Y=a' that
  // reached the C library could match its start and give "b".
  const std::pair<const char*, const char*> failures[] = {
      {"setenv('', 'v')", "nil, \"setenv: invalid argument\""},
      {"setenv('A=B', 'v')", "nil, \"setenv: invalid argument\""},
      {"setenv('A\\0B', 'v')", "nil, \"setenv: invalid argument\""},
      {"setenv('OOS_X', 'a\\0b')", "nil, \"setenv: invalid argument\""},
      {"unsetenv('A=B')", "nil, \"unsetenv: invalid argument\""},
      {"getenv('OOS_EMPTY\\0x')", "nil"},
      {"setenv('OOS_Y', 'a=b'), getenv('OOS_Y=a')", "true, nil"},
      {"setenv('OOS_X', 5)", "error: t.oa:1: invalid argument #2 to setenv (str expected, got num)"},
      {"getenv()", "error: t.oa:1: invalid argument #1 to getenv (str expected, got nil)"},
  };
  for (const auto& [expr, want] : failures) EXPECT_EQ(RunScript(*L, std::string("return ") + expr), want) << expr;
  // The refused setenv calls above must have left the variable unset, under a shortened name or
  // value too.
  EXPECT_EQ(::getenv("OOS_X"), nullptr);
}

TEST(Environment, ClearenvEmptiesTheEnvironment) {
  ::setenv("OOS_Z", "z", 1);
  // Taken before the script empties the environment, since nothing could be read back from it
  // afterwards.
  const std::vector<std::string> saved = core::Environment();
  LStateHandle L = NewState();
  const std::string got =
      RunScript(*L, "dcl r = clearenv() return r, getenv('PATH'), getenv('OOS_Z'), execute('test -z \"${OOS_Z+set}\"')");
  // Restored before the result is checked, so later tests find their variables even if this one
  // fails. The saved entries include OOS_Z, which is why it is removed after the loop.
  for (const std::string& entry : saved) {
    // Split at the first '=', because a value may contain more of them.
    const std::size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  ::unsetenv("OOS_Z");
  EXPECT_EQ(got, "nil, nil, nil, 0");
}

TEST(Execute, ExitStatusesAsZeroOrOne) {
  LStateHandle L = NewState();
  // $$ is the shell's own process id, so that row covers death by a signal. A pipeline or a list
  // takes the status of its last command, which decides 'true | false' and 'false; true'.
  const std::pair<const char*, const char*> cases[] = {
      {"execute('exit 0')", "0"},
      {"execute('exit 3')", "1"},
      {"execute('kill -9 $$')", "1"},
      {"execute('')", "0"},
      {"execute('true | false')", "1"},
      {"execute('false; true')", "0"},
      {"execute('/nonexistent/cmd 2>/dev/null')", "1"},
      {"execute(5)", "error: t.oa:1: invalid argument #1 to execute (str expected, got num)"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(RunScript(*L, std::string("return ") + expr), want) << expr;

  // The child shares the working directory and writes to the same output.
  ztest::TempDir dir;
  // Handed over as a global, so the path needs no quoting inside the script text.
  setText(*L, "dir", dir.path());
  EXPECT_EQ(RunScript(*L, "return execute('echo made > ' .. dir .. '/out.txt')"), "0");
  EXPECT_EQ(dir.ReadFile("out.txt").value_or(""), "made\n");
  // The order matters: text from put that still sat in the buffer while the child ran would come
  // out after "child".
  const libtest::Captured c = libtest::RunCapturingOutput(*L, "put('before') execute('echo child') put('after')");
  EXPECT_EQ(c.out, "before\nchild\nafter\n");
}

TEST(Files, ExistRemoveRenameChdir) {
  ztest::TempDir dir;
  dir.WriteFile("f", "x");
  dir.WriteFile("g", "yy");
  dir.WriteFile("full/inner", "z");
  ASSERT_EQ(::mkdir(dir.Join("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0644), 0);
  LStateHandle L = NewState();
  setText(*L, "dir", dir.path());
  // The rows run in order on the same directory: the rename moves f over g, and a later row
  // removes that g together with the empty directory.
  const std::pair<const char*, std::string> cases[] = {
      {"exist(dir), exist(dir .. '/f'), exist(dir .. '/missing')", "true, true, false"},
      {"exist(dir .. '/fifo')", "true"},  // a FIFO without a writer does not hold the script
      {"rename(dir .. '/f', dir .. '/g'), exist(dir .. '/f')", "true, false"},
      {"rename(dir .. '/missing', dir .. '/h')",
       "nil, \"rename " + dir.Join("missing") + " " + dir.Join("h") + ": no such file or directory\""},
      {"remove(dir .. '/full')", "nil, \"remove " + dir.Join("full") + ": directory not empty\""},
      {"remove(dir .. '/missing')", "nil, \"remove " + dir.Join("missing") + ": no such file or directory\""},
      {"remove(dir .. '/empty'), remove(dir .. '/g'), exist(dir .. '/empty'), exist(dir .. '/g')",
       "true, true, false, false"},
      {"chdir(dir .. '/missing')", "nil, \"chdir " + dir.Join("missing") + ": no such file or directory\""},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(RunScript(*L, std::string("return ") + expr), want) << expr;
  EXPECT_EQ(dir.ReadFile("g"), std::nullopt);

  // Root may open a file whatever its mode, so the unreadable file is tested for other users.
  if (::geteuid() != 0) {
    dir.WriteFile("secret", "s", 0);
    EXPECT_EQ(RunScript(*L, "return exist(dir .. '/secret')"), "false");
  }

  // chdir moves the whole process: relative paths and children follow.
  char* before = ::getcwd(nullptr, 0);
  ASSERT_NE(before, nullptr);
  // getcwd reports a path without symbolic links, so the expected path must be resolved too in
  // case the temporary directory lies behind one.
  char* real = ::realpath(dir.path().c_str(), nullptr);
  // The result is kept and checked after the way back, so that a failed expectation does not leave
  // the process inside the temporary directory.
  const std::string got = RunScript(*L, "return chdir(dir .. '/full'), getwd(), exist('inner'), execute('test -f inner')");
  const int back = ::chdir(before);
  std::free(before);
  EXPECT_EQ(back, 0);
  EXPECT_EQ(got, std::string("true, \"") + real + "/full\", true, 0");
  std::free(real);
}

TEST(Tmpname, FreshNamesInTheTemporaryDirectory) {
  ztest::TempDir dir;
  ztest::EnvGuard env;
  // The closing slash checks that joining adds no second one: exactly nine digits must follow the
  // directory and one slash.
  env.Set("TMPDIR", dir.path() + "/");
  LStateHandle L = NewState();
  setText(*L, "dir", dir.path());
  EXPECT_EQ(RunScript(*L, "a, b = tmpname(), tmpname() return a != b, exist(a), exist(b)"), "true, false, false");
  for (const std::string& path : {globalText(*L, "a"), globalText(*L, "b")}) {
    ASSERT_EQ(path.substr(0, dir.path().size() + 1), dir.path() + "/") << path;
    const std::string name = path.substr(dir.path().size() + 1);
    EXPECT_EQ(name.size(), 9u) << path;
    EXPECT_TRUE(allDigits(name)) << path;
  }
  // Opening a file in a missing directory fails with something other than EEXIST, so tmpname gives
  // up after the first draw.
  env.Set("TMPDIR", dir.path() + "/missing");
  EXPECT_EQ(RunScript(*L, "return tmpname()"), "error: t.oa:1: unable to generate a unique filename");
  // An empty TMPDIR counts as not set, which leads to /tmp.
  env.Set("TMPDIR", "");
  RunScript(*L, "a = tmpname()");
  EXPECT_EQ(globalText(*L, "a").substr(0, 5), "/tmp/");
}

TEST(Identifiers, UuidBytesAndText) {
  LStateHandle L = NewState();
  EXPECT_EQ(RunScript(*L, "u = uuidgen() return u != uuidgen()"), "true");
  const std::string bytes = globalText(*L, "u");
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[6]) >> 4, 4);
  // A shift by 6 leaves the top two bits, binary 10, which is 2.
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]) >> 6, 2);
  RunScript(*L, "u = uuidgenfmt()");
  const std::string u = globalText(*L, "u");
  ASSERT_EQ(u.size(), 36u) << u;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-') << u;
    } else {
      EXPECT_NE(std::string("0123456789ABCDEF").find(u[i]), std::string::npos) << u;
    }
  }
  // Index 14 is the first digit of byte 6: twelve digits and two dashes stand before it. Index 19
  // is that of byte 8, behind sixteen digits and three dashes.
  EXPECT_EQ(u[14], '4') << u;
  EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
}

TEST(Process, IdsUserHostAndMiscellany) {
  LStateHandle L = NewState();
  EXPECT_EQ(RunScript(*L, "return getpid(), getppid(), getuid(), geteuid()"),
            std::to_string(::getpid()) + ", " + std::to_string(::getppid()) + ", " + std::to_string(::getuid()) + ", " +
                std::to_string(::geteuid()));
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(RunScript(*L, "return hostname()"), std::string("\"") + u.nodename + "\"");
  // The user id may have no record, as in some containers; the comparison is then left out.
  if (const passwd* pw = ::getpwuid(::getuid())) {
    const std::string gecos = pw->pw_gecos != nullptr ? pw->pw_gecos : "";
    EXPECT_EQ(RunScript(*L, "return getuser(), gethome()"),
              std::string("\"") + pw->pw_name + "\", \"" + gecos.substr(0, gecos.find(',')) + "\"");
  }
  EXPECT_EQ(RunScript(*L, "return setlocale('C'), setlocale()"), "false, false");
  const auto start = std::chrono::steady_clock::now();
  // None of these may wait, the NaN from 0/0 included. sleep returns no values, so the count is 0
  // while the assigned variables read nil.
  EXPECT_EQ(RunScript(*L, "dcl a = sleep(0) dcl b = sleep(-5) sleep(0/0) return a, b, select('#', sleep(0))"),
            "nil, nil, 0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(RunScript(*L, "sleep(0.05)"), "");
  // start was taken before the earlier calls as well, so the elapsed time is at least the 50
  // milliseconds slept.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(RunScript(*L, "return sleep('1')"), "error: t.oa:1: invalid argument #1 to sleep (num expected, got str)");
}

TEST(Exit, EndsTheProcessWithTheStatus) {
  LStateHandle L = NewState();
  // EXPECT_EXIT runs the script in a child process, so the test program outlives the exit. The
  // fraction is dropped, giving 3.
  EXPECT_EXIT(RunScript(*L, "exit(3.9)"), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(RunScript(*L, "exit()"), testing::ExitedWithCode(0), "");
  // The system keeps the low eight bits of a status, so -1 arrives as 255.
  EXPECT_EXIT(RunScript(*L, "exit(-1)"), testing::ExitedWithCode(255), "");
  // A wrong argument raises an error before the process ends, so this runs in the test process
  // itself.
  EXPECT_EQ(RunScript(*L, "exit('x')"), "error: t.oa:1: invalid argument #1 to exit (num expected, got str)");
  EXPECT_EQ(RunScript(*L, "return exit == bye"), "false");
}

}  // namespace
}  // namespace oa
