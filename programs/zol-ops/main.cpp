// zol-ops: the operator's command line.
#include "common/service/startup.h"
#include "opscli/entry.h"
#include "opscli/resources/assets.h"

int main(int argc, char** argv) {
  service::Start(argc, argv, {.catalogs = {{opscli::resources::EmbeddedFiles, "resources"}}});
  return opscli::Main(argc, argv);
}
