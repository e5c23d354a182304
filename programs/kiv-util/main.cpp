// kiv-util: OAuth client registration and access tokens.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "oauthutil/oauthutil.h"
#include "oauthutil/resources/assets.h"

int main(int argc, char** argv) {
  service::Start(argc, argv,
                 {.catalogs = {{oauthutil::resources::EmbeddedFiles, "resources"}},
                  .steps = {consul::StartupStep}});
  return oauthutil::Main(argc, argv);
}
