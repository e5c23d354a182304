// kiv-stress run as the agent's tasks and operators run it: load types,
// levels, pseudo errors, exit codes, the environment listing, help,
// version and the log destinations.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/aux_tools/aux_testenv.h"

namespace {

using auxtest::hasLinesInOrder;
using auxtest::lines;

ztest::ChildResult stress(const std::vector<std::string>& args, std::vector<std::string> env = {},
                          const std::string& cwd = "") {
  return auxtest::run("kiv-stress", args, std::move(env), cwd);
}

// The body and header lines (those beginning with "|").
std::vector<std::string> bodyLines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : lines(text))
    if (l.starts_with("|")) out.push_back(l);
  return out;
}

class KivStress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(ztest::BinPath("kiv-stress"))) << ztest::BinPath("kiv-stress");
  }
  ztest::TempDir dir_;
};

TEST_F(KivStress, ExitCodes) {
  const std::vector<std::string> always{"-type", "errtest", "-level", "9", "-errorrate", "1000000"};
  auto errs = [&](std::vector<std::string> more) {
    auto a = always;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct {
    std::vector<std::string> args;
    int rc;
    std::vector<std::string> err;  // lines of standard error, in order
  } rows[] = {
      {{}, 0, {"Stress level set to: 11\t\t", "Program kiv-stress, trig test ended", "Stress program kiv-stress ended, elapsed time was: *"}},
      {errs({"-minrc", "5", "-maxrc", "5"}), 5, {"Stress program generated 8999 pseudo errors"}},
      {errs({"-minrc", "10", "-maxrc", "3"}), 10, {"Stress program generated 8999 pseudo errors"}},
      {errs({"-minrc", "-1", "-maxrc", "0"}), 255, {"Stress program generated 8999 pseudo errors"}},
      {errs({"-minrc", "2", "-maxrc", "200"}), 2, {"Stress program generated 8999 pseudo errors"}},
      {errs({"-minrc", "-200", "-maxrc", "1"}), 0, {"Stress program generated 8999 pseudo errors"}},
      {{"-type", "errtest", "-level", "9"}, 0, {"Program kiv-stress, error test started", "Random Error message(s) ---------------------------------------------------------", "Program kiv-stress, error test ended\t"}},
      {{"-type", "MD5FIB", "-level", "9"}, 0, {"Program kiv-stress, Fibonacci test started", "Program kiv-stress, Fibonacci test ended\t"}},
      {{"-type", "foo", "-level", "9"}, 2, {"Invalid type option specified", "Stress program kiv-stress ended, elapsed time was: *"}},
      {{"-level", "20", "extra"}, 3, {"Log started for program kiv-stress version 1.3.17 date *", "Invalid option detected in command near value: extra Check quoted values have both quotes, and unquoted values have no embedded blanks"}},
      {{"-nosuch"}, 2, {"flag provided but not defined: -nosuch", "Usage of kiv-stress:"}},
      {{"-level", "abc"}, 2, {"invalid value \"abc\" for flag -level: parse error", "Usage of kiv-stress:"}},
      {{"-debug=maybe"}, 2, {"invalid boolean value \"maybe\" for -debug: parse error", "Usage of kiv-stress:"}},
  };
  for (const auto& r : rows) {
    std::string label;
    for (const auto& a : r.args) label += a + " ";
    auto res = stress(r.args);
    EXPECT_EQ(res.exit_code, r.rc) << label << res.err.substr(0, 2000);
    EXPECT_TRUE(hasLinesInOrder(res.err, r.err)) << label << res.err.substr(0, 2000);
  }
  // A stray word stops before any load runs.
  EXPECT_EQ(stress({"-level", "20", "extra"}).err.find("trig"), std::string::npos);
}

TEST_F(KivStress, BodyLinesAtSmallLevels) {
  const std::string num = "-?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?";
  auto trigLines = [&](int lastI, std::vector<int> js) {
    std::vector<std::string> want{"\\|   Indx -- Jndx ----- TrigIncrement -- TrigAngle -----------"};
    for (int i = 1; i <= lastI; ++i)
      for (int j : js) want.push_back("\\|      " + std::to_string(i) + " -- " + std::to_string(j) + " ---- " + num + " -- " + num + "\t");
    return want;
  };
  const std::string md5Head = "\\|   MD5_of_text ----------------------- Time_Nano_36 -- Sin_36 -- Text \\(index fib\\(index mod\\(41\\)\\)";
  auto fibLine = [](const char* digest, const char* tail) {
    return std::string("\\|   ") + digest + " -- [0-9a-z]+ -- [0-9a-z]+ -- " + tail;
  };
  struct {
    std::vector<std::string> args;
    std::vector<std::string> want;  // patterns of the "|" lines, all of them
  } rows[] = {
      {{"-type", "trig", "-level", "9"}, trigLines(8, {5103})},
      {{"-type", "trig"}, trigLines(10, {9317})},
      {{"-type", "trig", "-level", "20"}, trigLines(19, {56000, 112000})},
      {{"-type", "trig", "-level", "8"}, trigLines(10, {9317})},
      {{"-type", "trig", "-level", "5001"}, trigLines(10, {9317})},
      {{"-type", "trig", "-level", "100000000000"}, trigLines(10, {9317})},
      {{"-type", "md5fib", "-level", "30"},
       {md5Head, fibLine("0F8D0B5D7561CEA2E5A9EA43B84B3403", "fib\\[4\\]: 5 5"),
        fibLine("7952DAC32BD2930C6C753D4E8EFA9EBD", "fib\\[11\\]: 12 144"),
        fibLine("281B81D19DAF2D11D4C8F7C0A87AAD15", "fib\\[23\\]: 24 46368"),
        fibLine("7D0003AC36207FF2E492815D260DA454", "fib\\[24\\]: 25 75025")}},
      {{"-type", "errtest", "-level", "9"}, {}},
  };
  for (const auto& r : rows) {
    auto res = stress(r.args);
    const std::string label = r.args[1] + " " + (r.args.size() > 3 ? r.args[3] : "11");
    ASSERT_EQ(res.exit_code, 0) << label << res.err;
    auto got = bodyLines(res.err);
    ASSERT_EQ(got.size(), r.want.size()) << label << res.err;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(std::regex_match(got[i], std::regex(r.want[i]))) << label << ": " << got[i];
  }
  // Levels outside 9..5000 are replaced by 11 with a warning; 5000 is taken.
  EXPECT_TRUE(hasLinesInOrder(stress({"-level", "8", "-type", "prtenv"}).err,
                              {"Stress level 8 is outside range (9 to 5000), using 11 \t\t"}));
  EXPECT_TRUE(hasLinesInOrder(stress({"-level", "100000000000", "-type", "prtenv"}).err,
                              {"Stress level 100000000000 is outside range (9 to 5000), using 11 \t\t"}));
  EXPECT_TRUE(hasLinesInOrder(stress({"-level", "5000", "-type", "prtenv"}).err, {"Stress level set to: 5000\t\t"}));
}

TEST_F(KivStress, PseudoErrorsRepeatOnlyWhenPredictable) {
  auto errorLines = [](const ztest::ChildResult& r) {
    std::string out;
    for (auto& l : lines(r.err))
      if (l.starts_with("|   Error: ") || l.starts_with("Stress program generated")) out += l + "\n";
    return out + "rc " + std::to_string(r.exit_code);
  };
  const std::vector<std::string> base{"-type", "errtest", "-level", "20", "-errorrate", "500"};
  auto with = [&](const char* mode) {
    auto a = base;
    a.insert(a.end(), {"-errormode", mode});
    return errorLines(stress(a));
  };
  const std::string predictable = with("predictable");
  EXPECT_NE(predictable.find("|   Error: "), std::string::npos) << predictable;
  EXPECT_EQ(with("predictable"), predictable);
  EXPECT_EQ(with("PREDICTABLE"), predictable);
  EXPECT_EQ(with("anything"), predictable);
  EXPECT_NE(with("random"), with("random"));

  // Without a rate no pseudo error and no summary of them.
  auto none = stress({"-type", "errtest", "-level", "9"});
  EXPECT_EQ(none.err.find("pseudo errors"), std::string::npos) << none.err;
}

TEST_F(KivStress, ShownErrorsSurviveQuiet) {
  auto shown = stress({"-type", "errtest", "-level", "9", "-errorrate", "2000000", "-showerrors", "-quiet", "-maxrc", "1"});
  EXPECT_EQ(shown.exit_code, 0);
  auto got = lines(shown.err);
  ASSERT_EQ(got.size(), 9000u) << shown.err.substr(0, 500);
  for (std::size_t i = 0; i + 1 < got.size(); ++i) ASSERT_TRUE(got[i].starts_with("|   Error: ")) << got[i];
  EXPECT_EQ(got.back(), "Stress program generated 8999 pseudo errors");

  auto hidden = stress({"-type", "errtest", "-level", "9", "-errorrate", "2000000", "-quiet", "-maxrc", "1"});
  EXPECT_EQ(hidden.err, "Stress program generated 8999 pseudo errors\n");
}

TEST_F(KivStress, EnvironmentListingAndDebugOutputHideSecrets) {
  struct {
    const char* name;
    const char* value;
    const char* shown;   // the value as listed
    const char* secret;  // what no output may hold; nullptr for no secret
  } vars[] = {
      {"KIV_OAUTH_CLIENT_SECRET", "s3cr3t-oauth", "********", "s3cr3t-oauth"},
      {"MY_API_KEY", "k3y-value", "********", "k3y-value"},
      {"db_pwd", "pwd-value", "********", "pwd-value"},
      {"SMTP_PASSWD", "passwd-value", "********", "passwd-value"},
      {"AWS_CREDENTIALS", "cred-value", "********", "cred-value"},
      {"SVC_CREDENTIAL", "cred1-value", "********", "cred1-value"},
      {"CONSUL_HTTP_AUTH", "user:auth-value", "********", "auth-value"},
      {"CONSUL_HTTP_TOKEN", "token-value", "********", "token-value"},
      {"RABBIT_PASS", "pass-value", "********", "pass-value"},
      {"Proxy_Auth", "proxyauth-value", "********", "proxyauth-value"},
      {"KIV_AMQP_URI", "amqp://zol:uri-pw-value@broker:5672/", "amqp://zol:********@broker:5672/", "uri-pw-value"},
      {"APP_DSN", "postgres://app:pw/with-slash@db/app", "postgres://app:********@db/app", "with-slash"},
      {"PLAIN_SETTING", "visible-value", "visible-value", nullptr},
  };
  std::vector<std::string> env;
  for (const auto& v : vars) env.push_back(std::string(v.name) + "=" + v.value);

  auto listing = stress({"-type", "prtenv"}, env);
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_TRUE(hasLinesInOrder(listing.err, {"Print of environment follows", "End of environment print"}));
  for (const auto& v : vars) {
    std::regex line("\\|   [0-9]+ " + std::string(v.name) + "=(.*)");
    std::string shown = "<not listed>";
    for (auto& l : lines(listing.err)) {
      std::smatch m;
      if (std::regex_match(l, m, line)) shown = m[1];
    }
    EXPECT_EQ(shown, v.shown) << v.name;
  }

  // Every record of both tools in several layouts, debug records and record
  // parameters included.
  std::string everything;
  for (const char* format : {"json", "file", "logfmt"}) {
    auto envf = env;
    envf.push_back(std::string("KIV_LOG_FORMAT=") + format);
    for (const auto& args : std::vector<std::vector<std::string>>{{"-type", "prtenv", "-debug"},
                                                                   {"-type", "md5fib", "-level", "9", "-debug"}}) {
      auto r = stress(args, envf);
      everything += r.out + r.err;
    }
    auto o = auxtest::run("kiv-outlog", {"-debug", "-file", dir_.Join("o.txt")}, envf, "", "line\n");
    everything += o.out + o.err;
  }
  EXPECT_NE(everything.find("Program parameters, Type: prtenv"), std::string::npos);
  EXPECT_NE(everything.find("Input file name: "), std::string::npos);
  for (const auto& v : vars) {
    if (v.secret) {
      EXPECT_EQ(everything.find(v.secret), std::string::npos) << v.name;
    }
  }

  // A URI password given on the command line is masked in the debug record;
  // the tag itself is data and reaches the file as given.
  auto tagged = auxtest::run("kiv-outlog", {"-debug", "-file", dir_.Join("t.txt"), "-rtag", "amqp://u:tag-pw@h/"}, {},
                             "", "line\n");
  EXPECT_TRUE(hasLinesInOrder(tagged.err, {"Input file name: " + dir_.Join("t.txt") +
                                           ", record tags: amqp://u:********@h/, file tags: "}))
      << tagged.err;
  EXPECT_NE(dir_.ReadFile("t.txt").value_or("").find(" amqp://u:tag-pw@h/ line\n"), std::string::npos);
}

TEST_F(KivStress, HelpAndVersion) {
  auto help = stress({"-h", "-v", "-log", "h.log"}, {}, dir_.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("h.log")));
  EXPECT_TRUE(help.out.starts_with("Help for kiv-stress Ver 1.3.17 (")) << help.out.substr(0, 200);
  EXPECT_NE(help.out.find(")\n\n The kiv-stress command is a simple set of stress tests"), std::string::npos);
  for (const char* part : {"Usage: kiv-stress\n", "[-errormode 'random' | 'predictable' ]", "[-minrc -127..128 ]",
                           "[-h | -help]", "Return Codes:\n", "Examples:\n"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const auto flags = help.out.find("Program flags:\n");
  ASSERT_NE(flags, std::string::npos);
  std::vector<std::string> names;
  for (auto& l : lines(help.out.substr(flags)))
    if (l.starts_with("  -")) names.push_back(l.substr(3, l.find(' ', 3) - 3));
  EXPECT_EQ(names, (std::vector<std::string>{"debug", "errormode", "errorrate", "h", "help", "level", "log", "maxrc",
                                             "minrc", "name", "quiet", "showerrors", "sleep", "type", "v",
                                             "version"}));
  for (const char* entry :
       {"  -level int (default 11) \n\tNumber representing how much work for the benchmark to do.\n",
        "  -log string (default ) \n\tName of the log file used for messages from kiv-stress, default if not "
        "specified is stderr.\n",
        "  -type string (default trig) \n\tType of stress workload: md5fib, trig, errtest, prtenv\n",
        "  -showerrors bool (default false) \n\tShow generated errors as warnings\n"}) {
    EXPECT_NE(help.out.find(entry), std::string::npos) << entry;
  }
  EXPECT_TRUE(help.out.ends_with("  -version bool (default false) \n\tDisplays program version information and exits.\n"));
  EXPECT_EQ(stress({"-help"}).out, help.out);

  auto version = stress({"-version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("\nCommand    - kiv-stress\nVersion    - 1.3.17+"), std::string::npos) << version.out;
  EXPECT_TRUE(version.out.ends_with("\n\n"));
  EXPECT_EQ(stress({"-v"}).out, version.out);
}

TEST_F(KivStress, LogDestinations) {
  // A log file is appended to across runs; nothing goes to standard error.
  for (int run = 0; run < 2; ++run) {
    auto r = stress({"-type", "prtenv", "-log", "s.log", "-name", "TAG"}, {"KIV_LOG_FORMAT=file"}, dir_.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
  }
  const std::regex started("[0-9-]+T[0-9:.]+[-+][0-9:]+ INFO  \\[stress\\.cpp:[0-9]+\\] \\[TAG\\] - Log started for "
                           "program kiv-stress version 1\\.3\\.17 date .*");
  int runs = 0;
  for (auto& l : lines(dir_.ReadFile("s.log").value_or(""))) runs += std::regex_match(l, started);
  EXPECT_EQ(runs, 2);

  auto toStdout = stress({"-type", "prtenv", "-log", "stdout"});
  EXPECT_TRUE(hasLinesInOrder(toStdout.out, {"Print of environment follows"}));
  EXPECT_EQ(toStdout.err, "");

  // An unusable log file: the run goes on and ends with its own code; every
  // record's failure is reported on standard error.
  dir_.WriteFile("plain", "x");
  struct {
    std::string log;
    const char* reason;
  } bad[] = {{"missing/s.log", "no such file or directory"}, {"plain/s.log", "not a directory"}};
  for (const auto& b : bad) {
    auto r = stress({"-type", "errtest", "-level", "9", "-log", b.log}, {}, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << b.log;
    auto got = lines(r.err);
    ASSERT_FALSE(got.empty()) << b.log;
    for (auto& l : got) EXPECT_EQ(l, "Handler error: open " + b.log + ": " + b.reason);
  }
  if (::geteuid() != 0) {
    ::mkdir(dir_.Join("ro").c_str(), 0555);
    auto r = stress({"-type", "errtest", "-level", "9", "-log", "ro/s.log"}, {}, dir_.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(hasLinesInOrder(r.err, {"Handler error: open ro/s.log: permission denied"})) << r.err;
  }
}

}  // namespace
