// kiv-stress: synthetic load and pseudo errors for the agent's test tasks.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "st/resources/assets.h"
#include "st/stress.h"

int main(int argc, char** argv) {
  service::Start(argc, argv, {.catalogs = {{st::resources::EmbeddedFiles, "resources"}},
                              .steps = {consul::StartupStep}});
  return st::Main(argc, argv);
}
