// zol-alert-track: keeps the newest alert notifications in the alerts ring
// in Consul.
#include "alerttrack/entry.h"
#include "alerttrack/resources/assets.h"
#include "common/consul/consul.h"
#include "common/service/startup.h"

int main(int argc, char** argv) {
  service::Start(argc, argv,
                 {.catalogs = {{alerttrack::resources::EmbeddedFiles, "resources"}},
                  .steps = {consul::StartupStep}});
  return alerttrack::Main(argc, argv);
}
