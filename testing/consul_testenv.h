// Test helper: an environment free of Consul, deployment and proxy
// variables, with an optional deployment tree in a temporary directory.
#pragma once

#include <sys/stat.h>

#include <string>

#include "testing/test_support.h"

namespace consul::testenv {

class CleanEnv {
 public:
  CleanEnv() {
    for (const char* n : {"KIV_CONSUL_CONF", "CONSUL_HTTP_ADDR", "CONSUL_HOST", "CONSUL_PORT", "CONSUL_TOKEN",
                          "CONSUL_HTTP_TOKEN", "CONSUL_TOKEN_FILE", "CONSUL_CACERT", "CONSUL_CAPATH",
                          "CONSUL_HTTP_SSL_VERIFY", "KIV_CONSUL_CONNECTION_REUSE", "ZOLDEPLOYID", "ZOLHOME", "ZOLCONFIG", "http_proxy",
                          "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env.Unset(n);
    }
    env.Set("ZOLMAINROOT", dir.Join("no-deployment"));
  }

  // Creates a deployment under the temporary directory and points the
  // environment at it; returns its config directory.
  std::string MakeDeployment() {
    std::string root = dir.Join("zol");
    for (const char* d : {"", "/nuva", "/nuva/home", "/nuva/config", "/nuva/config/var", "/nuva/config/var/log"}) {
      ::mkdir((root + d).c_str(), 0755);
    }
    env.Set("ZOLMAINROOT", root);
    return root + "/nuva/config";
  }

  // Points the Consul settings at a server at host:port with a token.
  void UseServer(const std::string& address, const std::string& token) {
    env.Set("CONSUL_HTTP_ADDR", address);
    if (!token.empty()) env.Set("CONSUL_HTTP_TOKEN", token);
  }

  ztest::EnvGuard env;
  ztest::TempDir dir;
};

}  // namespace consul::testenv
