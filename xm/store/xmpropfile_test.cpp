/*
 * Exercises the properties engine through its public interface: text or a file goes in, and the
 * resulting pairs, typed values, error texts and written output are compared with literals. The
 * writing tests mostly work as a round trip: one engine loads and changes pairs, its output is
 * loaded into a second engine, and the two maps must match. Each test builds its own engines, and
 * those that touch the disk work in a temporary directory, so the order of the tests does not
 * matter.
 */
#include "xm/store/xmpropfile.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace xm {
namespace {

using Pairs = std::map<std::string, std::string>;

// The text is a std::string, not a C string, so that the row with a NUL byte keeps the bytes after
// it.
struct LoadCase {
  const char* name;
  std::string text;
  Pairs want;
};

TEST(Properties, LoadTable) {
  // The texts are C++ literals, so "\\x3d" reaches the engine as four characters and is read as
  // "=", while "\\\\x3d" arrives with two backslashes and yields the four characters themselves.
  // In the row "unescaped colon makes a key", cmd gets no pair at all: run:fast takes over as the
  // statement.
  const LoadCase cases[] = {
      {"empty file", "", {}},
      {"no final line feed", "k=v", {{"k", "v"}}},
      {"blanks around the separator", "k = v\n", {{"k", "v"}}},
      {"equals", "k=v\n", {{"k", "v"}}},
      {"colon", "k:v\n", {{"k", "v"}}},
      {"comments and blank lines", "# c\n! c\n\n   \nk=v\n", {{"k", "v"}}},
      {"comment after a value", "k=v #comment\n", {{"k", "v"}}},
      {"value ends at the last hash", "k=a#b#c\n", {{"k", "a#b"}}},
      {"value ends at the last bang", "k=a!b\n", {{"k", "a"}}},
      {"value that is a comment", "k=#c\n", {{"k", ""}}},
      {"nothing after the separator", "k=\nj=1\n", {{"k", ""}, {"j", "1"}}},
      {"double quotes keep blanks", "k=\"  x  \"\n", {{"k", "  x  "}}},
      {"single quotes keep blanks", "k='  x  '\n", {{"k", "  x  "}}},
      {"one quote character", "k=\"\n", {{"k", "\""}}},
      {"escaped colon in a value", "cmd=run\\:fast\n", {{"cmd", "run:fast"}}},
      {"unescaped colon makes a key", "cmd=run:fast\n", {{"run", "fast"}}},
      {"escaped equals in a key", "a\\=b=c\n", {{"ab", "c"}}},
      {"escaped blank in a key", "a\\ b=c\n", {{"a b", "c"}}},
      {"blank in a key", "a b=c\n", {{"a b", "c"}}},
      {"marks written in the file", "k=a\\x3db\\x23\n", {{"k", "a=b#"}}},
      {"escaped hash and bang", "k=\\#x\\!y\n", {{"k", "#x!y"}}},
      {"double backslash", "k=c\\\\x3d\n", {{"k", "c\\x3d"}}},
      {"other backslashes stay", "k=a\\nb\n", {{"k", "a\\nb"}}},
      {"continuation keeps leading blanks", "k=one\\\n   two\n", {{"k", "one   two"}}},
      {"continuation swallows blank lines", "k=one\\\n\n\ntwo\n", {{"k", "onetwo"}}},
      {"escaped blank at a line end", "k=one\\ \nj=2\n", {{"k", "one "}, {"j", "2"}}},
      {"line beginning with a blank", "  not a statement\nk=v\n", {{"k", "v"}}},
      {"key characters", "a-b/c@d_e?f.g=1\n", {{"a-b/c@d_e?f.g", "1"}}},
      {"later value wins", "k=1\nk=2\n", {{"k", "2"}}},
      {"NUL byte in a value", std::string("k=a\0b\n", 6), {{"k", std::string("a\0b", 3)}}},
      {"backslash ending the last line", "k=v\\", {{"k", "v"}}},
      {"line feed mark in a value", "k=a\\x0ab\n", {{"k", "a\nb"}}},
  };
  for (const auto& c : cases) {
    tCfg p;
    auto r = p.LoadText(c.text);
    // ASSERT leaves the whole test at the first row that fails to load, so the row's name is
    // needed in the message.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(p.Map(), c.want) << c.name;
    // The size counts distinct keys, not statements: k=1 followed by k=2 gives 1.
    EXPECT_EQ(p.GetSize(), static_cast<std::int64_t>(c.want.size())) << c.name;
  }
}

TEST(Properties, InvalidStatementKeepsEarlierPairs) {
  tCfg p;
  // A key may not begin with a digit, so the second line stops the load: a is already stored and b
  // is not reached. The statement in the error keeps its line feed.
  auto r = p.LoadText("a=1\n1key=v\nb=2\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid property file statement:1key=v\n");
  EXPECT_EQ(p.Map(), (Pairs{{"a", "1"}}));
}

TEST(Properties, LoadFromFile) {
  ztest::TempDir dir;
  tCfg p;
  // A pair set beforehand makes it visible that a failed load does not clear the engine.
  p.SetString("keep", "me");
  auto missing = p.Load(dir.Join("none.conf"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.Join("none.conf") + ": no such file or directory");
  EXPECT_EQ(p.Map(), (Pairs{{"keep", "me"}}));  // left as it was

  auto isDir = p.Load(dir.path());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().text(), "read " + dir.path() + ": is a directory");

  // Without a final line feed the file has 6 + 7 = 13 bytes, the size expected below. The earlier
  // pair "keep" must be gone after this load.
  std::string f = dir.WriteFile("a.conf", "x = 1\ny = two");
  ASSERT_TRUE(p.Load(f));
  EXPECT_EQ(p.Map(), (Pairs{{"x", "1"}, {"y", "two"}}));
  EXPECT_EQ(p.GetByteSize(), 13);
  EXPECT_EQ(p.FileName(), f);
}

TEST(Properties, TypedLookups) {
  tCfg p;
  // The value of big is one above the largest signed 64-bit integer. The value of bad has no unit,
  // which a duration accepts for a bare 0 but not for 5.
  ASSERT_TRUE(p.LoadText("i=-42\nbig=9223372036854775808\nhex=0x10\nf=7.5e1\nnan=NaN\n"
                         "t=TRUE\nn=False\ny=yes\nd=1h30m\nz=0\nbad=5\n"));
  EXPECT_EQ(*p.GetInt("i"), -42);
  EXPECT_EQ(p.GetInt("big").error().text(), "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(p.GetInt("hex").error().text(), "parsing \"0x10\": invalid syntax");
  EXPECT_EQ(p.GetInt("nokey").error().text(), "Invalid or not found key:nokey");
  EXPECT_EQ(*p.GetFloat("f"), 75.0);
  EXPECT_FALSE(p.GetFloat("nan"));
  EXPECT_TRUE(*p.GetBool("t"));
  // The star matters: without it the check would test whether the lookup succeeded, not the flag
  // it returned.
  EXPECT_FALSE(*p.GetBool("n"));
  EXPECT_EQ(p.GetBool("y").error().text(), "Invalid boolean value found for key:y");
  EXPECT_EQ(p.GetBool("nokey").error().text(), "Invalid or not found key:nokey");
  EXPECT_EQ(*p.GetDuration("d"), std::chrono::minutes(90));
  EXPECT_EQ(*p.GetDuration("z"), core::Duration(0));
  EXPECT_FALSE(p.GetDuration("bad"));
  EXPECT_EQ(p.GetString("nokey").error().text(), "invalid or missing key: nokey");
  EXPECT_EQ(p.GetSafe("nokey", "dflt"), "dflt");
  EXPECT_EQ(p.Keys().front(), "bad");
}

TEST(Properties, SettersAndPrint) {
  tCfg p;
  p.typeName = "Agent";
  p.SetBool("b", true);
  p.SetInt("i", -7);
  p.SetFloat("f", 1e21);
  // Hours are not folded into days, and the half second is printed as a fraction after the
  // minutes: 72h3m0.5s.
  p.SetDuration("d", std::chrono::hours(72) + std::chrono::minutes(3) + std::chrono::milliseconds(500));
  p.SetString("s", "");
  std::ostringstream out;
  p.Print(out);
  // Rows follow key order, not the order of the setters. Len is the length of the value's text, so
  // 1e21, written out as a 1 and 21 zeros, gives 22.
  EXPECT_EQ(out.str(),
            "Agent values sorted by name:\n"
            "\t[01] Len: 004 Name: b Value: true\n"
            "\t[02] Len: 009 Name: d Value: 72h3m0.5s\n"
            "\t[03] Len: 022 Name: f Value: 1000000000000000000000\n"
            "\t[04] Len: 002 Name: i Value: -7\n"
            "\t[05] Len: 000 Name: s Value: \n");
}

TEST(Properties, SaveKeepsLayoutAndReadsBack) {
  ztest::TempDir dir;
  tCfg p;
  // The last statement has no line feed; the writer must supply one before it appends the new
  // pairs, or they would join the value of last.
  ASSERT_TRUE(p.LoadText("# header\n\nport = 7081  # console\ntwo words=x\nempty=\nlast=v"));
  p.SetString("port", "8080");
  p.SetString("empty", "");
  p.SetString("two words", " padded ");
  p.SetString("quote", "it's \"odd\"");
  p.SetString("seps", "a:b=c#d!e\\x3d\\f");
  p.SetString("new key", "#lead");
  std::string f = dir.Join("out.conf");
  ASSERT_TRUE(p.SaveAs(f));
  std::string written = *dir.ReadFile("out.conf");
  // The appended keys come in key order. Reading strips just the outer pair of quotes, so the
  // inner ones around odd need no escape. The backslash before x3d is doubled, or the value would
  // read back with "=" in its place.
  EXPECT_EQ(written,
            "# header\n\n"
            "port = 8080  # console\n"
            "two\\ words=\" padded \"\n"
            "empty=\"\"\n"
            "last=v\n"
            "new\\ key=\\#lead\n"
            "quote=\"it's \"odd\"\"\n"
            "seps=a\\:b\\=c\\#d\\!e\\\\x3d\\\\f\n");
  EXPECT_EQ(p.GetByteSize(), static_cast<std::int64_t>(written.size()));

  tCfg back;
  ASSERT_TRUE(back.Load(f));
  EXPECT_EQ(back.Map(), p.Map());
}

TEST(Properties, RenderReadsBackAsTheSamePairs) {
  // Values that plain writing would damage: outer blanks, line feeds, a final backslash that would
  // continue the line, and text that looks like a mark, such as the four characters \x0a beside a
  // real line feed.
  const std::string values[] = {
      "plain", "", " lead", "trail ", "a\nb\n", "\n", "back\\", "\\x0a", "\\x3d", std::string("n\0l", 3),
      "q\"'", "a=b:c#d!e", "#", "!", "\\\n",
  };
  for (const std::string& v : values) {
    tCfg p;
    ASSERT_TRUE(p.LoadText("# kept\nold=1 # c\nend=\\\ncomment=#c#! more\nbang=! a ! b\n"));
    // The same value replaces three loaded ones and is also added under a new key, so both the
    // replacing and the appending path are run.
    p.SetString("comment", v);
    p.SetString("bang", v);
    p.SetString("old", v);
    p.SetString("added key", v);
    auto text = p.Render();
    ASSERT_TRUE(text) << text.error().text();
    tCfg back;
    ASSERT_TRUE(back.LoadText(*text)) << *text;
    EXPECT_EQ(back.Map(), p.Map()) << "rendered as " << *text;
  }
  tCfg p;
  // SetString returns nothing and accepts this key; the refusal comes when the text is rendered.
  p.SetString("1st", "x");
  auto bad = p.Render();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "property key \"1st\" cannot be written");
}

// Loaded texts whose values, once replaced, must not merge with what follows
// them on reading.
TEST(Properties, RenderReadsBackInTheLoadedLayout) {
  struct Case {
    const char* name;
    std::string text;
    std::string key, value;
  };
  // In the second row "+" is no key character, which keeps a+b a value. Its replacement "plain"
  // holds just key characters, so written bare it would run over the blank lines to ":x" and be
  // read as a key. The keys added and j are not in their texts and test what is appended after an
  // awkward ending.
  const Case cases[] = {
      {"key characters before a line with a separator", "kk=ona\\\n   \xa8two1\n \r=on", "kk", "kk=ona\\"},
      {"blank lines before the separator", "k=a+b\n\n  \n\t:x\n", "k", "plain"},
      {"value after blanks", "k=  a+b\n =x\n", "k", "b c"},
      {"kept backslash before a joined line end", "\temp\r\\\r\r\\\r", "added", "x"},
      {"kept backslash before a comment's line end", "k=v #c\\\r\\\n", "j", "w"},
      {"one quote over a line end", "qs=\n d =\"\n  '\nd=\"\n =\"\n  '", "d", "x"},
  };
  for (const auto& c : cases) {
    tCfg p;
    ASSERT_TRUE(p.LoadText(c.text)) << c.name;
    p.SetString(c.key, c.value);
    auto text = p.Render();
    ASSERT_TRUE(text) << c.name << ": " << text.error().text();
    tCfg back;
    ASSERT_TRUE(back.LoadText(*text)) << c.name << ": " << *text;
    EXPECT_EQ(back.Map(), p.Map()) << c.name << ": rendered as " << *text;
  }
  tCfg p;
  ASSERT_TRUE(p.LoadText("kk=on+\n \r=on\nj=a\n"));
  p.SetString("kk", "kk=ona\\");
  p.SetString("j", "b");
  // The value of kk is followed by a line that starts with blanks and "=", so it needs quotes; j
  // has no separator after it and stays bare.
  EXPECT_EQ(*p.Render(), "kk=\"kk\\=ona\\\\\"\n \r=on\nj=b\n") << "quoted only where it must";
}

TEST(Properties, SaveReplacesTheFileAtomicallyKeepingItsMode) {
  ztest::TempDir dir;
  std::string f = dir.WriteFile("p.conf", "a=1\n");
  // The mode differs from the 0644 given to new files, so a save that lost the old mode would
  // show.
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  tCfg p;
  ASSERT_TRUE(p.Load(f));
  p.SetString("a", "2");
  ASSERT_TRUE(p.SaveAs(f));
  EXPECT_EQ(*dir.ReadFile("p.conf"), "a=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Counts the directory's entries up to the default-constructed end iterator; p.conf alone gives
  // 1.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";

  p.SetString("2nd", "x");  // cannot be written: the old file stays
  EXPECT_FALSE(p.SaveAs(f));
  EXPECT_EQ(*dir.ReadFile("p.conf"), "a=2\n");
}

}  // namespace
}  // namespace xm
