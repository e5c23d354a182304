// A check of one package of embedded catalogs, used by the generated test
// that covers every resources package of the tree.
#pragma once

#include <string>

#include "common/translate/translate.h"

namespace translate {

struct CatalogPackage {
  const char* name;  // the package directory, for messages
  CatalogSource source;
};

// "" when the package's directory lists, every catalog in it names a
// language the store accepts, and every catalog and template parses;
// otherwise the first fault found. Uses a store of its own.
std::string CheckCatalogs(const CatalogSource& source);

}  // namespace translate
