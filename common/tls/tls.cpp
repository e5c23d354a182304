#include "common/tls/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/core/file.h"
#include "common/core/path.h"
#include "common/tls/openssl.h"

namespace tls {
namespace {

// The bound functions; only where an object of the library exists, which
// means binding succeeded.
const ossl::Functions& ssl() { return **ossl::Bind(); }

struct X509Free {
  void operator()(X509* x) const { ssl().x509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { ssl().pkey_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { ssl().bio_free(b); }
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

std::string opensslError(const ossl::Functions& f) {
  unsigned long e = f.err_get_error();
  f.err_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  f.err_error_string_n(e, buf, sizeof buf);
  return buf;
}

// PEM files are small; a link to /dev/zero or a FIFO must not hang start-up.
constexpr std::size_t kMaxPemBytes = 16 << 20;

core::Result<std::string> readFile(const std::string& path) {
  if (path.empty()) return core::OSError("open", path, ENOENT);
  return core::ReadRegularFile(path, kMaxPemBytes);
}

// Every PEM certificate in the text; others blocks and junk are skipped.
std::vector<X509Ptr> pemCertificates(const ossl::Functions& f, const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio(f.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    X509* x = f.pem_read_x509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    certs.emplace_back(x);
  }
  f.err_clear_error();
  return certs;
}

// Without a callback the library would prompt for a pass phrase on the
// terminal and block start-up; this one refuses and notes why.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

PKeyPtr pemKey(const ossl::Functions& f, const std::string& pem, bool& encrypted) {
  encrypted = false;
  BioPtr bio(f.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr key(bio ? f.pem_read_private_key(bio.get(), nullptr, refusePassphrase, &encrypted) : nullptr);
  f.err_clear_error();
  return key;
}

}  // namespace

struct Settings::Material {
  // CACertFile's text as read at start, parsed into extraRoots at the first
  // need of them: parsing needs OpenSSL, which a run without TLS never
  // loads.
  std::string rootsPem;
  std::once_flag rootsOnce;
  std::vector<X509Ptr> extraRoots;
  X509Ptr clientCert;               // with clientChain and clientKey, or none
  std::vector<X509Ptr> clientChain;
  PKeyPtr clientKey;

  const std::vector<X509Ptr>& roots();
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
    s.material_->rootsPem = std::move(*pem);
  }

  auto certPem = readFile(s.ClientCertFile);
  if (!certPem) s.ClientCertFile.clear();
  auto keyPem = readFile(s.ClientKeyFile);
  if (!keyPem) s.ClientKeyFile.clear();
  if (!s.ClientCertFile.empty() && !s.ClientKeyFile.empty()) {
    // The pair is checked now, loading OpenSSL, so that an unusable key is
    // reported at start as ever; few runs have one.
    auto bound = ossl::Bind();
    if (!bound) {
      debugLine(s.Debug, "Unable to use client certificate [" + s.ClientCertFile + "]: " + bound.error().text());
      return s;
    }
    const ossl::Functions& f = **bound;
    auto chain = pemCertificates(f, *certPem);
    bool encrypted = false;
    PKeyPtr key = pemKey(f, *keyPem, encrypted);
    if (encrypted) {
      // Not only a debug line: without it the client certificate silently
      // goes unused.
      std::fprintf(stderr, "Unable to use client key [%s]: the key is encrypted with a pass phrase, which is not supported\n",
                   s.ClientKeyFile.c_str());
    }
    if (!chain.empty() && key && f.x509_check_private_key(chain.front().get(), key.get()) == 1) {
      s.material_->clientCert = std::move(chain.front());
      for (std::size_t i = 1; i < chain.size(); ++i) s.material_->clientChain.push_back(std::move(chain[i]));
      s.material_->clientKey = std::move(key);
    }
    f.err_clear_error();
  }
  return s;
}

const std::vector<X509Ptr>& Settings::Material::roots() {
  std::call_once(rootsOnce, [this] {
    if (rootsPem.empty()) return;
    if (auto bound = ossl::Bind()) extraRoots = pemCertificates(**bound, rootsPem);
    std::string().swap(rootsPem);
  });
  return extraRoots;
}

std::size_t Settings::ExtraRootCount() const { return material_->roots().size(); }
bool Settings::HasClientCert() const { return static_cast<bool>(material_->clientCert); }

core::Result<void> Settings::ApplyTo(SSL_CTX* ctx) const {
  if (ctx == nullptr) return core::Error::New("tls: no SSL context");
  auto bound = ossl::Bind();
  if (!bound) return core::Error::New("tls: " + bound.error().text());
  const ossl::Functions& f = **bound;
  X509_STORE* store = f.ctx_get_cert_store(ctx);
  if (store == nullptr || f.store_set_default_paths(store) != 1) {
    debugLine(Debug, "Unable to load system cert pool: " + opensslError(f));
  }
  for (const auto& cert : material_->roots()) {
    f.store_add_cert(store, cert.get());  // a duplicate of a system root is fine
  }
  f.err_clear_error();
  if (material_->clientCert) {
    if (f.ctx_use_certificate(ctx, material_->clientCert.get()) != 1) {
      return core::Error::New("tls: client certificate: " + opensslError(f));
    }
    for (const auto& c : material_->clientChain) {
      // SSL_CTX_add1_chain_cert, a macro over the control call.
      if (f.ctx_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 1, c.get()) != 1) {
        return core::Error::New("tls: client chain: " + opensslError(f));
      }
    }
    if (f.ctx_use_private_key(ctx, material_->clientKey.get()) != 1) {
      return core::Error::New("tls: client key: " + opensslError(f));
    }
  }
  f.ctx_set_verify(ctx, SSLVerify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return core::Ok();
}

core::Result<bool> HoldsCertificate(const std::string& pem) {
  auto bound = ossl::Bind();
  if (!bound) return bound.error();
  const ossl::Functions& f = **bound;
  BioPtr bio(f.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? f.pem_read_x509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  f.err_clear_error();
  return static_cast<bool>(cert);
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
