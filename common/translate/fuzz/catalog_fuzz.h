// One input of the catalog reader's and template engine's fuzz target,
// shared with its corpus replay.
#pragma once

#include <string>
#include <string_view>

#include "common/translate/properties.h"
#include "common/translate/template.h"
#include "common/translate/value.h"

namespace translate::fuzz {

// The input as a catalog; every message text it holds (or, when it does not
// read, the whole input) as a template, run with a few parameters.
inline void CatalogOne(std::string_view in) {
  const Params params{{"p1", "disk"}, {"p2", 42}, {"p3", 2.5}};
  auto runOne = [&](std::string_view id, std::string_view text) {
    if (auto t = Template::Parse(id, text)) (void)t->Execute(params);
  };
  auto entries = ParseProperties(in);
  if (!entries) {
    runOne("fuzz.whole", in);
    return;
  }
  for (const auto& [id, text] : *entries) runOne(id, text);
}

}  // namespace translate::fuzz
