#include "xm/console/xmhttpfiles.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/core/file.h"
#include "common/http/url.h"
#include "common/service/version.h"
#include "common/consul/consul.h"
#include "testing/consul_testenv.h"
#include "testing/test_support.h"
#include "xm/console/xmhttp_testenv.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmtables.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using testenv::pages;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The options and globals the pages read, restored after each test.
struct Saved {
  std::string spoolpath = u.spoolpath, log = u.log, path = u.path, verdate = VERDATE, host = serverHost;
  ~Saved() {
    u.spoolpath = spoolpath;
    u.log = log;
    u.path = path;
    VERDATE = verdate;
    serverHost = host;
  }
};

void setTime(const std::string& path, std::int64_t sec, long nsec) {
  timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The spool root of the file pages: a small tree with fixed times.
struct Tree {
  ztest::TempDir dir{"consfiles"};
  std::string root = dir.Join("spool");
  Tree() {
    dir.WriteFile("spool/a.txt", "hello <world> & co\n\tline two\n");
    dir.WriteFile("spool/b.tar.gz", std::string("0123456789abcde<&", 17));
    dir.WriteFile("spool/.hidden", "x");
    dir.WriteFile("spool/sub/deep.log", "");
    dir.WriteFile("outside.txt", "not to be served");
    EXPECT_EQ(::symlink("sub", (root + "/link").c_str()), 0);
    const std::int64_t t0 = 1519982430;  // 2018-03-02 09:20:30 UTC
    for (const char* p : {"a.txt", "b.tar.gz", ".hidden", "sub/deep.log", "link", "sub", ""})
      setTime(root + (*p ? "/" : "") + p, t0, *p == 'a' ? 500000000 : 0);
    u.spoolpath = root;
    u.log = "";
  }
};


std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// The tree's place and the file system's directory sizes differ by run.
std::string portable(std::string page, const Tree& t) {
  page = replaced(page, http::EscapePath(t.dir.path()), "TMP");
  page = replaced(page, t.dir.path(), "TMP");
  return std::regex_replace(page, std::regex("<td> directory </td><td>[0-9]+</td>"), "<td> directory </td><td>N</td>");
}

TEST(FilePages, Golden) {
  Saved saved;
  Tree t;
  testenv::ConsoleBench b;
  b.s.zone = core::Zone::Fixed("CET", 3600);
  std::string all = pages(b, {"/ui files " + t.root, "/ui files " + t.root + "/nope", "/ui files",
                              "/ui file " + t.root + "/a.txt", "/ui hexfile " + t.root + "/b.tar.gz",
                              "/ui file " + t.root + "/nope", "/ui file " + t.root + "/sub",
                              "/ui hexfile " + t.root + "/sub/deep.log", "/ui file /etc/passwd"});
  ztest::ExpectGolden(portable(all, t), "xm/console/testdata/file_pages.golden");
}

TEST(FilePages, ListingWalksDepthFirstWithoutFollowingLinks) {
  Saved saved;
  Tree t;
  testenv::ConsoleBench b;
  std::string page = b.get("/ui files " + t.root).body;
  std::vector<std::string> order;
  std::regex row("<tr><td>" + t.root + "([^<]*)</td>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
    order.push_back((*it)[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"", "/.hidden", "/a.txt", "/b.tar.gz", "/link", "/sub", "/sub/deep.log"}));
  EXPECT_THAT(page, HasSubstr("/link\"> Hex. </a></td><td></td><td>3</td>")) << "a link is listed as itself";
  EXPECT_THAT(page, HasSubstr("<td>" + t.root + "/.hidden</td>"));
  EXPECT_THAT(page, HasSubstr("</a></td><td>.hidden</td>"));
  EXPECT_THAT(page, HasSubstr("</a></td><td>.gz</td>"));
  if (::geteuid() != 0) {
    // A directory it cannot read: its row, the error, nothing after it.
    ::mkdir((t.root + "/sub/closed").c_str(), 0000);
    t.dir.WriteFile("spool/sub/zz", "");
    page = b.get("/ui files " + t.root + "/sub").body;
    EXPECT_THAT(page, HasSubstr("<td>" + t.root + "/sub/closed</td>"));
    EXPECT_THAT(page, HasSubstr("open " + t.root + "/sub/closed: permission denied"));
    EXPECT_THAT(page, Not(HasSubstr("/sub/zz")));
    ::chmod((t.root + "/sub/closed").c_str(), 0755);
  }
}

TEST(FilePages, RefuseWhatIsNoFileOfTheAgent) {
  Saved saved;
  Tree t;
  ASSERT_EQ(::mkfifo((t.root + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (t.root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((t.dir.path() + "/outside.txt").c_str(), (t.root + "/sibling").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (t.root + "/etcdir").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (t.root + "/zero").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string sockPath = t.root + "/sock";
  bool haveSocket = sockPath.size() < sizeof a.sun_path;
  if (haveSocket) {
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sockPath.c_str());
    haveSocket = ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  testenv::ConsoleBench b;
  std::vector<std::string> refused = {"/proc/self/environ", "/proc/self/status", "/dev/zero", "/etc/passwd",
                                      t.root + "/out", t.root + "/sibling", t.root + "/fifo", t.root + "/zero",
                                      t.root + "/etcdir/passwd", t.root + "/../outside.txt", "/"};
  if (haveSocket) refused.push_back(sockPath);
  for (const std::string& p : refused) {
    for (std::string view : {"file", "hexfile"}) {
      auto r = b.get("/ui " + view + " " + p);
      EXPECT_EQ(r.status, 200) << view << " " << p;
      EXPECT_THAT(r.body, HasSubstr("<p><b>Refused:</b> " + p + " is ")) << view << " " << p;
      EXPECT_THAT(r.body, Not(HasSubstr("<textarea"))) << view << " " << p;
      EXPECT_THAT(r.body, Not(HasSubstr("not to be served"))) << view << " " << p;
    }
  }
  const std::vector<std::string> dirs = {"/proc/self", "/dev", "/etc", t.root + "/etcdir", t.root + "/..", "/"};
  for (const std::string& p : dirs) {
    auto page = b.get("/ui files " + p).body;
    EXPECT_THAT(page, HasSubstr("<p><b>Refused:</b> ")) << p;
    EXPECT_THAT(page, Not(HasSubstr("File path"))) << p;
  }
  // Missing things outside the roots are refused alike: the page tells
  // nothing of what exists there.
  EXPECT_THAT(b.get("/ui file /etc/no-such-file").body, HasSubstr("<p><b>Refused:</b>"));
  // Inside the roots the same file is served, through a link too.
  EXPECT_THAT(b.get("/ui file " + t.root + "/link/deep.log").body, HasSubstr("<textarea"));
  ::close(sock);
}

TEST(FilePages, TheSecurityFoldersAndTheTokenFileAreNeverServed) {
  Saved saved;
  Tree t;
  consul::testenv::CleanEnv env;
  const std::string config = env.MakeDeployment();
  const std::string root = env.dir.Join("zol");
  const std::string framework = config + "/etc/ZOLSecurityCertificateFramework";
  env.dir.WriteFile("zol/config/security/a.key", "key-secret-a");
  env.dir.WriteFile("zol/nuva/config/security/b.key", "key-secret-b");
  env.dir.WriteFile("zol/nuva/config/etc/ZOLSecurityCertificateFramework/tokens/consul/default/client.token",
                    "token-secret-c");
  env.dir.WriteFile("zol/nuva/config/var/log/agent.log", "served");
  // A token file configured elsewhere, inside the spool root, and links
  // into the refused places.
  t.dir.WriteFile("spool/tok/client.token", "token-secret-d");
  env.env.Set("CONSUL_TOKEN_FILE", t.root + "/tok/client.token");
  ASSERT_EQ(::symlink(framework.c_str(), (t.root + "/framework").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/config/security/a.key").c_str(), (t.root + "/a.key").c_str()), 0);
  consul::Initialize();
  testenv::ConsoleBench b;
  for (std::string p : {root + "/config/security/a.key", root + "/nuva/config/security/b.key",
                        framework + "/tokens/consul/default/client.token", t.root + "/tok/client.token",
                        t.root + "/framework/tokens/consul/default/client.token", t.root + "/a.key",
                        root + "/config/security/none"}) {
    for (std::string view : {"file", "hexfile"}) {
      auto page = b.get("/ui " + view + " " + p).body;
      EXPECT_THAT(page, HasSubstr("<p><b>Refused:</b> " + p + " is ")) << view << " " << p;
      EXPECT_THAT(page, Not(HasSubstr("secret"))) << view << " " << p;
    }
  }
  for (std::string p : {root + "/config/security", framework, framework + "/tokens", t.root + "/framework"})
    EXPECT_THAT(b.get("/ui files " + p).body, HasSubstr("<p><b>Refused:</b> ")) << p;
  // Listings of the roots pass them over.
  for (std::string p : {root, t.root}) {
    auto page = b.get("/ui files " + p).body;
    for (std::string hidden : {"/security", "ZOLSecurityCertificateFramework/", "client.token", "a.key"})
      EXPECT_THAT(page, Not(HasSubstr(hidden))) << p << ": " << hidden;
  }
  EXPECT_THAT(b.get("/ui files " + root).body, HasSubstr("agent.log"));
  EXPECT_THAT(b.get("/ui file " + root + "/nuva/config/var/log/agent.log").body, HasSubstr("served"));
  env.env.Unset("CONSUL_TOKEN_FILE");
  consul::Initialize();
}

TEST(FilePages, TheLogOptionOpensTheLogFileAlone) {
  Saved saved;
  Tree t;
  // The log file in a shared directory: the spool beside it and every
  // other file there stay closed.
  u.spoolpath = "";
  t.dir.WriteFile("agent.log", "the log");
  u.log = t.dir.Join("agent.log");
  testenv::ConsoleBench b;
  EXPECT_THAT(b.get("/ui file " + u.log).body, HasSubstr("the log"));
  auto listing = b.get("/ui files " + u.log).body;
  EXPECT_THAT(listing, HasSubstr("<tr><td>" + u.log + "</td>"));
  for (std::string p : {t.dir.Join("outside.txt"), t.root + "/a.txt", t.dir.Join("nope")})
    EXPECT_THAT(b.get("/ui file " + p).body, HasSubstr("<p><b>Refused:</b> " + p + " is ")) << p;
  for (std::string p : {t.dir.path(), t.root})
    EXPECT_THAT(b.get("/ui files " + p).body, HasSubstr("<p><b>Refused:</b> ")) << p;
}

TEST(FilePages, LargeFilesStopAtOneMebibyte) {
  Saved saved;
  Tree t;
  std::string big(10 << 20, 'z');
  big[0] = '<';
  t.dir.WriteFile("spool/big", big);
  testenv::ConsoleBench b;
  auto text = b.get("/ui file " + t.root + "/big").body;
  auto from = text.find("readonly>\n") + 10;
  auto to = text.find("</textarea>");
  EXPECT_EQ(to - from, (1u << 20) + 3) << "1 MiB, the first byte escaped";
  EXPECT_THAT(text, HasSubstr("<p><b>Note:</b> the file holds 10,485,760 bytes; only the first 1,048,576 bytes are "
                              "shown.\n"));
  auto hex = b.get("/ui hexfile " + t.root + "/big").body;
  EXPECT_THAT(hex, HasSubstr("000ffff0  7a 7a"));
  EXPECT_THAT(hex, Not(HasSubstr("00100000  ")));
  EXPECT_THAT(hex, HasSubstr("only the first 1,048,576 bytes are shown."));
  // Exactly the limit: no note.
  t.dir.WriteFile("spool/edge", std::string(1 << 20, 'e'));
  EXPECT_THAT(b.get("/ui file " + t.root + "/edge").body, Not(HasSubstr("Note:")));
}

TEST(FilePages, HexDumpLines) {
  EXPECT_EQ(hexDump(""), "");
  EXPECT_EQ(hexDump(std::string("0123456789abcdef\x00", 17)),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  00                                                |.|\n");
  EXPECT_EQ(hexDump("<&\x7f\xff"), "00000000  3c 26 7f ff                                       |<&..|\n");
}

TEST(EnvPage, ShowsNoSecret) {
  testenv::ConsoleBench b;
  b.s.environment = std::vector<std::string>{
      "PATH=/usr/bin",
      "EQ=a=b=c",
      "NOEQ",
      "KIV_OAUTH_CLIENT_SECRET=v-secret-1",
      "CONSUL_TOKEN=v-secret-2",
      "CONSUL_HTTP_TOKEN=v-secret-3",
      "KIV_AMQP_URI=amqp://user:v-secret-4@broker:5672/vh",
      "CONSUL_HTTP_AUTH=user:v-secret-5",
      "my_api_key=v-secret-6",
      "DB_Passwd=v-secret-7",
      "OTHER_URL=https://u:v-secret-8@host/",
      "HTML=<script>x</script>",
  };
  auto page = b.get("/ui env").body;
  ztest::ExpectGolden(page, "xm/console/testdata/env_page.golden");
  EXPECT_THAT(page, Not(HasSubstr("v-secret")));
  EXPECT_THAT(page, HasSubstr("<tr><td>1</td><td>EQ</td><td>a=b=c</td></tr>"));
  EXPECT_THAT(page, HasSubstr("amqp://user:********@broker:5672/vh"));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  // The agent's own environment by default.
  testenv::ConsoleBench own;
  EXPECT_THAT(own.get("/ui env").body, HasSubstr("<td>PATH</td>"));
}

// A program directory with two of the suite's programs faked.
struct Tools {
  ztest::TempDir bin{"constools"};
  Tools() {
    bin.WriteFile("zol-event-pub",
                  "#!/bin/sh\ncase \"$1\" in\n"
                  "-version) printf 'Command    - zol-event-pub\\nVersion    - 1.2 <beta>\\n';;\n"
                  "-h) printf 'Usage of zol-event-pub:\\n\\t-exchange string\\n'; echo 'a note & more' >&2; exit 2;;\n"
                  "esac\n",
                  0755);
    bin.WriteFile("kiv-outlog", "#!/bin/sh\necho \"kiv-outlog $1\"; echo dropped >&2; exit 3\n", 0755);
    bin.WriteFile("zol-ops", "#!/bin/sh\nprintf 'INFO  check   one\\nERROR bad <x>\\n'; echo \"args: $*\" >&2\n",
                  0755);
    u.path = bin.path();
  }
};

TEST(ToolPages, Golden) {
  Saved saved;
  Tools tools;
  VERDATE = "2026-03-01 10:00:00Z";
  serverHost = "agenthost";
  testenv::ConsoleBench b;
  b.m.XmPgmVer = "1.3.104";
  UiLogBuffer log;
  log.append("INFO  three   blanks\nERROR <b>x</b> & WARN\n");
  b.m.msgLog = &log;
  std::string all = pages(b, {"/ui versions", "/ui cmdhelp zol-event-pub", "/ui cmdhelp nosuch", "/ui cmdhelp",
                              "/ui validate", "/ui version", "/ui log", "/ui dump"});
  auto stop = b.post("/ui stop");
  EXPECT_TRUE(stop.afterSent) << "the console stops once the page has gone out";
  all += "=== POST /ui stop (" + std::to_string(stop.status) + ")\n" + stop.body;
  all = replaced(all, service::Toolchain(), "TOOLCHAIN");
  all = replaced(all, "kill -usr1 " + std::to_string(::getpid()), "kill -usr1 PID");
  all = replaced(all, tools.bin.path(), "BIN");
  ztest::ExpectGolden(all, "xm/console/testdata/tool_pages.golden");
  EXPECT_THAT(all, HasSubstr("Command:zol-peek version not available."));
  EXPECT_THAT(all, HasSubstr("kiv-outlog -version<br>")) << "a failing program's output is shown";
  EXPECT_THAT(all, HasSubstr("Command:nosuch help not available."));
  EXPECT_THAT(all, HasSubstr("INFO</b>&nbsp&nbspthree&nbsp&nbsp blanks"));
  testenv::ConsoleBench none;
  EXPECT_THAT(none.get("/ui log").body, HasSubstr("monospace;\"></kbd>"));
}

TEST(ToolPages, AMissingProgramIsReportedSo) {
  Saved saved;
  ztest::TempDir bin("constools");
  u.path = bin.path();
  testenv::ConsoleBench b;
  EXPECT_THAT(b.get("/ui validate").body, HasSubstr("Command:zol-ops output not available."));
  EXPECT_THAT(b.get("/ui cmdhelp zol-ops").body, HasSubstr("Command:zol-ops help not available."));
}

TEST(HeapDump, OnlyANewFileOfItsDirectory) {
  Saved saved;
  ztest::TempDir dir("consheap");
  u.spoolpath = dir.Join("spool");
  ::mkdir(u.spoolpath.c_str(), 0755);
  dir.WriteFile("victim", "keep");
  // Links planted under the names a request could give.
  ASSERT_EQ(::symlink(dir.Join("victim").c_str(), (u.spoolpath + "/heap").c_str()), 0);
  testenv::ConsoleBench b;
  mode_t old = ::umask(0);
  auto r = b.post("/dumpheap", {{"filename", "heap"}});
  ::umask(old);
  EXPECT_EQ(r.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("<p>Heap dumped to file: ([^\n]+)\n"))) << r.body;
  std::string file = m[1];
  char real[PATH_MAX];
  ASSERT_NE(::realpath(u.spoolpath.c_str(), real), nullptr);
  EXPECT_THAT(file, StartsWith(std::string(real) + "/heap-20260304T050607Z-"));
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto dumped = core::ReadWholeFile(file);
  ASSERT_TRUE(dumped);
  EXPECT_THAT(*dumped, HasSubstr("<malloc"));
  EXPECT_EQ(dir.ReadFile("victim").value_or(""), "keep");

  struct Bad {
    std::string name, why;
  };
  const Bad bad[] = {
      {"", "no file name given"},
      {"../victim", "no path"},
      {dir.Join("victim"), "no path"},
      {"..", "no path"},
      {"a b", "no path"},
      {"<b>x", "no path"},
  };
  for (const Bad& c : bad) {
    auto page = b.post("/dumpheap", {{"filename", c.name}});
    EXPECT_EQ(page.status, 400) << c.name;
    EXPECT_THAT(page.body, HasSubstr("<p><b>Error:</b> Heap dump failed to dump to file: ")) << c.name;
    EXPECT_THAT(page.body, HasSubstr(c.why)) << c.name;
    EXPECT_THAT(page.body, Not(HasSubstr("<b>x"))) << c.name;
  }
  EXPECT_EQ(dir.ReadFile("victim").value_or(""), "keep");
  EXPECT_FALSE(b.post("/dumpheap").status == 200) << "no field is no name";

  // A directory that does not exist, and none set at all.
  auto missing = writeHeapDump(dir.Join("nodir"), "heap", testenv::consoleNow());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("no such file or directory"));
  EXPECT_EQ(writeHeapDump("", "heap", testenv::consoleNow()).error().text(),
            "neither a spool nor a log directory is set");
  // Two dumps in the same second get two files.
  auto one = writeHeapDump(u.spoolpath, "twice", testenv::consoleNow());
  auto two = writeHeapDump(u.spoolpath, "twice", testenv::consoleNow());
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
}

TEST(HeapDump, TheFormPostsTheToken) {
  testenv::ConsoleBench b;
  auto page = b.get("/ui dump").body;
  EXPECT_THAT(page, HasSubstr("<form action=\"/dumpheap\" method=POST><input type=hidden name=\"token\" value=\"" +
                              b.s.token + "\">"));
}

}  // namespace
}  // namespace xm
