// kiv-outlog run as the agent runs it, task output on its standard input:
// the plain, tagged and JSON-array forms of the output log, byte for byte,
// the refusals that leave a file as it was, exit codes, help and version.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/aux_tools/aux_testenv.h"

namespace {

using auxtest::hasLinesInOrder;
using auxtest::lines;

// Input comes before the directory here, while auxtest::run takes the directory first. Both are
// strings, so a swapped pair would still compile.
ztest::ChildResult outlog(const std::vector<std::string>& args, const std::string& input, const std::string& cwd,
                          std::vector<std::string> env = {}) {
  return auxtest::run("kiv-outlog", args, std::move(env), cwd, input);
}

std::string hostName() {
  // One byte less than the buffer is offered to gethostname, so the zeroed last byte ends the text
  // even when a long name is cut. A failed call gives an empty name.
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
}

// `tmpl` with {H} replaced by the host name and {S} by `stamp`.
std::string expand(std::string tmpl, const std::string& stamp) {
  // Each search starts again at the front of the text, so a value must not contain its own key or
  // the loop would not end. With host h1 and stamp s, "{H} {S} T a" becomes "h1 s T a".
  for (auto [key, value] : {std::pair<std::string, std::string>{"{H}", hostName()}, {"{S}", stamp}}) {
    for (std::size_t p; (p = tmpl.find(key)) != std::string::npos;) tmpl.replace(p, key.size(), value);
  }
  return tmpl;
}

// The time stamp of a tagged file: the second field of its first tag line.
std::string stampOf(const std::string& content, const std::string& before) {
  // Skips what the file held before the run. With "old\n" before and "old\nh1 s F\na\n" after, the
  // first new line is "h1 s F" and the text between its first two blanks is "s". `content` must be
  // at least as long as `before`, or substr throws.
  auto first = lines(content.substr(before.size()));
  if (first.empty()) return "";
  auto parts = first[0];
  auto a = parts.find(' ');
  auto b = parts.find(' ', a + 1);
  return a == std::string::npos || b == std::string::npos ? "" : parts.substr(a + 1, b - a - 1);
}

// Longer than the 65536 bytes allowed for a line in the tagged and array modes, so the same text
// is refused there and copied whole in plain mode.
const std::string kLong(70000, 'x');

class KivOutlog : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a program that was not built is
  // reported by its path and not as a row of wrong exit codes.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(ztest::BinPath("kiv-outlog"))) << ztest::BinPath("kiv-outlog");
  }
};

TEST_F(KivOutlog, ModesByteForByte) {
  struct {
    const char* label;
    // No value means there is no file at all, which differs from an empty file: both start a new
    // array, but the program reports 1 byte for the first and 0 for the second.
    std::optional<std::string> existing;  // the file before the run
    std::vector<std::string> args;
    // Line ends matter. With record tags, "a\nb\r\n\nc" gives four records: the carriage return is
    // dropped, the empty line is kept as a record, and the unended last line gets a line end. The
    // array mode skips blank lines instead.
    std::string input;
    // May differ from the -file argument: "r" is written as r.log, while "./f" stays f.
    std::string file;  // the output log's name
    // New array records start where the closing bracket stood, and anything behind it goes.
    // "[\n]\n" has its bracket at offset 2, so x and y give "[\nx\n,y\n]" without the old last
    // line end. The comma stands before a record, not after it, and is left out for the first.
    std::string want;  // its content after the run; {H} host, {S} time stamp
    // Lines expected in this order, with others allowed between them. A file tag counts as a
    // record, so three input lines make 4. The "bytes appended" of an array is the size of the
    // finished text in the rows that check it: 19, 2 and 4.
    std::vector<std::string> err;
  } rows[] = {
      {"plain new", std::nullopt, {"-file", "p.txt"}, "abc\n\x01\xff end", "p.txt", "abc\n\x01\xff end",
       {"Log started for program kiv-outlog version 1.3.14 date *", "Copied 10 bytes to file p.txt",
        "Program kiv-outlog ended with code 0"}},
      {"plain appends", "old\n", {"-file", "p.txt"}, "abc\n", "p.txt", "old\nabc\n", {"Copied 4 bytes to file p.txt"}},
      {"plain has no line limit", std::nullopt, {"-file", "p.txt"}, kLong + "\n", "p.txt", kLong + "\n",
       {"Copied 70001 bytes to file p.txt"}},
      {"record tags", std::nullopt, {"-file", "r", "-rtag", "T"}, "a\nb\r\n\nc", "r.log",
       "{H} {S} T a\n{H} {S} T b\n{H} {S} T \n{H} {S} T c\n",
       {"Log file r.log had .log appended to its name", "Copied 4 records to log file r.log"}},
      {"file tag appends", "old\n", {"-file", "./f", "-ftag", "F"}, "a\nb\nc\n", "f", "old\n{H} {S} F\na\nb\nc\n",
       {"Wrote 4 records to log file ./f"}},
      {"record tags win over a file tag", std::nullopt, {"-file", "r.txt", "-ftag", "F", "-rtag", "T"}, "a\n",
       "r.txt", "{H} {S} T a\n", {"Copied 1 records to log file r.txt"}},
      {"record tags win over an array", "[1]\n", {"-file", "a.json", "-jarray", "-rtag", "T"}, "x\n", "a.json",
       "[1]\n{H} {S} T x\n", {"Copied 1 records to log file a.json"}},
      {"new array", std::nullopt, {"-file", "a.json", "-jarray"}, "{\"a\":1}\n{\"b\":2}\n", "a.json",
       "[{\"a\":1}\n,{\"b\":2}\n]",
       {"Log file a.json has 1 bytes", "Log file a.json had 19 bytes appended", "Program kiv-outlog ended with code 0"}},
      {"new array, no input", std::nullopt, {"-file", "a.json", "-jarray"}, "", "a.json", "[]",
       {"Log file a.json had 2 bytes appended"}},
      {"empty array", "[]", {"-file", "a.json", "-jarray"}, "x\n", "a.json", "[x\n]",
       {"Log file a.json has 2 bytes", "Log file a.json has new offset 1", "Log file a.json had 4 bytes appended"}},
      {"empty array with blanks, blank lines skipped", "[\n]\n", {"-file", "a.json", "-jarray"}, "\n  \nx\ny\n",
       "a.json", "[\nx\n,y\n]", {"Log file a.json has new offset 2"}},
      {"array appended to", "[{\"a\":1}\n]", {"-file", "a.json", "-jarray"}, "{\"c\":3}", "a.json",
       "[{\"a\":1}\n,{\"c\":3}\n]", {"Log file a.json has new offset 9"}},
      {"empty file starts an array", "", {"-file", "a.json", "-jarray"}, "x\n", "a.json", "[x\n]",
       {"Log file a.json has 0 bytes"}},
      {"quiet", std::nullopt, {"-file", "q.txt", "-quiet"}, "x", "q.txt", "x", {}},
  };
  for (const auto& r : rows) {
    ztest::TempDir dir;
    // Written under the final name, so that the program finds it and appends.
    if (r.existing) dir.WriteFile(r.file, *r.existing);
    auto res = outlog(r.args, r.input, dir.path());
    EXPECT_EQ(res.exit_code, 0) << r.label << "\n" << res.err;
    const std::string got = dir.ReadFile(r.file).value_or("<missing>");
    // The stamp cannot be known beforehand, so it is taken from the first tag line, checked for
    // its form and then put in for every {S}. All records of one run must therefore carry the same
    // stamp.
    const std::string stamp = stampOf(got, r.existing.value_or(""));
    if (r.want.find("{S}") != std::string::npos) {
      // A fraction has one to nine digits and no zero at its end: ".5" fits, ".50" does not.
      EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                                     "(\\.[0-9]{0,8}[1-9])?(Z|[-+][0-9]{2}:[0-9]{2})")))
          << r.label << ": " << stamp;
    }
    EXPECT_EQ(got, expand(r.want, stamp)) << r.label;
    EXPECT_TRUE(hasLinesInOrder(res.err, r.err)) << r.label << "\n" << res.err;
    // An empty list of wanted lines matches any text in hasLinesInOrder, so the quiet row needs
    // this check to prove silence.
    if (r.err.empty()) {
      EXPECT_EQ(res.err, "") << r.label;
    }
  }
}

TEST_F(KivOutlog, ArrayAfterSeveralAppends) {
  ztest::TempDir dir;
  // The third run has no input and must leave the array as it was, without a stray comma. The
  // fourth mixes a blank line, a carriage return and a last line without its end.
  const char* runs[] = {"{\"n\":1}\n{\"n\":2}\n", "{\"n\":3}\n", "", "\n{\"n\":4}\r\n{\"n\":5}"};
  for (const char* input : runs) EXPECT_EQ(outlog({"-jarray", "-file", "a.json"}, input, dir.path()).exit_code, 0);
  const std::string got = dir.ReadFile("a.json").value_or("");
  EXPECT_EQ(got, "[{\"n\":1}\n,{\"n\":2}\n,{\"n\":3}\n,{\"n\":4}\n,{\"n\":5}\n]");
  EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse("[{\"n\":1},{\"n\":2},{\"n\":3},{\"n\":4},{\"n\":5}]"));
}

TEST_F(KivOutlog, RefusedFilesStayByteIdentical) {
  const std::string tooLong = "Copy to file {F} had error line 2 of standard input is longer than 65536 bytes";
  const std::string notArray =
      "Log file a.json does not hold a JSON array (it must begin with [ and end with ]), nothing was written";
  struct {
    const char* label;
    std::string existing;
    std::vector<std::string> args;
    std::string input;
    std::string err;  // {F}: the file name
  } rows[] = {
      {"text, not an array", "notarray\n", {"-jarray"}, "x\n", notArray},
      {"array then text", "[1,2]\nx", {"-jarray"}, "x\n", notArray},
      {"only a closing bracket", "]", {"-jarray"}, "x\n", notArray},
      {"only an opening bracket", "[", {"-jarray"}, "x\n", notArray},
      {"an object", "{\"a\":1}", {"-jarray"}, "x\n", notArray},
      {"overlong line, record tags", "old\n", {"-rtag", "T"}, "ok\n" + kLong + "\nafter\n", tooLong},
      {"overlong line, file tag", "old\n", {"-ftag", "F"}, "ok\n" + kLong + "\n", tooLong},
      {"overlong line, array", "[1]\n", {"-jarray"}, "2\n" + kLong + "\n", tooLong},
      {"overlong line, array with blanks after it", "[1]\n  \n", {"-jarray"}, "2\n" + kLong, tooLong},
  };
  for (const auto& r : rows) {
    ztest::TempDir dir;
    dir.WriteFile("a.json", r.existing);
    auto args = r.args;
    args.insert(args.end(), {"-file", "a.json"});
    auto res = outlog(args, r.input, dir.path());
    EXPECT_EQ(res.exit_code, 2) << r.label;
    // Covers the bytes behind the bracket too: "[1]\n  \n" must keep its trailing blanks, which a
    // successful append would have dropped.
    EXPECT_EQ(dir.ReadFile("a.json").value_or("<missing>"), r.existing) << r.label;
    std::string want = r.err;
    // Only the overlong message has the placeholder; the array message names a.json already and
    // passes through unchanged.
    if (auto p = want.find("{F}"); p != std::string::npos) want.replace(p, 3, "a.json");
    EXPECT_TRUE(hasLinesInOrder(res.err, {want, "Program kiv-outlog ended with code 2"})) << r.label << "\n" << res.err;
  }
}

TEST_F(KivOutlog, OutputLogThatCannotBeWritten) {
  ztest::TempDir dir;
  // An ordinary file, so that plain/x.log has a path component that is not a directory.
  dir.WriteFile("plain", "x");
  struct {
    std::string file;
    const char* reason;
  } rows[] = {{"missing/x.log", "no such file or directory"}, {"plain/x.log", "not a directory"}};
  for (const auto& r : rows) {
    auto res = outlog({"-file", r.file, "-rtag", "T"}, "a\n", dir.path());
    EXPECT_EQ(res.exit_code, 2) << r.file;
    EXPECT_TRUE(hasLinesInOrder(res.err, {"Log file creation failed for file " + r.file + ", error open " + r.file +
                                              ": " + r.reason,
                                          "Program kiv-outlog ended with code 2"}))
        << res.err;
  }
  // Root is not held back by permission bits, so these cases would not fail for it.
  if (::geteuid() != 0) {
    ::mkdir(dir.Join("ro").c_str(), 0555);
    dir.WriteFile("locked.txt", "keep\n", 0444);
    // The first needs a new file in a directory without write permission, the second opens an
    // existing read-only file.
    for (const char* file : {"ro/x.log", "locked.txt"}) {
      auto res = outlog({"-file", file}, "a\n", dir.path());
      EXPECT_EQ(res.exit_code, 2) << file;
      EXPECT_NE(res.err.find("permission denied"), std::string::npos) << res.err;
    }
    EXPECT_EQ(dir.ReadFile("locked.txt").value_or(""), "keep\n");
  }
  // A failing write (a full device) exits 2 in every mode.
  std::filesystem::create_symlink("/dev/full", dir.Join("full.txt"));
  // /dev/full can be opened, but each write to it fails for lack of space, so this reaches the
  // error path of the copy and not that of the open.
  for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"-rtag", "T"}, {"-ftag", "F"}}) {
    auto args = mode;
    args.insert(args.end(), {"-file", "full.txt"});
    auto res = outlog(args, "a\n", dir.path());
    EXPECT_EQ(res.exit_code, 2);
    EXPECT_TRUE(hasLinesInOrder(res.err, {"Copy to file full.txt had error write full.txt: no space left on device"}))
        << res.err;
  }
}

TEST_F(KivOutlog, OptionErrors) {
  struct {
    std::vector<std::string> args;
    // 2 is for options that cannot be parsed, which also prints the usage; 3 is for a command line
    // that parses but lacks -file or has a stray word.
    int rc;
    std::vector<std::string> err;
  } rows[] = {
      {{}, 3, {"Log started for program kiv-outlog version 1.3.14 date *", "Missing -file option, program terminating"}},
      {{"-file", "x.txt", "extra"}, 3,
       {"Invalid option detected in command near value: extra Check quoted values have both quotes, and unquoted "
        "values have no embedded blanks"}},
      {{"-nosuch"}, 2, {"flag provided but not defined: -nosuch", "Usage of kiv-outlog:"}},
      {{"-jarray=maybe"}, 2, {"invalid boolean value \"maybe\" for -jarray: parse error", "Usage of kiv-outlog:"}},
      {{"-file"}, 2, {"flag needs an argument: -file", "Usage of kiv-outlog:"}},
  };
  for (const auto& r : rows) {
    ztest::TempDir dir;
    auto res = outlog(r.args, "a\n", dir.path());
    EXPECT_EQ(res.exit_code, r.rc) << res.err;
    EXPECT_TRUE(hasLinesInOrder(res.err, r.err)) << res.err;
    // Input was waiting and one row even names x.txt, so a log opened before the options were
    // checked would show up here.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file was written";
  }
}

TEST_F(KivOutlog, MessagesToStandardOutput) {
  ztest::TempDir dir;
  auto res = outlog({"-file", "o.txt", "-log", "stdout"}, "abc", dir.path());
  EXPECT_EQ(res.err, "");
  EXPECT_TRUE(hasLinesInOrder(res.out, {"Copied 3 bytes to file o.txt", "Program kiv-outlog ended with code 0"}));
}

TEST_F(KivOutlog, HelpAndVersion) {
  ztest::TempDir dir;
  // Help wins over both other options: the version is not what gets printed, and h.txt is not
  // created.
  auto help = outlog({"-help", "-version", "-file", "h.txt"}, "", dir.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(help.out.starts_with("Help for kiv-outlog Ver 1.3.14 (")) << help.out.substr(0, 200);
  for (const char* part :
       {")\n\n The kiv-outlog command copies data read from stdin and appends \nit onto the file named by the -file "
        "option.",
        "\t-file filename[.log]\n", "\t[-verbose]\n",
        "ok       = 0    Program kiv-outlog completed with no errors.\n",
        "warning  = 1    Program kiv-outlog completed with warnings.\n",
        "critical = 2    Program kiv-outlog completed with errors.\n",
        "fatal    = 3    Program kiv-outlog could not complete.\n",
        "Program flags:\n  -debug bool (default false) \n\tDisplay debugging information in output.\n",
        "  -file string (default ) \n\tName of the log file to be appended to, or created. If no extension the .log "
        "is added.\n",
        "  -name string (default OLG) \n\tName used as a tag in the log file records, default if not specified is "
        "OLG.\n"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  std::vector<std::string> names;
  // Starts at "Program flags:" to leave out the options named in the text above it. In "  -debug
  // bool" the name begins at 3 and the next blank is at 8, so five characters are taken.
  for (auto& l : lines(help.out.substr(help.out.find("Program flags:"))))
    if (l.starts_with("  -")) names.push_back(l.substr(3, l.find(' ', 3) - 3));
  // Compares the complete list in its printed order, so an option added to the program or taken
  // from it has to be changed here as well.
  EXPECT_EQ(names, (std::vector<std::string>{"debug", "file", "ftag", "h", "help", "jarray", "log", "name", "quiet",
                                             "rtag", "v", "version"}));
  EXPECT_EQ(outlog({"-h"}, "", dir.path()).out, help.out);

  auto version = outlog({"-v"}, "", dir.path());
  EXPECT_EQ(version.exit_code, 0);
  // What follows the "+" is left open; only the fixed part of the version is compared.
  EXPECT_NE(version.out.find("\nCommand    - kiv-outlog\nVersion    - 1.3.14+"), std::string::npos) << version.out;
  EXPECT_TRUE(version.out.ends_with("\n\n"));
}

}  // namespace
