#include "xm/console/xmhttpbrowse.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/consul/consul.h"
#include "common/http/url.h"
#include "testing/consul_testenv.h"
#include "testing/test_support.h"
#include "xm/console/xmhttp_testenv.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using testenv::pages;

using ::testing::HasSubstr;
using ::testing::Not;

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

// The tree's place and the file system's directory sizes differ by run.
std::string portable(std::string page, const Tree& t) {
  page = testenv::replaced(page, http::EscapePath(t.dir.path()), "TMP");
  page = testenv::replaced(page, t.dir.path(), "TMP");
  return std::regex_replace(page, std::regex("<td> directory </td><td>[0-9]+</td>"), "<td> directory </td><td>N</td>");
}

TEST(FilePages, Golden) {
  testenv::SavedGlobals saved;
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
  testenv::SavedGlobals saved;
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
  testenv::SavedGlobals saved;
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
  testenv::SavedGlobals saved;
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
  testenv::SavedGlobals saved;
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
  testenv::SavedGlobals saved;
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

}  // namespace
}  // namespace xm
