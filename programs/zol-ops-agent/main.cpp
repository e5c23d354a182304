// zol-ops-agent: the task scheduling agent of every node.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "xm/resources/assets.h"
#include "xm/cli/xmentry.h"
#include "xm/exec/xmexec.h"

int main(int argc, char** argv) {
  xm::useSystemFutexHash();  // before any thread is started
  service::Start(argc, argv,
                 {.catalogs = {{xm::resources::EmbeddedFiles, "resources"}},
                  .steps = {consul::StartupStep, xm::packageStartup}});
  xm::Main(argc, argv);
}
