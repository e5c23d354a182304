// The process's TLS settings: trusted CA certificates (the system's plus
// those of the deployment's or KIV_CACERT's file), an optional client
// certificate and key, and whether server certificates are verified.
//
// Worked out once by Init() during start-up (service::Start calls it) and
// read-only afterwards, so any thread may read them. Consumers either hand a
// CA bundle file to their library or configure its SSL_CTX with ApplyTo().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/core/result.h"

typedef struct ssl_ctx_st SSL_CTX;  // OpenSSL's own declaration

namespace tls {

// What the settings are worked out from besides the environment.
struct DeploymentFacts {
  bool exists = false;    // the deployment's exists flag
  std::string configDir;  // its config directory
};

class Settings {
 public:
  Settings();
  ~Settings();
  Settings(Settings&&) noexcept;
  Settings& operator=(Settings&&) noexcept;

  // Reads KIV_INTERNAL_DEBUG, KIV_CACERT, KIV_CLIENT_CERT, KIV_CLIENT_KEY and
  // KIV_SSL_VERIFY and the files they (or the deployment) name. Never fails:
  // unusable files clear their setting; the diagnostic lines go to standard
  // error only when KIV_INTERNAL_DEBUG is set.
  static Settings Load(const DeploymentFacts& deployment);

  bool Debug = false;          // KIV_INTERNAL_DEBUG set: diagnostic lines on
  std::string CACertFile;      // CA bundle (PEM) in use, or ""
  std::string ClientCertFile;  // client certificate (PEM), or ""
  std::string ClientKeyFile;   // client private key (PEM), or ""
  bool SSLVerify = true;       // false only for KIV_SSL_VERIFY "false" (any case)

  // Number of certificates taken from CACertFile into the trusted roots.
  std::size_t ExtraRootCount() const;
  // True when the client certificate and key formed a valid pair.
  bool HasClientCert() const;

  // Configures an OpenSSL client context: trusted roots = the system's pool
  // plus CACertFile's certificates, the client certificate and key when
  // present, and peer verification on exactly when SSLVerify is true. Used
  // for libcurl (through http::ConfigureTLS) and for rabbitmq-c (with
  // amqp_ssl_socket_get_context; also call amqp_ssl_socket_set_verify_peer
  // and _set_verify_hostname with SSLVerify there).
  core::Result<void> ApplyTo(SSL_CTX* ctx) const;

 private:
  struct Material;  // parsed certificates and key
  std::unique_ptr<Material> material_;
};

// Whether the PEM text holds a certificate OpenSSL can read. Error: OpenSSL
// cannot be loaded (tls::ossl::Bind).
core::Result<bool> HoldsCertificate(const std::string& pem);

// The process's settings; Init() must have run (it is part of start-up).
// Before Init() this answers settings loaded without a deployment.
const Settings& Current();

// Works the process's settings out; later calls have no effect.
void Init(const DeploymentFacts& deployment);

// Changes the verification switch; only during single-threaded start-up,
// for programs with an option for it.
void SetSSLVerify(bool verify);

// Writes the values separated by blanks and a line feed to standard error
// when KIV_INTERNAL_DEBUG was set at Init(); otherwise nothing.
void debug(const std::string& line);

}  // namespace tls
