#include "common/translate/catalogcheck.h"

#include "common/translate/assetpkg.h"
#include "common/translate/i18n.h"

namespace translate {

std::string CheckCatalogs(const CatalogSource& source) {
  AssetPackage pkg(source.files());
  auto names = pkg.AssetDir(source.dir);
  if (!names) return names.error().text();
  i18n::Store store;
  int catalogs = 0;
  for (const auto& name : *names) {
    if (!name.ends_with(".properties")) continue;
    ++catalogs;
    std::string language = LanguageOfFile(name);
    if (!i18n::Store::Accept(language)) return name + ": language " + language + " is not accepted";
    auto text = pkg.Asset(source.dir + "/" + name);
    if (!text) return text.error().text();
    if (auto r = store.AddCatalog(language, *text); !r) return name + ": " + r.error().text();
  }
  if (catalogs == 0) return "no catalogs in " + source.dir;
  return "";
}

}  // namespace translate
