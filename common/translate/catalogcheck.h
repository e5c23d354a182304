// Checks of one package of embedded catalogs, used by the generated test
// that covers every resources package of the tree.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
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

// Every ".properties" file of the source's directory: file name -> text.
core::Result<Translations> ReadCatalogs(const CatalogSource& source);

// The file names of the 30 translations a translated package carries
// besides its English and debug catalogs.
const std::vector<std::string>& TranslationFiles();

// What a text asks of its parameters: the fields its actions name ("."
// for the whole map) and the printf verbs, in the order they stand (in a
// quoted format of an action or in the text itself; "%%" is no verb).
struct Placeholders {
  std::set<std::string> fields;
  std::vector<std::string> verbs;
  bool operator==(const Placeholders&) const = default;
};
Placeholders PlaceholdersOf(std::string_view text);

// The faults of a package's translations, one line each; "" when there are
// none. A package with nothing but its English and debug catalogs has none
// yet. Once it has any translation it must have exactly those of
// TranslationFiles(), and each holds every id of the English catalog,
// with a non-empty text and the same placeholders, and no other id; the two
// codes of Hebrew ("he", "iw") and of Norwegian ("nb", "no") hold the same
// texts.
std::string CheckTranslations(const Translations& catalogs);

}  // namespace translate
