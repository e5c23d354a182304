// zol-ops: the operator's command line.
#include "common/consul/consul.h"
#include "common/service/startup.h"
#include "opscli/entry.h"
#include "opscli/resources/assets.h"
#include "validate/api.h"

int main(int argc, char** argv) {
  // The validation tests are registered before the command line is read,
  // so their names are those of the start-up locale.
  service::Start(argc, argv, {.catalogs = {{opscli::resources::EmbeddedFiles, "resources"}, validate::Catalogs()},
                              .steps = {consul::StartupStep, validate::Register}});
  return opscli::Main(argc, argv);
}
