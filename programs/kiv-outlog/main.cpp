// kiv-outlog: appends task output to log files.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "ol/outlog.h"
#include "ol/resources/assets.h"

int main(int argc, char** argv) {
  service::Start(argc, argv, {.catalogs = {{ol::resources::EmbeddedFiles, "resources"}},
                              .steps = {consul::StartupStep}});
  return ol::Main(argc, argv);
}
