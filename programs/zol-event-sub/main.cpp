// zol-event-sub: prints or batches the events of a broker exchange or of
// standard input.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "eventsub/entry.h"
#include "eventsub/resources/assets.h"

int main(int argc, char** argv) {
  service::Start(argc, argv,
                 {.catalogs = {{eventsub::resources::EmbeddedFiles, "resources"}},
                  .steps = {consul::StartupStep}});
  return eventsub::Main(argc, argv);
}
