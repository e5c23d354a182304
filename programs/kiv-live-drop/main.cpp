// kiv-live-drop: receives payloads over HTTP and stores, publishes or pipes them.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "rc/livedrop.h"
#include "rc/resources/assets.h"

int main(int argc, char** argv) {
  service::Start(argc, argv, {.catalogs = {{rc::resources::EmbeddedFiles, "resources"}},
                              .steps = {consul::StartupStep}});
  return rc::Main(argc, argv);
}
