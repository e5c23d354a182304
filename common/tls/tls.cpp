#include "common/tls/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/core/file.h"
#include "common/core/path.h"

namespace tls {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void debugLine(bool on, const std::string& line) {
  if (on) std::fprintf(stderr, "%s\n", line.c_str());
}

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// PEM files are small; a link to /dev/zero or a FIFO must not hang start-up.
constexpr std::size_t kMaxPemBytes = 16 << 20;

core::Result<std::string> readFile(const std::string& path) {
  if (path.empty()) return core::OSError("open", path, ENOENT);
  return core::ReadRegularFile(path, kMaxPemBytes);
}

// Every PEM certificate in the text; others blocks and junk are skipped.
std::vector<X509Ptr> pemCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    certs.emplace_back(x);
  }
  ERR_clear_error();
  return certs;
}

// Without a callback the library would prompt for a pass phrase on the
// terminal and block start-up; this one refuses and notes why.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

PKeyPtr pemKey(const std::string& pem, bool& encrypted) {
  encrypted = false;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &encrypted) : nullptr);
  ERR_clear_error();
  return key;
}

}  // namespace

struct Settings::Material {
  std::vector<X509Ptr> extraRoots;  // from CACertFile
  X509Ptr clientCert;               // with clientChain and clientKey, or none
  std::vector<X509Ptr> clientChain;
  PKeyPtr clientKey;
};

Settings::Settings() : material_(std::make_unique<Material>()) {}
Settings::~Settings() = default;
Settings::Settings(Settings&&) noexcept = default;
Settings& Settings::operator=(Settings&&) noexcept = default;

Settings Settings::Load(const DeploymentFacts& deployment) {
  Settings s;
  s.Debug = !env("KIV_INTERNAL_DEBUG").empty();
  s.CACertFile = env("KIV_CACERT");
  s.ClientCertFile = env("KIV_CLIENT_CERT");
  s.ClientKeyFile = env("KIV_CLIENT_KEY");
  s.SSLVerify = lower(env("KIV_SSL_VERIFY")) != "false";

  // The system pool is loaded into each context by ApplyTo, when a TLS
  // connection is made: reading the whole bundle here would cost every
  // program's start-up for the many runs that never speak TLS.

  if (deployment.exists && s.CACertFile.empty()) {
    s.CACertFile = core::Join({deployment.configDir, "etc/ZOLSecurityCertificateFramework/cacerts/trustedcerts.pem"});
  }
  struct stat st {};
  if (s.CACertFile.empty() || stat(s.CACertFile.c_str(), &st) != 0) {
    s.CACertFile.clear();
  } else if (auto pem = readFile(s.CACertFile); !pem) {
    debugLine(s.Debug, "Unable to read [" + s.CACertFile + "]: " + pem.error().text());
  } else {
    s.material_->extraRoots = pemCertificates(*pem);
  }

  auto certPem = readFile(s.ClientCertFile);
  if (!certPem) s.ClientCertFile.clear();
  auto keyPem = readFile(s.ClientKeyFile);
  if (!keyPem) s.ClientKeyFile.clear();
  if (!s.ClientCertFile.empty() && !s.ClientKeyFile.empty()) {
    auto chain = pemCertificates(*certPem);
    bool encrypted = false;
    PKeyPtr key = pemKey(*keyPem, encrypted);
    if (encrypted) {
      // Not only a debug line: without it the client certificate silently
      // goes unused.
      std::fprintf(stderr, "Unable to use client key [%s]: the key is encrypted with a pass phrase, which is not supported\n",
                   s.ClientKeyFile.c_str());
    }
    if (!chain.empty() && key && X509_check_private_key(chain.front().get(), key.get()) == 1) {
      s.material_->clientCert = std::move(chain.front());
      for (std::size_t i = 1; i < chain.size(); ++i) s.material_->clientChain.push_back(std::move(chain[i]));
      s.material_->clientKey = std::move(key);
    }
    ERR_clear_error();
  }
  return s;
}

std::size_t Settings::ExtraRootCount() const { return material_->extraRoots.size(); }
bool Settings::HasClientCert() const { return static_cast<bool>(material_->clientCert); }

core::Result<void> Settings::ApplyTo(SSL_CTX* ctx) const {
  if (ctx == nullptr) return core::Error::New("tls: no SSL context");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr || X509_STORE_set_default_paths(store) != 1) {
    debugLine(Debug, "Unable to load system cert pool: " + opensslError());
  }
  for (const auto& cert : material_->extraRoots) {
    X509_STORE_add_cert(store, cert.get());  // a duplicate of a system root is fine
  }
  ERR_clear_error();
  if (material_->clientCert) {
    if (SSL_CTX_use_certificate(ctx, material_->clientCert.get()) != 1) {
      return core::Error::New("tls: client certificate: " + opensslError());
    }
    for (const auto& c : material_->clientChain) {
      if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) return core::Error::New("tls: client chain: " + opensslError());
    }
    if (SSL_CTX_use_PrivateKey(ctx, material_->clientKey.get()) != 1) {
      return core::Error::New("tls: client key: " + opensslError());
    }
  }
  SSL_CTX_set_verify(ctx, SSLVerify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return core::Ok();
}

namespace {

std::once_flag initOnce;
Settings* current = nullptr;  // written once under initOnce; SetSSLVerify only during start-up

}  // namespace

void Init(const DeploymentFacts& deployment) {
  std::call_once(initOnce, [&] { current = new Settings(Settings::Load(deployment)); });
}

const Settings& Current() {
  Init({});
  return *current;
}

void SetSSLVerify(bool verify) {
  Init({});
  current->SSLVerify = verify;
}

void debug(const std::string& line) { debugLine(Current().Debug, line); }

}  // namespace tls
