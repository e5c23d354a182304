/*
 * Translates ids through the chain of per-locale functions and fills the store behind them, at
 * once in Add or on first use after Init. Both forms of T pass through translateSafely, which
 * turns an exception from lookup into a marked id. Changes of catalogs or locale are followed by
 * i18n::Update, because lookups use the function table it rebuilds.
 */
#include "common/translate/translate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "common/translate/assetpkg.h"
#include "common/translate/i18n.h"
#include "common/translate/resources/assets.h"

namespace translate {
namespace {

// An unset variable reads as empty, so callers need no null check.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

[[noreturn]] void stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(2);
}

std::string lookup(std::string_view id, const Params& params) {
  // Must live as long as the loop, since it may be what keeps the chain valid.
  std::shared_ptr<const i18n::Chain> hold;
  for (const auto& [locale, fn] : i18n::LocaleChain(hold)) {
    std::string text = fn(id, params);
    // A function answers with the id when it has no text, so equality means "try the next locale".
    if (text == id) continue;
    if (std::string_view(env("KIV_TRANSLATE_DEBUG")) == "true") return "[" + locale + "]" + text;
    return text;
  }
  return std::string(id);
}

// A null `params` differs from an empty map only in the error line: "[]" against "[map[]]".
std::string translateSafely(std::string_view id, const Params* params) {
  static const Params kNone;
  std::string failure;
  try {
    return lookup(id, params != nullptr ? *params : kNone);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // Building the report can itself throw; that is swallowed so the caller still gets the marked
  // id.
  try {
    if (*env("KIV_OUTPUT_TRANSLATE_ERRORS") != '\0') {
      std::string args = params != nullptr ? "[" + ParamsText(*params) + "]" : "[]";
      // The id is a view without a terminating null, hence the explicit length.
      std::fprintf(stderr, "Error translating [%.*s] with args [%s]: %s\n", static_cast<int>(id.size()), id.data(),
                   args.c_str(), failure.c_str());
    }
  } catch (...) {
  }
  std::string prefix = env("KIV_TRANSLATE_ERROR_PREFIX");
  if (prefix.empty()) prefix = "-MSG-ERROR-";
  return prefix + std::string(id);
}

}  // namespace

std::string LanguageOfFile(std::string_view name) {
  // The two special names come first, or the debug catalog would be cut down to "debug".
  // "GoMessages_" and ".properties" are both 11 characters long.
  if (name == "GoMessages.properties") return "en";
  if (name == "GoMessages_debug.properties") return "root";
  if (name.starts_with("GoMessages_")) name.remove_prefix(11);
  if (name.ends_with(".properties")) name.remove_suffix(11);
  return std::string(name);
}

core::Result<void> Add(const Translations& catalogs) {
  for (const auto& [file, text] : catalogs) {
    // Returns before Update on a failure, so the function table stays as it was.
    if (auto r = i18n::TheStore().AddCatalog(LanguageOfFile(file), text); !r) return r;
  }
  i18n::Update();
  return core::Ok();
}

std::string T(std::string_view id) { return translateSafely(id, nullptr); }
std::string T(std::string_view id, const Params& params) { return translateSafely(id, &params); }

std::string T2v(std::string_view id, const std::vector<Value>& values) {
  Params params;
  for (std::size_t i = 0; i < values.size(); ++i) params.emplace("p" + std::to_string(i + 1), values[i]);
  return T(id, params);
}

std::vector<std::string> Locales() { return i18n::Locales(); }
std::string Locale() { return i18n::Locale(); }

void SetLocale(std::string_view locale) {
  i18n::SetLocale(locale);
  i18n::Update();
}

core::Result<std::string> DetectIETF() { return i18n::DetectIETF(); }

core::Result<void> AddCatalogs(const CatalogSource& source) {
  AssetPackage pkg(source.files());
  auto names = pkg.AssetDir(source.dir);
  if (!names) return names.error();
  Translations catalogs;
  for (const auto& name : *names) {
    if (!name.ends_with(".properties")) continue;
    catalogs[name] = pkg.MustAsset(source.dir + "/" + name);
  }
  return Add(catalogs);
}

CatalogSource SharedCatalogs() { return {translate::resources::EmbeddedFiles, "translate/resources"}; }

void Init(std::span<const CatalogSource> programCatalogs) {
  auto locale = DetectIETF();
  i18n::SetLocale(locale ? *locale : "en");
  // Each catalog is read and parsed when its language is first asked for:
  // the locale's chain below, any other only after a change of locale.
  auto registerAll = [](const CatalogSource& source) {
    // Shared with the loaders below, which run after this lambda has returned and need the package
    // then.
    auto pkg = std::make_shared<const AssetPackage>(source.files());
    auto names = pkg->AssetDir(source.dir);
    if (!names) stop(source.ownListingError ? names.error().text() : "Unable to load common message resources");
    std::sort(names->begin(), names->end());  // the order Add registers a package's catalogs in
    for (const auto& name : *names) {
      if (!name.ends_with(".properties")) continue;
      std::string path = source.dir + "/" + name;
      i18n::TheStore().AddDeferred(LanguageOfFile(name), [pkg, path]() -> core::Result<std::string> {
        auto bytes = pkg->Asset(path);
        if (!bytes) return core::Error::New("asset: Asset(" + path + "): " + bytes.error().text());
        return bytes;
      });
    }
  };
  // The order decides which text wins: a program's non-empty text replaces the shared one of the
  // same id and language.
  registerAll(SharedCatalogs());
  for (const auto& source : programCatalogs) registerAll(source);
  // Asks for the languages of the locale's chain, so a broken catalog in one of them ends the
  // process here.
  i18n::Update();
}

}  // namespace translate
