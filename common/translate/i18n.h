// The message store behind translate: texts per language tag, the process
// locale and the table of per-locale translate functions. Package-internal;
// other packages use translate.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.h"
#include "common/translate/template.h"
#include "common/translate/value.h"

namespace translate::i18n {

// A translate function bound to one language tag: the filled-in text of the
// id, the id itself when the tag has no text for it or the text fills in to
// nothing, or the failure's description when filling in fails.
using TranslateFunc = std::function<std::string(std::string_view id, const Params& params)>;

// Texts per language tag. Registration takes the lock exclusively, lookups
// share it.
class Store {
 public:
  // The tag a language name registers under: lower-cased with "-" for "_",
  // when the plural-rule tables know the name or what is left of it after
  // cutting at its last "-" one or more times ("pt-br" through "pt"); none
  // for a name that is not accepted.
  static std::optional<std::string> Accept(std::string_view language);

  // Parses a catalog text and registers its texts under the language's tag
  // (nothing for a name that is not accepted). A new non-empty text replaces
  // the stored one; an empty text keeps it.
  core::Result<void> AddCatalog(std::string_view language, std::string_view text);

  // Registers a catalog whose text `load` gives, read and parsed only when
  // its tag is first asked for (Func), in the order of registration among
  // the tag's catalogs. Most runs use two or three of the thirty-odd
  // languages, so start-up does not pay for the others. A catalog that then
  // fails to load or parse writes its error to standard error and ends the
  // process with exit status 2, as start-up does for a broken catalog.
  using Loader = std::function<core::Result<std::string>()>;
  void AddDeferred(std::string_view language, Loader load);

  // A function bound to the first tag answering for the locale: the
  // locale's own tag when it has texts, else for a bare language the first
  // tag of that language with a region or script part that has texts.
  std::optional<TranslateFunc> Func(std::string_view locale);

 private:
  std::string translate(const std::string& tag, std::string_view id, const Params& params) const;
  // Both with mu_ held exclusively.
  core::Result<void> apply(const std::string& tag, std::string_view text);
  bool hasTexts(const std::string& tag);  // after loading the tag's deferred catalogs

  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, Template, std::less<>>> tags_;  // guarded by mu_
  std::map<std::string, std::vector<Loader>, std::less<>> deferred_;         // guarded by mu_
};

// The process-wide store.
Store& TheStore();

// The locale, its fallback list and the function table (Funcs). Written only
// during start-up (Add, SetLocale); read from any thread afterwards.
std::string Locale();
void SetLocale(std::string_view locale);  // without Update
std::vector<std::string> Locales();
void Update();
// The locales of Locales() that have a function in the table, with it, in
// order. The chain stays valid while `hold` or the thread's own copy holds
// it: until this thread asks again after a change of the table. The
// functions must not translate themselves.
using Chain = std::vector<std::pair<std::string, TranslateFunc>>;
const Chain& LocaleChain(std::shared_ptr<const Chain>& hold);
// The function of a locale in the table, or none.
std::optional<TranslateFunc> FuncOf(std::string_view locale);
// Replaces one entry of the table; for tests of the failure path.
void SetFunc(const std::string& locale, TranslateFunc fn);

core::Result<std::string> DetectIETF();

}  // namespace translate::i18n
