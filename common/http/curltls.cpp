/*
 * Ties tls::Settings to a libcurl handle in two stages: ConfigureTLS sets the options at once,
 * while applySettings runs later, inside the transfer, when libcurl has created the SSL_CTX.
 */
#include "common/http/curltls.h"

#include <openssl/ssl.h>

#include "common/core/error.h"
#include "common/http/curlapi.h"
#include "common/tls/tls.h"

namespace http {
namespace {

CURLcode applySettings(CURL*, void* sslctx, void* userptr) {
  auto* settings = static_cast<const tls::Settings*>(userptr);
  // A failure here ends the transfer with this code, which the failureReason functions report as
  // "tls: ...".
  return settings->ApplyTo(static_cast<SSL_CTX*>(sslctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

core::Result<void> ConfigureTLS(CURL* c, const tls::Settings& settings) {
  // For the host name check 2 is libcurl's "on" value, not 1.
  if (curl::EasySetopt(c, CURLOPT_SSL_VERIFYPEER, settings.SSLVerify ? 1L : 0L) != CURLE_OK ||
      curl::EasySetopt(c, CURLOPT_SSL_VERIFYHOST, settings.SSLVerify ? 2L : 0L) != CURLE_OK ||
      curl::EasySetopt(c, CURLOPT_SSL_CTX_FUNCTION, &applySettings) != CURLE_OK ||
      curl::EasySetopt(c, CURLOPT_SSL_CTX_DATA, &settings) != CURLE_OK) {
    return core::Error::New("tls: libcurl refused the TLS options");
  }
  return core::Ok();
}

}  // namespace http
