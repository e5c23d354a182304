// kiv-oa: runs OA scripts, statement strings and the interactive prompt.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "oa/cli/oamain.h"
#include "oa/lib/oacfg.h"
#include "oa/resources/assets.h"

int main(int argc, char** argv) {
  service::Start(argc, argv, {.catalogs = {{oa::resources::EmbeddedFiles, "resources"}},
                              .steps = {consul::StartupStep}});
  oa::StartUp();
  return oa::Main(argc, argv);
}
