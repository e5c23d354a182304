// The start-up routine every program calls first from main:
//
//   int main(int argc, char** argv) {
//     service::Start(argc, argv, {.catalogs = {{xm::resources::EmbeddedFiles, "resources"}}});
//     ...
//
// In order: the identity is fixed; the locale is detected and the shared
// catalogs, then the program's, are registered (a failure ends the process
// with exit status 2); the TLS settings are worked out; then the extra steps
// run in the order given (packages above this one, such as the Consul
// settings, add theirs here). Nothing depends on static initialisation order.
#pragma once

#include <functional>
#include <vector>

#include "common/core/result.h"
#include "common/translate/translate.h"

namespace service {

struct StartOptions {
  // The program's own catalog packages, registered after the shared ones.
  std::vector<translate::CatalogSource> catalogs = {};
  // Further steps after the TLS settings. A failing step writes its error
  // text to standard error and ends the process with exit status 2.
  std::vector<std::function<core::Result<void>()>> steps = {};
};

void Start(int argc, char** argv, const StartOptions& options = {});

}  // namespace service
