#include "oa/lib/oalibio.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "oa/api/oaapi_testenv.h"
#include "oa/lib/oalib_testenv.h"
#include "testing/test_support.h"

namespace oa {
namespace {

using libtest::RunScript;

// A path as a script literal.
std::string lit(const std::string& path) { return "'" + path + "'"; }

class IoFiles : public ::testing::Test {
 protected:
  // The script with every "@" replaced by the literal of the test's file.
  std::string Run(std::string_view script) {
    std::string text;
    for (const char c : script) {
      if (c == '@') {
        text += lit(path);
      } else {
        text += c;
      }
    }
    return RunScript(*L, text);
  }
  std::string Content() { return dir.ReadFile("f").value_or("<missing>"); }

  ztest::TempDir dir;
  std::string path = dir.Join("f");
  LStateHandle L = NewState();
};

TEST_F(IoFiles, OpenModes) {
  struct Case {
    const char* before;  // the file's content first; null: no file
    const char* script;
    const char* results;  // "%s" stands for the file's path
    const char* after;    // null: no file
  };
  const std::string hundred(100, 'y');
  const Case cases[] = {
      {nullptr, "return i.open(@)", "nil, \"open %s: no such file or directory\", 1", nullptr},
      {nullptr, "return i.open(@, 'r+')", "nil, \"open %s: no such file or directory\", 1", nullptr},
      {"x", "return i.open(@, 'x')",
       "error: t.oa:1: invalid argument #2 to open (invalid option: x (must be one of "
       "r,rb,w,wb,a,ab,r+,rb+,w+,wb+,a+,ab+))",
       "x"},
      {"x", "return i.open(@, nil)", "error: t.oa:1: invalid argument #2 to open (str expected, got nil)", "x"},
      {"x", "return i.open(5)", "error: t.oa:1: invalid argument #1 to open (str expected, got num)", "x"},
      {hundred.c_str(), "dcl f = i.open(@, 'w') f:write('abc') return f:close()", "true", "abc"},
      {"old", "dcl f = i.open(@, 'ab') f:write('new') return f:close()", "true", "oldnew"},
      {nullptr, "dcl f = i.open(@, 'a') f:write('made') return f:close()", "true", "made"},
      {"one\ntwo\n", "dcl f = i.open(@) return f:read(), f:read('*l'), f:read('*l')", "\"one\", \"two\", nil",
       "one\ntwo\n"},
      {"r+", "dcl f = i.open(@, 'rb+') f:write('R') return f:read('*a')", "\"+\"", "R+"},
      {"old", "dcl f = i.open(@, 'w+') f:write('new') f:seek('set') return f:read('*a')", "\"new\"", "new"},
      {"old", "dcl f = i.open(@, 'a+') f:write('er') f:seek('set') return f:read('*a')", "\"older\"", "older"},
      {"x", "dcl f = i.open(@, 'a') return f:read()", "nil, \"file %s is opened for only writing.\", 1", "x"},
      {"x", "dcl f = i.open(@, 'a') return f:lines()", "nil, \"file %s is opened for only writing.\", 1", "x"},
      {"x", "dcl f = i.open(@) return f:write('y')", "nil, \"file %s is opened for only reading.\", 1", "x"},
      {"x", "dcl f = i.open(@) return f:setvbuf('no')", "nil, \"file %s is opened for only reading.\", 1", "x"},
      {"x", "dcl f = i.open(@) return f:flush()", "nil, \"file %s is opened for only reading.\", 1", "x"},
  };
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    if (c.before != nullptr) dir.WriteFile("f", c.before);
    std::string want = c.results;
    if (const auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(Run(c.script), want) << c.script;
    EXPECT_EQ(dir.ReadFile("f").value_or("<none>"), c.after != nullptr ? c.after : "<none>") << c.script;
  }
  // A name with a NUL in it is refused, not cut short.
  EXPECT_EQ(Run("return i.open(@ .. '\\0x', 'w')"),
            "nil, \"open " + path + std::string("\0x", 2) + ": invalid argument\", 1");
}

TEST_F(IoFiles, CreatedFilesAreOwnerOnly) {
  const mode_t old = ::umask(022);
  EXPECT_EQ(Run("return i.open(@, 'w'):close(), i.output(@ .. '2'):close()"), "true, true");
  ::umask(old);
  for (const std::string& p : {path, path + "2"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST_F(IoFiles, ReadFormats) {
  struct Case {
    const char* content;
    const char* reads;  // the arguments of one read call after `f:read(`, or a whole expression
    const char* results;
  };
  const Case cases[] = {
      {"one\ntwo", "", "\"one\""},
      {"only\n", "'*l', '*l'", "\"only\", nil"},
      {"only", "'*l', '*l'", "\"only\", nil"},
      {"a\r\nb\r\n", "'*ll', '*l'", "\"a\", \"b\", nil"},
      {"ab", "0, 1, 0, 1, 0, 5", "\"\", \"a\", \"\", \"b\", nil"},
      {"abc", "5, 5", "\"abc\", nil"},
      {"abc", "'*a', '*a', '*l'", "\"abc\", \"\", nil"},
      {"", "'*a'", "\"\""},
      {"", "0", "nil"},
      {"x\n", "true, {}, '*l', nil", "\"x\""},
      {"x", "'*lx'", "error: t.oa:1: invalid argument #2 to read (invalid options:x)"},
      {"x", "'l'", "error: t.oa:1: invalid argument #2 to read (invalid options:l)"},
      {"x", "1, ''", "error: t.oa:1: invalid argument #2 to read (invalid options:)"},
      {"x", "-1", "error: t.oa:1: invalid argument #2 to read (count must not be negative)"},
      {"1\n2\n", "'*n', '*l', '*n'", "1, \"\", 2"},
      {"1\n2\n", "'*n', '*n'", "error: t.oa:1: unexpected newline"},
      {"12 34", "'*nn', '*n'", "12, 34, nil"},
      {"  -1.5e3x", "'*n', 1", "-1500, \"x\""},
      {"+.5 7. 1E+2", "'*nnn'", "0.5, 7, 100"},
      {"0x10", "'*n', '*a'", "0, \"x10\""},
      {"abc", "'*n'", "error: t.oa:1: expected a number"},
      {"- 1", "'*n'", "error: t.oa:1: expected a number"},
      {"1e+z", "'*n'", "error: t.oa:1: malformed number: 1e+"},
      {"1e999", "'*n'", "error: t.oa:1: number out of range: 1e999"},
      {"4.9e-400", "'*n'", "0"},
      {"   ", "'*n', '*l'", "nil"},
      {"", "'*ln'", "nil"},
  };
  for (const Case& c : cases) {
    dir.WriteFile("f", c.content);
    LStateHandle one = NewState();
    const std::string got = RunScript(*one, "dcl f = i.open(" + lit(path) + ") return f:read(" + c.reads + ")");
    EXPECT_EQ(got, c.results) << c.content << " / " << c.reads;
  }
  // Zero results for arguments that are no formats.
  dir.WriteFile("f", "x");
  EXPECT_EQ(Run("return select('#', i.open(@):read(true))"), "0");
  // A number text of more than 256 bytes is refused instead of read on.
  dir.WriteFile("f", std::string(300, '1'));
  EXPECT_EQ(Run("return i.open(@):read('*n')"), "error: t.oa:1: number longer than 256 bytes");
}

TEST_F(IoFiles, LongLinesComeWhole) {
  const std::string line(10000, 'z');
  dir.WriteFile("f", line + "\n" + line + "\r\n" + line);
  EXPECT_EQ(Run("dcl f = i.open(@) dcl a = f:read('*l') dcl n = 0 for l in f:lines() do n = n + #l end "
                "return #a, n"),
            "10000, 20000");
  // A line past the bound is refused instead of taking all memory.
  EXPECT_EQ(Run("return i.popen('head -c 17000000 /dev/zero'):read()"), "error: t.oa:1: line longer than 16777216 bytes");
  // Lines and reads share one buffer.
  dir.WriteFile("f", "1\n2\n3\n4\n");
  EXPECT_EQ(Run("dcl f = i.open(@) dcl it = f:lines() return it(), f:read('*n'), f:read(), it(), f:read(1), it(), it()"),
            "\"1\", 2, \"\", \"3\", \"4\", \"\", nil");
}

TEST_F(IoFiles, WriteAfterReadLandsAfterTheBytesRead) {
  dir.WriteFile("f", "line1\nline2\n");
  EXPECT_EQ(Run("dcl f = i.open(@, 'r+') dcl l = f:read() dcl p = f:seek() f:write('X', 7) "
                "return l, p, f:seek(), f:read(), f:close()"),
            "\"line1\", 6, 8, \"ne2\", true");
  EXPECT_EQ(Content(), "line1\nX7ne2\n");
  // A buffered write is written out before a read, and before a seek moves
  // the position away from it.
  dir.WriteFile("f", "abcdef");
  EXPECT_EQ(Run("dcl f = i.open(@, 'r+') f:setvbuf('full') f:write('AB') dcl rest = f:read('*a') "
                "f:seek('set', 4) f:write('EF') f:seek('set') return rest, f:read('*a')"),
            "\"cdef\", \"ABcdEF\"");
}

TEST_F(IoFiles, WritesAndTheirErrors) {
  EXPECT_EQ(Run("dcl f = i.open(@, 'w') return f:write('a', 1, 2.5, -0, 1e100), f:close()"), "true, true");
  EXPECT_EQ(Content(), "a12.501e+100");
  // The values before a bad one are written.
  EXPECT_EQ(Run("dcl f = i.open(@, 'w') f:write('kept', true)"),
            "error: t.oa:1: invalid argument #3 to write (num or str expected, got bool)");
  EXPECT_EQ(Content(), "kept");
  EXPECT_EQ(Run("f = i.open(@, 'w+') f:close() f:write('x')"),
            "error: t.oa:1: invalid argument #1 to write (file is closed)");
  EXPECT_EQ(Run("f:read()"), "error: t.oa:1: invalid argument #1 to read (file is closed)");
  EXPECT_EQ(Run("f:flush()"), "error: t.oa:1: invalid argument #1 to flush (file is closed)");
  // The second close reports the closed descriptor, whatever file has its
  // number now.
  EXPECT_EQ(Run("g = i.open(@) f:close()"), "error: t.oa:1: close " + path + ": bad file descriptor");
  EXPECT_EQ(Run("return g:read('*a')"), "\"\"");
  EXPECT_EQ(Run("i.open(@).close(5)"), "error: t.oa:1: invalid argument #1 to close (data expected, got num)");
  EXPECT_EQ(Run("i.open(@).close(i.open(@):lines())"),
            "error: t.oa:1: invalid argument #1 to close (data expected, got proc)");
  EXPECT_EQ(Run("i.open(@).read(setmetalist({}, getmetalist(i.stdout)))"),
            "error: t.oa:1: invalid argument #1 to read (data expected, got list)");
}

TEST_F(IoFiles, PrintedForms) {
  dir.WriteFile("f", "x");
  EXPECT_EQ(Run("dcl f = i.open(@) dcl a = tostring(f) f:close() dcl p = i.popen('true') dcl b = tostring(p) p:close() "
                "return a, tostring(f), b, tostring(p)"),
            "\"file\", \"file (closed)\", \"process\", \"process (closed)\"");
  EXPECT_EQ(Run("dcl f = i.open(@) dcl a = i.iotype(f) f:close() return a, i.iotype(f), i.iotype(5), i.iotype(), "
                "i.iotype(i.popen('true'))"),
            "\"file\", \"closed file\", nil, nil, \"file\"");
}

TEST_F(IoFiles, Seek) {
  dir.WriteFile("f", "0123456789");
  EXPECT_EQ(Run("dcl f = i.open(@) f:read(3) return f:seek(), f:seek('end'), f:seek('set', 5), f:read(2), "
                "f:seek('cur', -4), f:read('*a')"),
            "3, 10, 5, \"56\", 3, \"3456789\"");
  EXPECT_EQ(Run("return i.open(@):seek('set', -1)"), "nil, \"seek " + path + ": invalid argument\"");
  EXPECT_EQ(Run("dcl f = i.open(@) f:close() return f:seek()"), "nil, \"seek " + path + ": bad file descriptor\"");
  EXPECT_EQ(Run("return i.open(@):seek('top')"),
            "error: t.oa:1: invalid argument #2 to seek (invalid option: top (must be one of set,cur,end))");
  EXPECT_EQ(Run("return i.open(@):seek('set', 'x')"), "error: t.oa:1: invalid argument #3 to seek (num expected, got str)");
  EXPECT_EQ(Run("return i.popen('true'):seek()"), "nil, \"can not seek a process.\"");
}

TEST_F(IoFiles, SetVBuf) {
  // "full" with 0 is 4096 bytes; "line" with 100 behaves as "full" with 100:
  // no line end flushes.
  EXPECT_EQ(Run("o = i.open(@, 'w') return o:setvbuf('full', 0), o:write('a\\n')"), "true, true");
  EXPECT_EQ(Content(), "");
  EXPECT_EQ(Run("return o:flush()"), "true");
  EXPECT_EQ(Content(), "a\n");
  EXPECT_EQ(Run("dcl s = '' for k = 1, 4095 do s = s .. 'b' end o:write(s) return o:write('c')"), "true");
  EXPECT_EQ(Content().size(), 4098u);  // the 4096 bytes of the full buffer went out with the last
  EXPECT_EQ(Run("o:close() o = i.open(@, 'w') o:setvbuf('line', 100) dcl s = '' for k = 1, 99 do s = s .. 'l' end "
                "return o:write(s, '\\n')"),
            "true");
  EXPECT_EQ(Content().size(), 100u);
  EXPECT_EQ(Run("o:write('d') return o:setvbuf('no'), o:write('e')"), "true, true");  // switching writes the buffer out
  EXPECT_EQ(Content().size(), 102u);
  EXPECT_EQ(Run("o:setvbuf('full', 10) o:write('buffered') return o:close()"), "true");
  EXPECT_EQ(Content().substr(100), "debuffered");
  EXPECT_EQ(Run("return o:setvbuf('x')"),
            "error: t.oa:1: invalid argument #2 to setvbuf (invalid option: x (must be one of no,full,line))");
}

TEST_F(IoFiles, DefaultFiles) {
  dir.WriteFile("f", "first\nsecond\n");
  const std::string out = dir.Join("out");
  EXPECT_EQ(Run("dcl f = i.input(@) return rawequal(f, i.input()), i.read(), i.read('*l', '*l')"),
            "true, \"first\", \"second\", nil");
  EXPECT_EQ(Run("i.input(@) dcl n = 0 for l in i.lines() do n = n + 1 end return n, i.iotype(i.input())"), "2, \"file\"");
  EXPECT_EQ(RunScript(*L, "dcl o = i.output(" + lit(out) + ") return rawequal(o, i.output()), i.write('a', 1), "
                          "i.flush(1, 2), i.close()"),
            "true, true, true, true");
  EXPECT_EQ(dir.ReadFile("out"), "a1");
  EXPECT_EQ(RunScript(*L, "return i.write('x')"), "error: t.oa:1: invalid argument #1 to write (file is closed)");
  // A file opened for reading as the default output.
  EXPECT_EQ(Run("i.output(i.open(@)) return i.write('x')"), "nil, \"file " + path + " is opened for only reading.\", 1");
  EXPECT_EQ(RunScript(*L, "return i.output(i.stdout) == i.stdout"), "true");
  EXPECT_EQ(Run("i.input(@ .. 'x')"), "error: t.oa:1: open " + path + "x: no such file or directory");
  EXPECT_EQ(Run("return select('#', i.lines(@ .. 'x'))"), "0");
  EXPECT_EQ(RunScript(*L, "i.input(42)"),
            "error: t.oa:1: invalid argument #1 to input (string or file expedted, but got num)");
  EXPECT_EQ(RunScript(*L, "i.output(c.make())"),
            "error: t.oa:1: invalid argument #1 to output (string or file expedted, but got chan)");
  EXPECT_EQ(RunScript(*L, "i.input(nil)"),
            "error: t.oa:1: invalid argument #1 to input (string or file expedted, but got nil)");
  EXPECT_EQ(Run("i.lines(i.open(@))"), "error: t.oa:1: invalid argument #1 to lines (str expected, got data)");
  EXPECT_EQ(RunScript(*L, "i.close({})"), "error: t.oa:1: invalid argument #1 to close (data expected, got list)");
}

TEST_F(IoFiles, LinesByName) {
  dir.WriteFile("f", "a\nb");
  // The loop closes the file at its end; one more call reads the closed file.
  EXPECT_EQ(Run("it = i.lines(@) dcl t = {} for l in it do t[#t + 1] = l end return t[1], t[2], #t"), "\"a\", \"b\", 2");
  EXPECT_EQ(Run("it()"), "error: t.oa:1: read " + path + ": bad file descriptor");
  // Given a file first, an iterator reads that file and leaves it open.
  dir.WriteFile("g", "other\n");
  EXPECT_EQ(Run("dcl it = i.lines(@) dcl g = i.open(" + lit(dir.Join("g")) + ") return it(g), it(g), i.iotype(g), it()"),
            "\"other\", nil, \"file\", \"a\"");
  EXPECT_EQ(Run("dcl it = i.open(@):lines() return it(), it(), it()"), "\"a\", \"b\", nil");
  EXPECT_EQ(Run("dcl it = i.lines() it()"), "error: t.oa:1: lines iterator: no file to read");
  EXPECT_EQ(Run("dcl it = i.lines() it(setmetalist({}, {}))"), "error: t.oa:1: lines iterator: no file to read");
  EXPECT_EQ(Run("dcl it = i.open(@):lines() it(i.open(@, 'a'))"),
            "error: t.oa:1: file " + path + " is opened for only writing.");
}

TEST_F(IoFiles, TemporaryFiles) {
  ztest::EnvGuard env;
  env.Set("TMPDIR", dir.path());
  EXPECT_EQ(RunScript(*L, "t = i.tmpfile() t:write('kept', 1) t:seek('set') return t:read('*a'), t:close()"),
            "\"kept1\", true");
  ASSERT_EQ(L->G->tempFiles.size(), 1u);
  const std::string name = L->G->tempFiles[0]->Name();
  EXPECT_EQ(name.rfind(dir.path() + "/", 0), 0u) << name;
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);  // closing the value keeps the file
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RunScript(*L, "u = i.tmpfile() return u:write('open'), i.iotype(u)"), "true, \"file\"");
  const std::string second = L->G->tempFiles[1]->Name();
  EXPECT_NE(second, name);
  L->Close();  // removes both, open or not
  EXPECT_NE(::access(name.c_str(), F_OK), 0);
  EXPECT_NE(::access(second.c_str(), F_OK), 0);
  EXPECT_EQ(RunScript(*L, "return u:write('x')"), "nil, \"write " + second + ": bad file descriptor\", 1");
  env.Set("TMPDIR", dir.Join("missing"));
  EXPECT_EQ(RunScript(*L, "return i.tmpfile()"),
            "nil, \"open " + dir.Join("missing") + "/oa-tmp-XXXXXX: no such file or directory\"");
}

TEST(IoModule, OpensAsI) {
  LStateHandle L = NewState();
  EXPECT_EQ(RunScript(*L, "return rawequal(package.loaded.i, i), type(i.open), type(i.stdout), i.iotype(i.stdin), "
                          "tostring(i.stderr)"),
            "true, \"proc\", \"data\", \"file\", \"file\"");
  EXPECT_EQ(RunScript(*L, "return i.stdin:write('x')"), "nil, \"file /dev/stdin is opened for only reading.\", 1");
  EXPECT_EQ(RunScript(*L, "return i.stdout:read()"), "nil, \"file /dev/stdout is opened for only writing.\", 1");
  EXPECT_EQ(RunScript(*L, "return getmetalist(i.stdout) == dbggetmetalist(i.stderr), getmetalist(i.stdout).__index "
                          "== getmetalist(i.stdout)"),
            "true, true");
  // Writes to i.stdout come after what put wrote before them.
  const libtest::Captured c = libtest::RunCapturingOutput(*L, "put('a') i.write('b', '\\n') put('c') i.stdout:write('d')");
  EXPECT_EQ(c.out, "a\nb\nc\nd");
  // Standard input through the default input.
  ztest::TempDir dir;
  const std::string in = dir.WriteFile("in", "typed\n42\n");
  apitest::StdinFrom from(in);
  LStateHandle fresh = NewState();
  EXPECT_EQ(RunScript(*fresh, "return i.read(), i.read('*n'), i.stdin:read('*l'), i.read()"), "\"typed\", 42, \"\", nil");
}

// Commands run by the shell with one pipe; the script's close waits for
// them and gives their status.
TEST(IoProcesses, StatusAndPipes) {
  struct Case {
    const char* script;
    const char* results;
  };
  const Case cases[] = {
      {"dcl p = i.popen('echo one; echo two') return p:read(), p:read('*a'), p:close()", "\"one\", \"two\n\", 0"},
      {"return i.popen('exit 2'):close()", "2"},
      {"dcl p = i.popen('exit 3', 'r') return p:close(), p:close()", "3, 0"},  // a second close gives 0
      {"return i.popen('kill -9 $$'):close()", "-1"},
      {"return i.popen('no-such-command-here'):close()", "127"},
      {"return i.popen('echo to-stderr >&2; echo out'):read('*a')", "\"out\n\""},  // standard error is the null device
      {"return i.popen('cat', 'w'):read()", "nil, \"process /bin/sh is opened for only writing.\", 1"},
      {"return i.popen('true'):write('x')", "nil, \"process /bin/sh is opened for only reading.\", 1"},
      {"dcl p = i.popen('true') p:close() p:read()", "error: t.oa:1: invalid argument #1 to read (file is closed)"},
      {"return i.popen('true', 'rw')",
       "error: t.oa:1: invalid argument #2 to popen (invalid option: rw (must be one of r,w))"},
      {"return i.popen('true', nil)", "error: t.oa:1: invalid argument #2 to popen (str expected, got nil)"},
      {"return i.popen('echo a\\0b')", "nil, \"fork/exec /bin/sh: invalid argument\""},
      // A reader of its standard input to the end finishes once close
      // releases the pipe.
      {"dcl p = i.popen('n=0; while read l; do n=$((n+1)); done; exit $n', 'w') p:write('a\\nb\\nc\\n') return p:close()",
       "3"},
      {"dcl p = i.popen('cat', 'w') p:setvbuf('full') p:write('kept') return p:flush(), p:close()", "true, 0"},
  };
  for (const Case& c : cases) {
    LStateHandle L = NewState();
    EXPECT_EQ(RunScript(*L, c.script), c.results) << c.script;
  }
}

TEST(IoProcesses, LongOutputAndBrokenPipes) {
  LStateHandle L = NewState();
  // 200,000 lines read whole through the line iterator.
  EXPECT_EQ(RunScript(*L, "dcl p = i.popen('seq 1 200000') dcl n, last = 0 for l in p:lines() do n = n + 1 last = l end "
                          "return n, last, p:close()"),
            "200000, \"200000\", 0");
  // A script that stops reading: closing ends the writer by SIGPIPE rather
  // than waiting for ever.
  EXPECT_EQ(RunScript(*L, "dcl p = i.popen('exec yes') return p:read(), p:close()"), "\"y\", -1");
  // Run under the shell, the writer's end is the shell's status.
  EXPECT_EQ(RunScript(*L, "dcl p = i.popen('yes; exit 0') return p:read(), p:close()"), "\"y\", 0");
  // A command that stops reading: the write fails, the interpreter goes on.
  EXPECT_EQ(RunScript(*L, "dcl s = 'x' for k = 1, 20 do s = s .. s end dcl p = i.popen('head -c 1 >/dev/null', 'w') "
                          "dcl a, b, c = p:write(s) return a, b, c, p:close()"),
            "nil, \"write pipe: broken pipe\", 1, 0");
}

TEST(IoProcesses, ChildrenShareTheGroupAndAreNeverSignalled) {
  LStateHandle L = NewState();
  EXPECT_EQ(RunScript(*L, "dcl p = i.popen('cut -d\" \" -f5 /proc/$$/stat') return p:read('*n'), p:close()"),
            std::to_string(::getpgrp()) + ", 0");
  // An unclosed process value that is collected is waited for: the command
  // runs to its end, with a TERM trap that would have spoilt the file.
  ztest::TempDir dir;
  const std::string mark = dir.Join("mark");
  EXPECT_EQ(RunScript(*L, "dcl proc start() dcl p = i.popen(\"trap 'echo signalled > " + mark +
                              "; exit 1' TERM; sleep 0.2; echo done > " + mark +
                              "\") end start() collectgarbage() return 1"),
            "1");
  EXPECT_EQ(dir.ReadFile("mark"), "done\n");
}

// Closing a standard stream leaves the null device on its descriptor: the
// next file opened gets a number of its own and put writes into nothing.
// Run in a child process, whose standard output may be closed.
TEST(IoStandardStreams, ClosedAndReopened) {
  ztest::TempDir dir;
  const std::string file = dir.Join("file");
  const std::string script =
      "dcl a = i.close(i.stdout) "
      "dcl f = i.open(" + lit(file) + ", 'w') put('lost') f:write('own') f:close() "
      "dcl ok, e = pcall(i.stdout.close, i.stdout) "
      "dcl w, msg = pcall(i.write, 'x') "
      "i.output(" + lit(file + "2") + ") i.write('reopened') i.close() "
      "i.close(i.stdin) dcl got = i.open(" + lit(file) + "):read('*a') "
      "if a == true and not ok and not w and i.iotype(i.stdout) == 'closed file' and got == 'own' then bye(7) end "
      "bye(1)";
  EXPECT_EXIT(
      {
        LStateHandle L = NewState();
        RunScript(*L, script);
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(dir.ReadFile("file"), "own");
  EXPECT_EQ(dir.ReadFile("file2"), "reopened");
}

}  // namespace
}  // namespace oa
