// zol-ops-agent run as a user runs it: command line, environment, the
// configuration file, exit codes, standard output and standard error.
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace {

// Runs the agent in `cwd` without a configuration directory from outside,
// logging plain messages.
ztest::ChildResult agent(const std::vector<std::string>& args, const std::string& cwd,
                         std::vector<std::string> env = {}) {
  // The program's path goes first, as argv[0], so a test passes just the words a user would type
  // after the program name.
  std::vector<std::string> argv{ztest::BinPath("zol-ops-agent")};
  argv.insert(argv.end(), args.begin(), args.end());
  // env is a copy, so these additions do not reach the caller. The pid file lies under cwd, which
  // keeps agents started by different tests from meeting over one file.
  env.push_back("KIV_LOG_FORMAT=message");
  env.push_back("KIV_HOSTNAME=testhost");
  env.push_back("KIV_PIDFILE=" + cwd + "/agent.pid");
  // Variables set in the shell that starts the tests could otherwise leak in: KIV_CFGFILE would
  // name a different configuration file and CONSUL_HTTP_ADDR a Consul server. The 20 second limit
  // also has to cover the cases below that try Consul before they fail.
  return ztest::RunChild(argv, {.env = env, .unset_env = {"KIV_CFGFILE", "CONSUL_HTTP_ADDR", "LC_ALL"},
                                .timeout = std::chrono::seconds(20), .cwd = cwd});
}

// Option names of the help entries ("  -name kind ..." lines), in order.
std::vector<std::string> entryNames(const std::string& text) {
  // In "  -port int (set 8080)" the name starts at index 3 and the next space is at index 7, so
  // substr(3, 4) gives "port". Description lines begin with a tab and are skipped. A line without
  // a space after the name yields the rest of the line, because substr clamps the length.
  std::vector<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("  -")) names.push_back(line.substr(3, line.find(' ', 3) - 3));
  return names;
}

// googletest builds a new fixture object for each test, so each gets its own empty directory as
// the agent's working directory. A configuration file or log written by one test cannot affect
// another.
class AgentCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so an unbuilt program is reported
    // by its path and not as a string of wrong exit codes.
    ASSERT_TRUE(std::filesystem::exists(ztest::BinPath("zol-ops-agent"))) << ztest::BinPath("zol-ops-agent");
  }
  ztest::TempDir dir_;
};

TEST_F(AgentCli, NoSubCommand) {
  // With no words at all the message goes to standard output, unlike a wrong sub-command, which
  // the later tests look for on standard error.
  auto r = agent({}, dir_.path());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Missing zol-ops-agent sub-command name.\n");
}

TEST_F(AgentCli, HelpFormsAgreeAndReadNoConfigFile) {
  dir_.WriteFile("zol-ops-agent.conf", "1 not a statement\n");  // would exit 3 if read
  auto help = agent({"help"}, dir_.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("zol-ops-agent - Help\n\nUsage:\n")) << help.out;
  EXPECT_NE(help.out.find("help | version | list | init | export | import | run | runinit"), std::string::npos);
  EXPECT_EQ(help.err, "");
  // The first run's output is the reference and the other forms must match it byte for byte. HELP
  // shows that the case of a sub-command does not matter.
  for (const auto& form : {"-h", "-help", "--help", "HELP"}) {
    auto r = agent({form}, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << form;
    EXPECT_EQ(r.out, help.out) << form;
  }
}

TEST_F(AgentCli, VerboseHelpHasOptionDetails) {
  auto r = agent({"help", "-verbose", "-port", "8080"}, dir_.path());
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Help for zol-ops-agent, Vesion - 1.3.104, Build Date - ")) << r.out;
  auto details = r.out.find("Option Details:\n");
  ASSERT_NE(details, std::string::npos);
  // Port 8080 is given on the command line so that the value in force and the default of 7081
  // differ, which shows that the two are printed from separate sources.
  EXPECT_NE(r.out.find("  -port int (set 8080) (default 7081) \n\tPort used for admin control.\n"), std::string::npos);
  EXPECT_NE(r.out.find("  -maxexecfreq duration (set 120h0m0s) (default 120h0m0s) \n"), std::string::npos);
  EXPECT_NE(r.out.find("  -tasks string (set ) (default ) \n"), std::string::npos);
  EXPECT_NE(r.out.find("Return codes:"), std::string::npos);
  // The variables that say where Consul and the broker are; none was listed.
  for (const char* v : {"CONSUL_HTTP_ADDR", "CONSUL_HTTP_TOKEN", "CONSUL_TOKEN_FILE", "KIV_AMQP_URI",
                        "config/application/rabbitmq/username", "config/application/rabbitmq/password"}) {
    EXPECT_NE(r.out.find(v), std::string::npos) << v;
  }
  // The comparison below covers order and number as well as names. The list is alphabetical, so a
  // new option has to be entered here at its sorted place.
  const std::vector<std::string> want{"base",  "config",   "debug",       "f",          "force",     "h",
                                      "help",  "level",    "list",        "local",      "log",       "loquacity",
                                      "maxexecfreq", "maxuilog", "minexecfreq", "name", "path", "period",
                                      "port",  "pretty",   "quiet",       "role",       "servtype",  "spoolpath",
                                      "tasks", "ui",       "uionrequest", "v",          "verbose",   "version"};
  // Reading starts at the details heading, so lines of the same shape earlier in the help cannot
  // add names.
  EXPECT_EQ(entryNames(r.out.substr(details)), want);
}

TEST_F(AgentCli, ExtendedHelp) {
  auto plain = agent({"xhelp"}, dir_.path());
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_TRUE(plain.out.starts_with("zol-ops-agent - XHelp\n\n")) << plain.out;
  EXPECT_EQ(agent({"-Xh"}, dir_.path()).out, plain.out);
  EXPECT_EQ(agent({"-Xhelp"}, dir_.path()).out, plain.out);

  auto r = agent({"xhelp", "-verbose"}, dir_.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Extended help for zol-ops-agent, Vesion - 1.3.104, Build Date - ")) << r.out;
  auto details = r.out.find("Extended Option Details:\n");
  ASSERT_NE(details, std::string::npos);
  // The extended list holds the X options alone. An ordinary option that turned up here, or an X
  // option in the list of the previous test, would fail the comparison.
  EXPECT_EQ(entryNames(r.out.substr(details)),
            (std::vector<std::string>{"Xclean", "Xfreememorythreshold", "Xh", "Xhelp", "Xhost", "Xmaxtasks",
                                      "Xnowait", "Xotasks", "Xtransienttasks", "Xtsfuzz"}));
  EXPECT_NE(r.out.find("  -Xtsfuzz float64 (set 20) (default 20) \n"), std::string::npos);
  EXPECT_NE(r.out.find("KIV_PIDFILE"), std::string::npos);
}

TEST_F(AgentCli, VersionBannerIsTheSameForEveryForm) {
  auto v = agent({"version"}, dir_.path());
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_TRUE(v.out.starts_with("Copyright")) << v.out;
  // The plus sign must follow the version number; what comes after it is left open, so the test
  // does not depend on a particular build.
  EXPECT_NE(v.out.find("\nCommand    - zol-ops-agent\nVersion    - 1.3.104+"), std::string::npos) << v.out;
  EXPECT_TRUE(v.out.ends_with("\n\n"));
  for (const auto& form : {"-version", "-v", "--v", "VERSION"}) {
    auto r = agent({form}, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << form;
    EXPECT_EQ(r.out, v.out) << form;
  }
}

TEST_F(AgentCli, OptionErrorsExit2) {
  // A parse error prints its one line on standard error and the short help on standard output, so
  // the help command's own output serves as the expected text.
  const std::string shortHelp = agent({"help"}, dir_.path()).out;
  // init is a sub-command and not an option, so a dash before it is refused, while help and
  // version are accepted in both forms.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"-init"}, "flag provided but not defined: -init\n"},
      {{"run", "-port", "abc"}, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"run", "-tasks"}, "flag needs an argument: -tasks\n"},
      {{"run", "-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error\n"},
  };
  for (const auto& [args, line] : cases) {
    auto r = agent(args, dir_.path());
    EXPECT_EQ(r.exit_code, 2) << args[0];
    // The whole of standard error is compared, so a log line written before the options are parsed
    // would fail the test.
    EXPECT_EQ(r.err, line) << args[0];
    EXPECT_EQ(r.out, shortHelp) << args[0];
  }
}

TEST_F(AgentCli, SubCommandAndCheckErrorsExit3) {
  // Exit code 3 stands for words that parse but do not pass a later check, against 2 for options
  // that do not parse. The messages name the sub-command in lower case, as RUN shows. No t.json is
  // written, so the refusal of -tasks cannot depend on reading it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // Every word is then an option; parsing stops at run-x itself, so Consul
      // is tried (briefly) before the empty sub-command is refused.
      {{"run-x", "-local"}, "Invalid zol-ops-agent sub command \n"},
      {{"-local", "run-x"}, "Invalid zol-ops-agent sub command \n"},
      {{"bogus", "-local"}, "Invalid zol-ops-agent sub command bogus\n"},
      {{"RUN", "-tasks", "t.json"}, "Options -tasks and -base can not be specified together on the run command\n"},
      {{"list", "-tasks", "t.json"}, "Options -tasks and -base can not be specified together on the list command\n"},
      {{"run", "-local", "-role", "ETL"}, "Option -role not valid when specified with the run command\n"},
      {{"init", "-local", "-Xtsfuzz", "100.5"},
       "Start time random variation percentage option -tsfuzz 100.5 outside range 0.0 to 100.0\n"},
      {{"init", "-local", "-Xtsfuzz=-1"},
       "Start time random variation percentage option -tsfuzz -1 outside range 0.0 to 100.0\n"},
      {{"init", "-local", "-servtype", "bogus"}, "serviceTypeNotValid"},
  };
  for (const auto& [args, msg] : cases) {
    auto r = agent(args, dir_.path());
    // A case needs at least two words, because the failure text reads args[1].
    EXPECT_EQ(r.exit_code, 3) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find(msg), std::string::npos) << args[0] << " " << args[1] << ":\n" << r.err;
  }
}

TEST_F(AgentCli, ChecksThatPass) {
  // Each reaches the sub-command, which refuses the unknown word.
  const std::vector<std::string> cases[] = {
      {"bogus", "-local", "-Xtsfuzz", "100"},
      {"bogus", "-local", "-Xtsfuzz", "0", "-servtype", "SINGLE"},
      {"bogus", "-local", "-tasks", "t.json", "-maxuilog", "10"},
  };
  for (const auto& args : cases) {
    auto r = agent(args, dir_.path());
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("Invalid zol-ops-agent sub command bogus\n"), std::string::npos) << r.err;
  }
}

TEST_F(AgentCli, LogFileThatCannotBeWritten) {
  // The directory "missing" is not created, so opening the log fails. The message goes to standard
  // output, and the unknown sub-command is not reported.
  std::string bad = dir_.Join("missing/agent.log");
  auto r = agent({"bogus", "-local", "-log", bad}, dir_.path());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Cant write log file: " + bad + " Error: open " + bad + ": no such file or directory\n");
}

TEST_F(AgentCli, LogFileReceivesTheRecords) {
  // The relative log name is resolved against the working directory, which is why the file is then
  // found in dir_.
  auto r = agent({"bogus", "-local", "-log", "agent.log"}, dir_.path());
  EXPECT_EQ(r.exit_code, 3);
  auto log = dir_.ReadFile("agent.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("zol-ops-agent log started for server ops-agent version 1.3.104"), std::string::npos) << *log;
  EXPECT_NE(log->find("Invalid zol-ops-agent sub command bogus"), std::string::npos) << *log;
}

TEST_F(AgentCli, ConfigFileFoundAndAppliedUnderTheCommandLine) {
  // The file mixes a comment line and both separators, "=" and ":". Its invalid service type acts
  // as a marker: the error can come up only if the file was found and applied.
  dir_.WriteFile("zol-ops-agent.conf", "# agent settings\nservtype = bogus\nloquacity: 1\n");
  auto fromCwd = agent({"bogus", "-local"}, dir_.path());
  EXPECT_EQ(fromCwd.exit_code, 3);
  EXPECT_NE(fromCwd.err.find("serviceTypeNotValid"), std::string::npos) << fromCwd.err;
  EXPECT_EQ(fromCwd.err.find("Using local mode"), std::string::npos) << "loquacity 1 from the file";

  // The same file is still in place, but now a valid service type and a higher loquacity on the
  // command line replace both of its values. The run therefore gets past the type check and logs
  // the local mode line that loquacity 1 held back.
  auto cmdLineWins = agent({"bogus", "-local", "-servtype", "single", "-loquacity", "6"}, dir_.path());
  EXPECT_NE(cmdLineWins.err.find("Using local mode"), std::string::npos) << cmdLineWins.err;
  EXPECT_NE(cmdLineWins.err.find("Invalid zol-ops-agent sub command bogus"), std::string::npos) << cmdLineWins.err;

  // KIV_CFGFILE names the directory of another file, which wins over the
  // working directory's; a trailing slash names the same file.
  dir_.WriteFile("etc/zol-ops-agent.conf", "debug=true\nname=fromenv\n");
  // The two entries read are debug and name. The working directory's file, with its invalid
  // service type, is still there, so reaching the fromenv log line shows that it was not merged
  // in.
  auto fromEnv = agent({"bogus", "-local", "-debug"}, dir_.path(), {"KIV_CFGFILE=" + dir_.Join("etc/")});
  EXPECT_NE(fromEnv.out.find("Config file used: " + dir_.Join("etc/zol-ops-agent.conf") + "\n"), std::string::npos)
      << fromEnv.out;
  EXPECT_NE(fromEnv.out.find("  Entries read: 2\n"), std::string::npos) << fromEnv.out;
  EXPECT_NE(fromEnv.err.find("Log started for fromenv version 1.3.104"), std::string::npos) << fromEnv.err;

  // -config wins over both.
  std::string alt = dir_.WriteFile("alt.conf", "name=fromconfig\n");
  // -config takes the path of the file itself, while KIV_CFGFILE takes a directory.
  auto fromOption = agent({"bogus", "-local", "-config", alt}, dir_.path(), {"KIV_CFGFILE=" + dir_.Join("etc")});
  EXPECT_NE(fromOption.err.find("log started for server fromconfig"), std::string::npos) << fromOption.err;
}

TEST_F(AgentCli, ConfigDirectoryWithoutTheFileIsRefused) {
  // A good file waits in the working directory to show that a directory named by KIV_CFGFILE is
  // final: the agent reports the absent file and does not fall back.
  dir_.WriteFile("zol-ops-agent.conf", "name=cwd\n");
  std::filesystem::create_directory(dir_.Join("empty"));
  std::string want = dir_.Join("empty/zol-ops-agent.conf");
  auto r = agent({"bogus", "-local"}, dir_.path(), {"KIV_CFGFILE=" + dir_.Join("empty")});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Invalid zol-ops-agent config file: " + want + " Error: open " + want +
                       ": no such file or directory\n");

  // A directory can be opened but not read, so the message says "read" here where the absent file
  // above gave "open".
  auto dirAsFile = agent({"bogus", "-local", "-config", dir_.Join("empty")}, dir_.path());
  EXPECT_EQ(dirAsFile.exit_code, 3);
  EXPECT_EQ(dirAsFile.out, "Invalid zol-ops-agent config file: " + dir_.Join("empty") + " Error: read " +
                               dir_.Join("empty") + ": is a directory\n");
}

TEST_F(AgentCli, DebugOnTheCommandLineListsTheOptions) {
  // -local stands before -debug on the command line but after it in the output, so the listing is
  // sorted by name. Bogus is shown in lower case, and -port=9000 shows that the joined form is
  // taken like the spaced one.
  auto r = agent({"Bogus", "-local", "-debug", "-port=9000"}, dir_.path());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.out.starts_with("Specified zol-ops-agent sub-command is: bogus\n"
                                "Specified zol-ops-agent options are:\n"
                                "\tdebug value: true \n"
                                "\tlocal value: true \n"
                                "\tport value: 9000 \n"))
      << r.out;
  EXPECT_NE(r.err.find("Log started for ops-agent version 1.3.104"), std::string::npos) << r.err;
}

}  // namespace
