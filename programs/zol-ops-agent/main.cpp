// zol-ops-agent: the task scheduling agent of every node.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "xm/resources/assets.h"
#include "xm/cli/xmentry.h"

int main(int argc, char** argv) {
  service::Start(argc, argv,
                 {.catalogs = {{xm::resources::EmbeddedFiles, "resources"}},
                  .steps = {consul::StartupStep, xm::packageStartup}});
  xm::Main(argc, argv);
}
