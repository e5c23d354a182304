// kiv-config: Consul key trees, service addresses, the base URL and the host name.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "consulutil/consulutil.h"
#include "consulutil/resources/assets.h"

int main(int argc, char** argv) {
  service::Start(argc, argv,
                 {.catalogs = {{consulutil::resources::EmbeddedFiles, "resources"}},
                  .steps = {consul::StartupStep}});
  return consulutil::Main(argc, argv);
}
