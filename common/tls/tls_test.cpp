#include "common/tls/tls.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "common/http/curlapi.h"
#include "common/http/curltls.h"
#include "common/tls/openssl.h"
#include "testing/test_support.h"

namespace tls {
namespace {

namespace fs = std::filesystem;

// Clears every variable the settings read; Set adds to it for one scope.
struct CleanEnv : ztest::EnvGuard {
  CleanEnv() {
    for (const char* name : {"KIV_INTERNAL_DEBUG", "KIV_CACERT", "KIV_CLIENT_CERT", "KIV_CLIENT_KEY", "KIV_SSL_VERIFY"}) {
      Unset(name);
    }
  }
};

void run(const std::string& cmd) {
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

// Certificates made by the openssl command once for the whole suite: a CA,
// a server certificate for 127.0.0.1 signed by it, a client pair and a
// second, unrelated key.
class Certs : public ::testing::Environment {
 public:
  static fs::path dir;
  void SetUp() override {
    tmp_ = std::make_unique<ztest::TempDir>("tls_test");
    dir = tmp_->path();
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    std::string d = dir.string();
    std::string req = "openssl req -new -nodes -newkey rsa:2048 -subj ";
    run("openssl req -x509 -nodes -newkey rsa:2048 -days 2 -subj /CN=TestCA -keyout " + d + "/ca.key -out " + d +
        "/ca.pem");
    run(req + "/CN=127.0.0.1 -keyout " + d + "/server.key -out " + d + "/server.csr");
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
    run(req + "/CN=client -keyout " + d + "/client.key -out " + d + "/client.csr");
    run("openssl x509 -req -days 2 -in " + d + "/client.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/client.pem");
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "/other.key");
    run("openssl pkey -in " + d + "/client.key -aes-128-cbc -passout pass:pw -out " + d + "/client-enc.key");
  }
  void TearDown() override { tmp_.reset(); }
  static std::string path(const char* name) { return (dir / name).string(); }

 private:
  std::unique_ptr<ztest::TempDir> tmp_;
};
fs::path Certs::dir;
const auto* const kCerts = ::testing::AddGlobalTestEnvironment(new Certs);

TEST(TlsSettingsTest, NothingConfigured) {
  CleanEnv env;
  ::testing::internal::CaptureStderr();
  Settings s = Settings::Load({});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.CACertFile, "");
  EXPECT_EQ(s.ClientCertFile, "");
  EXPECT_EQ(s.ClientKeyFile, "");
  EXPECT_TRUE(s.SSLVerify);
  EXPECT_FALSE(s.Debug);
  EXPECT_EQ(s.ExtraRootCount(), 0u);
  EXPECT_FALSE(s.HasClientCert());
}

TEST(TlsSettingsTest, VerifySwitch) {
  struct Case {
    const char* value;
    bool verify;
  } cases[] = {{"false", false}, {"False", false}, {"FALSE", false}, {"no", true}, {"0", true}, {"", true}};
  for (const auto& c : cases) {
    CleanEnv env;
    env.Set("KIV_SSL_VERIFY", c.value);
    EXPECT_EQ(Settings::Load({}).SSLVerify, c.verify) << c.value;
  }
}

TEST(TlsSettingsTest, CAFileChoice) {
  fs::path config = Certs::dir / "config";
  fs::path trusted = config / "etc/ZOLSecurityCertificateFramework/cacerts/trustedcerts.pem";
  {
    CleanEnv env;
    Settings s = Settings::Load({true, config.string()});
    EXPECT_EQ(s.CACertFile, "");  // the deployment has no trusted certificates file
  }
  fs::create_directories(trusted.parent_path());
  fs::copy_file(Certs::path("ca.pem"), trusted, fs::copy_options::overwrite_existing);
  {
    CleanEnv env;
    Settings s = Settings::Load({true, config.string()});
    EXPECT_EQ(s.CACertFile, trusted.string());
    EXPECT_EQ(s.ExtraRootCount(), 1u);
    EXPECT_EQ(Settings::Load({false, config.string()}).CACertFile, "");  // no deployment
  }
  {
    CleanEnv env;
    env.Set("KIV_CACERT", (Certs::dir / "missing.pem").string());
    EXPECT_EQ(Settings::Load({true, config.string()}).CACertFile, "");  // no fallback to the default
  }
  {
    CleanEnv env;
    env.Set("KIV_CACERT", Certs::path("client.key"));  // no certificates in it
    Settings s = Settings::Load({});
    EXPECT_EQ(s.CACertFile, Certs::path("client.key"));
    EXPECT_EQ(s.ExtraRootCount(), 0u);
  }
}

// The CA file is read at start and parsed at the first need of its
// certificates: what counts is the text read at start.
TEST(TlsSettingsTest, CAFileParsedAsReadAtStart) {
  ztest::TempDir tmp("tls_ca");
  const std::string ca = tmp.Join("ca.pem");
  fs::copy_file(Certs::path("ca.pem"), ca);
  CleanEnv env;
  env.Set("KIV_CACERT", ca);
  Settings s = Settings::Load({});
  std::ofstream(ca, std::ios::trunc) << "no certificates\n";
  EXPECT_EQ(s.ExtraRootCount(), 1u);
}

// OpenSSL bound through libcurl's dependencies is the copy the process
// already has, so the contexts libcurl makes are handled by the functions
// ApplyTo calls; a library without it is an error naming the reason.
TEST(OpenSSLBindingTest, OneCopySharedWithLibcurl) {
  auto process = ossl::Bind();
  ASSERT_TRUE(process) << process.error().text();
  void* curl = dlopen(ossl::kLibcurl, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(curl, nullptr) << dlerror();
  auto viaCurl = ossl::BindFrom(curl);
  ASSERT_TRUE(viaCurl) << viaCurl.error().text();
  EXPECT_EQ(viaCurl->ctx_set_verify, (*process)->ctx_set_verify);
  EXPECT_EQ(viaCurl->pem_read_x509, (*process)->pem_read_x509);
  dlclose(curl);

  void* z = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(z, nullptr) << dlerror();
  auto none = ossl::BindFrom(z);
  dlclose(z);
  ASSERT_FALSE(none);
  const std::string text = none.error().text();
  EXPECT_TRUE(text.starts_with("OpenSSL cannot be loaded: ")) << text;
  EXPECT_NE(text.find("undefined symbol: X509_free"), std::string::npos) << text;
}

TEST(TlsSettingsTest, DebugLines) {
  CleanEnv env;
  env.Set("KIV_INTERNAL_DEBUG", "1");
  env.Set("KIV_CACERT", Certs::dir.string());  // exists, but is no readable file
  ::testing::internal::CaptureStderr();
  Settings s = Settings::Load({});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unable to read [" + Certs::dir.string() + "]: read " + Certs::dir.string() + ": is a directory\n");
  EXPECT_TRUE(s.Debug);
  EXPECT_EQ(s.CACertFile, Certs::dir.string());
}

TEST(TlsSettingsTest, ClientPair) {
  struct Case {
    const char* cert;
    const char* key;
    bool installed;
    bool certKept;
    bool keyKept;
  } cases[] = {
      {"client.pem", "client.key", true, true, true},
      {"client.pem", nullptr, false, true, false},
      {"client.pem", "other.key", false, true, true},  // not a pair
      {"client.pem", "missing.key", false, true, false},
      {"ca.key", "client.key", false, true, true},  // a key where the certificate should be
  };
  for (const auto& c : cases) {
    CleanEnv env;
    env.Set("KIV_CLIENT_CERT", Certs::path(c.cert));
    if (c.key != nullptr) env.Set("KIV_CLIENT_KEY", Certs::path(c.key));
    Settings s = Settings::Load({});
    EXPECT_EQ(s.HasClientCert(), c.installed) << c.cert << " " << (c.key ? c.key : "-");
    EXPECT_EQ(!s.ClientCertFile.empty(), c.certKept) << c.cert;
    EXPECT_EQ(!s.ClientKeyFile.empty(), c.keyKept) << (c.key ? c.key : "-");
  }
}

// An encrypted key is refused with a clear line on standard error, never a
// pass phrase prompt on the terminal; a key file that is a FIFO or a link to
// /dev/zero is refused without reading it.
TEST(TlsSettingsTest, EncryptedOrEndlessKeyRefusedWithoutBlocking) {
  ztest::TempDir tmp("tls_key");
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp.Join("zero"));
  struct {
    std::string key;
    const char* stderrText;
  } cases[] = {
      {Certs::path("client-enc.key"), "the key is encrypted with a pass phrase, which is not supported"},
      {tmp.Join("fifo"), ""},
      {tmp.Join("zero"), ""},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    env.Set("KIV_CLIENT_CERT", Certs::path("client.pem"));
    env.Set("KIV_CLIENT_KEY", c.key);
    ::testing::internal::CaptureStderr();
    Settings s = Settings::Load({});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.HasClientCert()) << c.key;
    if (*c.stderrText != 0) {
      EXPECT_NE(err.find("Unable to use client key [" + c.key + "]: " + c.stderrText), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "") << c.key;
    }
  }
}

// A TLS server on an ephemeral loopback port, optionally asking for a
// client certificate signed by the test CA.
class Server {
 public:
  explicit Server(bool requireClient)
      : srv_(Certs::path("server.pem").c_str(), Certs::path("server.key").c_str(),
             requireClient ? Certs::path("ca.pem").c_str() : nullptr) {
    srv_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Server() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::SSLServer srv_;
  int port_ = 0;
  std::thread thread_;
};

// One GET through libcurl configured by the settings; "" on success, else
// curl's error text.
std::string get(const Settings& s, const std::string& url) {
  namespace curl = http::curl;
  if (auto loaded = curl::Load(); !loaded) return loaded.error().text();
  std::unique_ptr<CURL, curl::EasyDeleter> h(curl::EasyInit());
  CURL* c = h.get();
  std::string body;
  curl::EasySetopt(c, CURLOPT_URL, url.c_str());
  curl::EasySetopt(c, CURLOPT_TIMEOUT, 10L);
  curl::EasySetopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t n, size_t m, void* ud) {
    static_cast<std::string*>(ud)->append(p, n * m);
    return n * m;
  });
  curl::EasySetopt(c, CURLOPT_WRITEDATA, &body);
  EXPECT_TRUE(http::ConfigureTLS(c, s));
  CURLcode rc = curl::EasyPerform(c);
  if (rc != CURLE_OK) return curl::EasyStrerror(rc);
  return body == "hello" ? "" : "unexpected body: " + body;
}

TEST(TlsConnectTest, ServerTrustedOnlyWithTheCA) {
  Server server(false);
  {
    CleanEnv env;
    EXPECT_NE(get(Settings::Load({}), server.url()), "");
  }
  {
    CleanEnv env;
    env.Set("KIV_CACERT", Certs::path("ca.pem"));
    EXPECT_EQ(get(Settings::Load({}), server.url()), "");
  }
  {
    CleanEnv env;
    env.Set("KIV_SSL_VERIFY", "false");
    EXPECT_EQ(get(Settings::Load({}), server.url()), "");
  }
}

TEST(TlsConnectTest, ClientCertificateOnlyAsAPair) {
  Server server(true);
  CleanEnv env;
  env.Set("KIV_CACERT", Certs::path("ca.pem"));
  EXPECT_NE(get(Settings::Load({}), server.url()), "");  // no client certificate
  {
    ztest::EnvGuard pair;
    pair.Set("KIV_CLIENT_CERT", Certs::path("client.pem"));
    pair.Set("KIV_CLIENT_KEY", Certs::path("client.key"));
    EXPECT_EQ(get(Settings::Load({}), server.url()), "");
  }
  {
    ztest::EnvGuard pair;
    pair.Set("KIV_CLIENT_CERT", Certs::path("client.pem"));
    pair.Set("KIV_CLIENT_KEY", Certs::path("other.key"));
    EXPECT_NE(get(Settings::Load({}), server.url()), "");
  }
}

}  // namespace
}  // namespace tls
