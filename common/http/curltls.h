// The shared TLS settings (tls::Settings) applied to a libcurl transfer.
#pragma once

#include "common/core/result.h"

typedef void CURL;  // libcurl's own declaration

namespace tls {
class Settings;
}

namespace http {

// Sets the handle's verification options and an SSL_CTX callback that
// applies the settings (tls::Settings::ApplyTo). The settings must outlive
// the transfer. libcurl must be loaded (curl::Load), as it is once the
// handle exists.
core::Result<void> ConfigureTLS(CURL* curl, const tls::Settings& settings);

}  // namespace http
