/*
 * Checks how Consul settings are gathered from environment variables, a consul.conf of export
 * lines, token files and CA paths. A test creates a guard object, sets variables and files through
 * it, then calls detail::ReadSettings, or Initialize followed by Config, and compares the result.
 * The environment belongs to the whole process, so the guard comes before the first change. What
 * one ReadSettings call exports from consul.conf is still there for the next call in the same
 * test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/consul/consul.h"
#include "testing/consul_testenv.h"

namespace consul {
namespace {

using testenv::CleanEnv;

// Keeps unset apart from empty: a null from getenv becomes nullopt, a variable set to "" an
// optional holding "". Comparisons with nullopt below rely on this.
std::optional<std::string> getenvOpt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The rows fix the grammar. Blanks before export, around the name and around the value are
// dropped, quotes stay, and the first "=" splits, so "ZT_A =a=b" gives "a=b". The keyword is
// case-sensitive and needs a space after it; a tab does not count. A non-empty variable wins over
// the file, an empty one is overwritten.
TEST(ConsulConf, ExportLines) {
  // want: the variable's text afterwards, "" for unset or empty.
  struct Case {
    std::string line;
    // nullopt starts with the variable unset, "" with it set but empty.
    std::optional<std::string> preset;
    std::string want;
  } cases[] = {
      {"export ZT_A = x", {}, "x"},
      {"  export ZT_A=\"q v\"  \r", {}, "\"q v\""},
      {"export  ZT_A =a=b", {}, "a=b"},
      {"export ZT_A", {}, ""},
      {"exportZT_A=1", {}, ""},
      {"export\tZT_A=1", {}, ""},
      {"ZT_A=1", {}, ""},
      {"# export ZT_A=1", {}, ""},
      {"Export ZT_A=1", {}, ""},
      {"export ZT_A=new", "old", "old"},
      {"export ZT_A=new", "", "new"},
  };
  for (const auto& c : cases) {
    ztest::EnvGuard env;
    if (c.preset) {
      env.Set("ZT_A", *c.preset);
    } else {
      env.Unset("ZT_A");
    }
    // The added newline completes the line, so the row ending in "\r" is read as a "\r\n" line.
    detail::ApplyConsulConf(c.line + "\n");
    EXPECT_EQ(getenvOpt("ZT_A").value_or(""), c.want) << c.line;
  }
}

TEST(ConsulConf, OverlongLineEndsTheReading) {
  // The lengths straddle the limit. A line of 65535 bytes is passed over and ZT_B is still set;
  // one of 65536 stops the reading, so ZT_B stays unset while ZT_A, applied before it, remains.
  for (size_t len : {size_t{65535}, size_t{65536}}) {
    ztest::EnvGuard env;
    env.Unset("ZT_A");
    env.Unset("ZT_B");
    detail::ApplyConsulConf("export ZT_A=1\n" + std::string(len, 'x') + "\nexport ZT_B=2\n");
    EXPECT_EQ(getenvOpt("ZT_A"), "1") << len;
    EXPECT_EQ(getenvOpt("ZT_B"), len == 65535 ? std::optional<std::string>("2") : std::nullopt) << len;
  }
}

TEST(ConsulConf, ExportedAddressTakesEffectOnlyWhenUnset) {
  CleanEnv e;
  std::string conf = e.dir.WriteFile("consul.conf", "# settings\nexport CONSUL_HTTP_ADDR =  https://h:8501\n");
  e.env.Set("KIV_CONSUL_CONF", conf);

  // Without a second argument ReadSettings also exports the file's lines, which the getenvOpt
  // check below shows.
  Settings s = detail::ReadSettings({});
  EXPECT_EQ(getenvOpt("CONSUL_HTTP_ADDR"), "https://h:8501");
  EXPECT_EQ(s.Scheme, "https");
  EXPECT_EQ(s.Host, "h");
  EXPECT_EQ(s.Port, "8501");

  e.env.Set("CONSUL_HTTP_ADDR", "http://other:1");
  s = detail::ReadSettings({});
  EXPECT_EQ(getenvOpt("CONSUL_HTTP_ADDR"), "http://other:1");
  EXPECT_EQ(s.Host, "other");
  EXPECT_EQ(s.Port, "1");
}

// Read on first use (no start-up step ran; other threads may be reading the
// environment), consul.conf counts the same but the environment stays as
// it is.
TEST(ConsulConf, FirstUseReadsTheFileWithoutChangingTheEnvironment) {
  CleanEnv e;
  std::string conf = e.dir.WriteFile("consul.conf",
                                     "export CONSUL_HTTP_ADDR=https://h:8501\nexport CONSUL_TOKEN=t1\n"
                                     "export CONSUL_TOKEN=t2\nexport KIV_CONSUL_CONNECTION_REUSE=False\n");
  e.env.Set("KIV_CONSUL_CONF", conf);
  // With false the file's values reach only the returned Settings. CONSUL_TOKEN appears twice and
  // the first line wins, just as an exported first line would block the second.
  Settings s = detail::ReadSettings({}, false);
  EXPECT_EQ(s.Scheme, "https");
  EXPECT_EQ(s.Host, "h");
  EXPECT_EQ(s.ClientToken, "t1");
  EXPECT_FALSE(s.ReuseConnections);
  EXPECT_EQ(getenvOpt("CONSUL_HTTP_ADDR"), std::nullopt);
  EXPECT_EQ(getenvOpt("CONSUL_TOKEN"), std::nullopt);

  // A variable set in the environment beats the file in this mode too.
  e.env.Set("CONSUL_TOKEN", "env");
  EXPECT_EQ(detail::ReadSettings({}, false).ClientToken, "env");
  EXPECT_FALSE(detail::ReadSettings({}, true).ReuseConnections);
  EXPECT_EQ(getenvOpt("CONSUL_HTTP_ADDR"), "https://h:8501");
}

// Settings, token and CA files that are a FIFO or a link to /dev/zero are
// skipped at once instead of hanging or filling memory.
TEST(ConsulConf, EndlessFilesAreSkipped) {
  CleanEnv e;
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would wait
  // forever.
  ASSERT_EQ(::mkfifo(e.dir.Join("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", e.dir.Join("zero"));
  for (const char* name : {"fifo", "zero"}) {
    // One path serves as both settings file and token file, so both readers meet it. The address
    // comes from the environment, and the host check shows that the remaining settings are still
    // read.
    e.env.Set("KIV_CONSUL_CONF", e.dir.Join(name));
    e.env.Set("CONSUL_TOKEN_FILE", e.dir.Join(name));
    e.env.Set("CONSUL_HTTP_ADDR", "http://h:1");
    Settings s = detail::ReadSettings({});
    EXPECT_EQ(s.ClientToken, "") << name;
    EXPECT_EQ(s.Host, "h") << name;
  }
}

TEST(Settings, Address) {
  struct Case {
    std::string addr, host, port;
    std::string prevScheme;
    std::string scheme, wantHost, wantPort;
  } cases[] = {
      {"", "", "", "", "http", "localhost", "8500"},
      {"", "h1", "", "", "http", "h1", "8500"},
      {"", "h1", "9", "", "http", "h1", "9"},
      {"", "h1", "", "https", "https", "h1", "8500"},  // the scheme stays without an address
      {"HTTPS://H:8501", "ignored", "1", "", "https", "H", "8501"},
      {"h2:8600", "", "", "", "http", "h2", "8600"},
      {"h2", "", "", "", "http", "h2", "8500"},
      {"http://[::1]:8502/", "", "", "", "http", "::1", "8502"},
      {"http://user:pw@h3", "", "", "", "http", "h3", "8500"},
      {"http://h:x", "", "", "", "", "", ""},           // no URL: nothing changes
      {"http://h :1", "", "", "https", "https", "", ""},
      {"1http://h", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    CleanEnv e;
    // An empty field leaves its variable unset, so the rows cover absent variables, not empty
    // ones.
    if (!c.addr.empty()) e.env.Set("CONSUL_HTTP_ADDR", c.addr);
    if (!c.host.empty()) e.env.Set("CONSUL_HOST", c.host);
    if (!c.port.empty()) e.env.Set("CONSUL_PORT", c.port);
    // Host and Port start empty here, so an empty expected host or port means that a rejected
    // address left them untouched.
    Settings prev;
    prev.Scheme = c.prevScheme;
    Settings s = detail::ReadSettings(prev);
    EXPECT_EQ(s.Scheme, c.scheme) << c.addr << "|" << c.host;
    EXPECT_EQ(s.Host, c.wantHost) << c.addr << "|" << c.host;
    EXPECT_EQ(s.Port, c.wantPort) << c.addr << "|" << c.host;
  }
}

TEST(Settings, TokenOrder) {
  // Holds the directory of the token file for the whole test, while each row sets its variables
  // through a CleanEnv of its own.
  CleanEnv base;
  std::string file = base.dir.WriteFile("token", "  from-file\n");
  struct Case {
    std::string token, httpToken, tokenFile, want;
  } cases[] = {
      {"a", "b", file, "a"},
      {"", "b", file, "b"},
      {"", "", file, "from-file"},
      {" a \n", "", "", "a"},
      {"", "", base.dir.Join("missing"), ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    CleanEnv e;
    if (!c.token.empty()) e.env.Set("CONSUL_TOKEN", c.token);
    if (!c.httpToken.empty()) e.env.Set("CONSUL_HTTP_TOKEN", c.httpToken);
    if (!c.tokenFile.empty()) e.env.Set("CONSUL_TOKEN_FILE", c.tokenFile);
    Settings s = detail::ReadSettings({});
    EXPECT_EQ(s.ClientToken, c.want) << c.token << "|" << c.httpToken << "|" << c.tokenFile;
    // The path is kept even when the token came from a variable or the file does not exist.
    EXPECT_EQ(s.TokenFile, c.tokenFile);
  }
}

TEST(Settings, DeploymentSuppliesConfTokenFileAndCADirectory) {
  CleanEnv e;
  std::string config = e.MakeDeployment();
  // Built from the returned path, while the files below are written by relative path; both must
  // name the same directory.
  const std::string sec = config + "/etc/ZOLSecurityCertificateFramework";
  e.dir.WriteFile("zol/nuva/config/consul.conf", "export CONSUL_HOST=conf-host\n");
  e.dir.WriteFile("zol/nuva/config/etc/ZOLSecurityCertificateFramework/tokens/consul/default/client.token",
                  "default-token\n");
  e.dir.WriteFile("zol/nuva/config/etc/ZOLSecurityCertificateFramework/cacerts/ca.pem", "");
  // The named file does not exist, so the deployment's default token is used, and TokenFile then
  // reports the file that was really read.
  e.env.Set("CONSUL_TOKEN_FILE", e.dir.Join("missing.token"));

  Settings s = detail::ReadSettings({});
  EXPECT_EQ(s.Host, "conf-host");
  EXPECT_EQ(s.ClientToken, "default-token");
  EXPECT_EQ(s.TokenFile, sec + "/tokens/consul/default/client.token");
  EXPECT_EQ(s.CACertPath, sec + "/cacerts");
}

TEST(Settings, NoDefaultTokenFileWithoutDeployment) {
  CleanEnv e;
  Settings s = detail::ReadSettings({});
  EXPECT_EQ(s.ClientToken, "");
  EXPECT_EQ(s.TokenFile, "");
  EXPECT_EQ(s.CACertPath, "");
}

TEST(Settings, CAFilesOnlyForHttpsAndOnlyWhenPresent) {
  CleanEnv e;
  std::string ca = e.dir.WriteFile("ca.pem", "x");
  e.env.Set("CONSUL_CACERT", ca);
  e.env.Set("CONSUL_CAPATH", e.dir.path());
  // Both CA paths exist at this point, so the empty results come from the http scheme alone.
  e.env.Set("CONSUL_HTTP_ADDR", "http://h:1");
  Settings s = detail::ReadSettings({});
  EXPECT_EQ(s.CACertFile, "");
  EXPECT_EQ(s.CACertPath, "");

  e.env.Set("CONSUL_HTTP_ADDR", "https://h:1");
  s = detail::ReadSettings({});
  EXPECT_EQ(s.CACertFile, ca);
  EXPECT_EQ(s.CACertPath, e.dir.path());

  // Still https, but neither path exists now, so both are dropped. Each read starts from empty
  // Settings, so nothing carries over from the one before.
  e.env.Set("CONSUL_CACERT", e.dir.Join("missing.pem"));
  e.env.Set("CONSUL_CAPATH", e.dir.Join("missing"));
  s = detail::ReadSettings({});
  EXPECT_EQ(s.CACertFile, "");
  EXPECT_EQ(s.CACertPath, "");
}

TEST(Settings, SSLVerify) {
  struct Case {
    std::string value;
    bool prev, want;
  } cases[] = {
      {"", false, true},  // the shared TLS switch, on by default
      {"FALSE", true, false},
      {"false", true, false},
      {"no", true, true},
      {"0", true, true},
      {"true", false, false},  // any other value keeps the switch
  };
  for (const auto& c : cases) {
    CleanEnv e;
    if (!c.value.empty()) e.env.Set("CONSUL_HTTP_SSL_VERIFY", c.value);
    Settings prev;
    // In the first three rows the previous value is the opposite of the expected one, so a value
    // merely carried over would fail them.
    prev.SSLVerify = c.prev;
    EXPECT_EQ(detail::ReadSettings(prev).SSLVerify, c.want) << c.value;
  }
}

TEST(Config, AddressSchemeTokenAndTLS) {
  CleanEnv e;
  e.env.Set("CONSUL_HTTP_ADDR", "https://[::1]:8501");
  e.env.Set("CONSUL_TOKEN", "tok");
  e.env.Set("CONSUL_HTTP_SSL_VERIFY", "false");
  // The file exists, so its path passes the presence check and the error appears only when Config
  // builds the TLS options. It is an error even though verification is off.
  std::string noCert = e.dir.WriteFile("empty.pem", "not a certificate\n");
  e.env.Set("CONSUL_CACERT", noCert);
  Initialize();
  auto bad = Config();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "TLS configuration failed: no certificates found in " + noCert);

  // Initialize has to run again after a change for Config to see it.
  e.env.Unset("CONSUL_CACERT");
  Initialize();
  auto c = Config();
  ASSERT_TRUE(c) << c.error().text();
  // Address puts the IPv6 brackets back so that the port can follow; Host() below returns the bare
  // address.
  EXPECT_EQ(c->Address, "[::1]:8501");
  EXPECT_EQ(c->Scheme, "https");
  EXPECT_EQ(c->Token, "tok");
  EXPECT_EQ(c->WaitTime, std::chrono::seconds(30));
  EXPECT_FALSE(c->TLS.Verify);
  EXPECT_EQ(Host(), "::1");
  EXPECT_EQ(Port(), "8501");
  EXPECT_EQ(ClientToken(), "tok");
}

}  // namespace
}  // namespace consul
