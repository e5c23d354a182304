// Message translation: message ids and named parameters turned into the
// text of the best available language.
//
// Catalogs are registered during start-up (service::Start registers the
// shared ones and the program's own); T, T2 and Locales may then be called
// from any thread.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/embedded.h"
#include "common/core/result.h"
#include "common/translate/value.h"

namespace translate {

// Catalog file name -> catalog text, e.g. "GoMessages_de.properties".
using Translations = std::map<std::string, std::string>;

// The language a catalog file name stands for: "GoMessages.properties" is
// "en", "GoMessages_debug.properties" is "root", "GoMessages_<x>.properties"
// is x; any other name loses a leading "GoMessages_" and a trailing
// ".properties" where present.
std::string LanguageOfFile(std::string_view fileName);

// Registers catalogs (cumulative; a later non-empty text of an id in the
// same language replaces the earlier one). Fails on a catalog or template
// that does not parse; catalogs loaded before the failure stay registered.
core::Result<void> Add(const Translations& catalogs);

// The text of `id` in the first locale of Locales() that has one (a text
// equal to the id, or filling in to nothing, counts as missing), or the id
// itself. With KIV_TRANSLATE_DEBUG "true" a found text is prefixed
// "[<locale>]". Never fails: an internal failure gives
// KIV_TRANSLATE_ERROR_PREFIX (default "-MSG-ERROR-") followed by the id, with
// a line on standard error when KIV_OUTPUT_TRANSLATE_ERRORS is set.
std::string T(std::string_view id);
std::string T(std::string_view id, const Params& params);

// T with the values named p1, p2, ... in order.
template <typename... A>
std::string T2(std::string_view id, const A&... values);
std::string T2v(std::string_view id, const std::vector<Value>& values);

// The locale fallback list, e.g. fr-FR, fr, en, root.
std::vector<std::string> Locales();

// The process locale.
std::string Locale();

// Sets the locale to the text unchanged and rebuilds the function table.
// Only during single-threaded start-up.
void SetLocale(std::string_view locale);

// The locale from LC_ALL, else LANG: language, or language-REGION
// (fr_FR.UTF-8 gives fr-FR); the error "could not detect locale" when both
// are empty.
core::Result<std::string> DetectIETF();

// A package of embedded catalogs and the asset directory they lie in.
struct CatalogSource {
  std::span<const core::EmbeddedFile> (*files)();  // the package's EmbeddedFiles
  std::string dir;                                 // "resources", "translate/resources"
  // Stop with the listing's own error text rather than the shared one.
  bool ownListingError = false;
};

// Lists the source's directory and registers every ".properties" file in it.
// Errors: the listing's error, or the error of Add.
core::Result<void> AddCatalogs(const CatalogSource& source);

// The shared library's catalogs.
CatalogSource SharedCatalogs();

// Start-up: detects the locale, registers the shared catalogs and then each
// source in order. A failure writes its text to standard error and ends the
// process with exit status 2 ("Unable to load common message resources" for
// a directory that cannot be listed).
void Init(std::span<const CatalogSource> programCatalogs = {});

template <typename... A>
std::string T2(std::string_view id, const A&... values) {
  return T2v(id, std::vector<Value>{Value(values)...});
}

}  // namespace translate
