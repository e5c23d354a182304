// zol-event-pub: publishes the JSON payloads of standard input as events.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "eventpub/command.h"
#include "eventpub/resources/assets.h"

int main(int argc, char** argv) {
  service::Start(argc, argv, {.catalogs = {{eventpub::resources::EmbeddedFiles, "resources"}},
                              .steps = {consul::StartupStep}});
  return eventpub::Main(argc, argv);
}
