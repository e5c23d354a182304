// kiv-event-sweep: republishes or deletes the payloads an agent spooled.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "xr/resources/assets.h"
#include "xr/sweep.h"

int main(int argc, char** argv) {
  service::Start(argc, argv, {.catalogs = {{xr::resources::EmbeddedFiles, "resources"}},
                              .steps = {consul::StartupStep}});
  return xr::Main(argc, argv);
}
