/*
 * Keeps message templates by language tag and turns the process locale into an ordered list of
 * translating functions. Catalog text enters a Store, either parsed at once or through loaders
 * that run when their tag is needed; Update then asks the store for functions for the locale and
 * its fallbacks, and LocaleChain hands the list to readers. The store and the locale state have
 * separate locks, which Update takes one after the other, not nested. SetLocale only selects among
 * functions already present, so a new language needs an Update after it.
 */
#include "common/translate/i18n.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "common/core/threadcache.h"
#include "common/translate/properties.h"

namespace translate::i18n {
namespace {

// Languages the CLDR plural-rule tables know, plus "root".
constexpr std::string_view kPluralLanguages[] = {
    "af",  "ak",  "am",  "an",  "ar",  "ars", "as",  "asa", "ast", "az",  "bal", "be",  "bem", "bez", "bg",
    "bho", "bm",  "bn",  "bo",  "br",  "brx", "bs",  "ca",  "ce",  "ceb", "cgg", "chr", "ckb", "cs",  "cy",
    "da",  "de",  "doi", "dsb", "dv",  "dz",  "ee",  "el",  "en",  "eo",  "es",  "et",  "eu",  "fa",  "ff",
    "fi",  "fil", "fo",  "fr",  "fur", "fy",  "ga",  "gd",  "gl",  "gsw", "gu",  "guw", "gv",  "ha",  "haw",
    "he",  "hi",  "hnj", "hr",  "hsb", "hu",  "hy",  "ia",  "id",  "ig",  "ii",  "in",  "io",  "is",  "it",
    "iu",  "iw",  "ja",  "jbo", "jgo", "ji",  "jmc", "jv",  "jw",  "ka",  "kab", "kaj", "kcg", "kde", "kea",
    "kk",  "kkj", "kl",  "km",  "kn",  "ko",  "ks",  "ksb", "ksh", "ku",  "kw",  "ky",  "lag", "lb",  "lg",
    "lij", "lkt", "ln",  "lo",  "lt",  "lv",  "mas", "mg",  "mgo", "mk",  "ml",  "mn",  "mo",  "mr",  "ms",
    "mt",  "my",  "nah", "naq", "nb",  "nd",  "ne",  "nl",  "nn",  "nnh", "no",  "nqo", "nr",  "nso", "ny",
    "nyn", "om",  "or",  "os",  "osa", "pa",  "pap", "pcm", "pl",  "prg", "ps",  "pt",  "rm",  "ro",  "rof",
    "root", "ru", "rwk", "sah", "saq", "sat", "sc",  "scn", "sd",  "sdh", "se",  "seh", "ses", "sg",  "sh",
    "shi", "si",  "sk",  "sl",  "sma", "smi", "smj", "smn", "sms", "sn",  "so",  "sq",  "sr",  "ss",  "ssy",
    "st",  "su",  "sv",  "sw",  "syr", "ta",  "te",  "teo", "th",  "ti",  "tig", "tk",  "tl",  "tn",  "to",
    "tpi", "tr",  "ts",  "tzm", "ug",  "uk",  "ur",  "uz",  "ve",  "vec", "vi",  "vo",  "vun", "wa",  "wae",
    "wo",  "xh",  "xog", "yi",  "yo",  "yue", "zh",  "zu",  "lld",
};

// Store tags are compared in this form, so "pt_BR" and "pt-BR" both become "pt-br". Only ASCII
// letters are lowered, whatever the C locale says.
std::string normalise(std::string_view s) {
  std::string t(s);
  for (char& c : t) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}

bool known(std::string_view lang) {
  // A linear search, because the table is not fully sorted: "lld" stands at its end.
  return std::find(std::begin(kPluralLanguages), std::end(kPluralLanguages), lang) != std::end(kPluralLanguages);
}

// The process locale and its function table. Written during start-up only;
// the lock keeps a stray late writer from tearing a reader's view.
struct LocaleState {
  std::shared_mutex mu;
  std::string locale = "en";
  std::map<std::string, TranslateFunc, std::less<>> funcs;
  // The functions of Locales() in order, rebuilt whenever the two above
  // change, so a lookup neither builds the list nor copies a function.
  std::shared_ptr<const Chain> chain = std::make_shared<const Chain>();
  // Moves with every new chain, so a thread that kept the chain of the
  // same generation still has the current one.
  std::atomic<std::uint64_t> generation{1};
};

LocaleState& state() {
  static LocaleState* s = new LocaleState;  // lives for the whole process
  return *s;
}

// When c does not occur, find gives npos and the whole text is returned.
std::string cut(std::string_view s, char c) { return std::string(s.substr(0, s.find(c))); }

// Lists the locale, its language, then "en" and "root". For "de-AT.UTF-8" that is "de-AT", "de",
// "en", "root"; for "en-GB" the "en" is not added twice. Only "-" separates the language here.
std::vector<std::string> LocalesOf(const std::string& locale) {
  std::string full = cut(locale, '.');
  std::string language = cut(full, '-');
  std::vector<std::string> list{full};
  if (language != full) list.push_back(language);
  if (full != "en" && language != "en") list.emplace_back("en");
  list.emplace_back("root");
  return list;
}

// Rebuilds the chain; the caller holds the state's lock exclusively.
void RebuildChain(LocaleState& st) {
  auto chain = std::make_shared<Chain>();
  // Locales without a function are left out, so the chain may be shorter than the list, or empty.
  for (auto& l : LocalesOf(st.locale)) {
    auto it = st.funcs.find(l);
    if (it != st.funcs.end()) chain->emplace_back(std::move(l), it->second);
  }
  // Replaces the pointer and leaves the old list untouched, so a thread still reading the old
  // chain is not disturbed.
  st.chain = std::move(chain);
  st.generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

std::optional<std::string> Store::Accept(std::string_view language) {
  std::string tag = normalise(language);
  // Drops parts from the right until a known language is left, but returns the full tag: "pt-br"
  // fails, "pt" is known, and the result is "pt-br". An empty language gives nothing.
  for (std::string_view rest = tag; !rest.empty();) {
    if (known(rest)) return tag;
    auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) break;
    rest = rest.substr(0, dash);
  }
  return std::nullopt;
}

core::Result<void> Store::AddCatalog(std::string_view language, std::string_view text) {
  auto tag = Accept(language);
  // An unknown language is skipped without an error; callers who need to know must ask Accept
  // themselves.
  if (!tag) return core::Ok();
  std::unique_lock lock(mu_);
  hasTexts(*tag);  // earlier deferred catalogs of the tag come first
  return apply(*tag, text);
}

void Store::AddDeferred(std::string_view language, Loader load) {
  auto tag = Accept(language);
  if (!tag) return;
  std::unique_lock lock(mu_);
  // Nothing is read or parsed yet, so a broken catalog shows up only when hasTexts runs the
  // loader.
  deferred_[*tag].push_back(std::move(load));
}

// The caller holds the lock exclusively. A fault part way through leaves the entries before it in
// place, since they are stored one by one.
core::Result<void> Store::apply(const std::string& tag, std::string_view text) {
  auto entries = ParseProperties(text);
  if (!entries) return entries.error();
  auto& texts = tags_[tag];
  for (const auto& [id, body] : *entries) {
    auto tmpl = Template::Parse(id, body);
    if (!tmpl) return tmpl.error();
    auto it = texts.find(id);
    if (it == texts.end()) {
      // The first text of an id is kept even when empty, but an empty text does not replace one
      // that is there. Later non-empty texts win, which is why the order of catalogs matters.
      texts.emplace(id, std::move(*tmpl));
    } else if (!body.empty()) {
      it->second = std::move(*tmpl);
    }
  }
  return core::Ok();
}

// Runs the tag's waiting loaders and then tells whether it has any text. The caller must hold the
// lock exclusively, and the loaders run under it, so a loader must not call back into the same
// store.
bool Store::hasTexts(const std::string& tag) {
  if (auto d = deferred_.find(tag); d != deferred_.end()) {
    std::vector<Loader> loads = std::move(d->second);
    // The entry is removed before the loaders run, so each of them runs once.
    deferred_.erase(d);
    for (const auto& load : loads) {
      auto text = load();
      core::Result<void> r = text ? apply(tag, *text) : core::Result<void>(text.error());
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        std::exit(2);
      }
    }
  }
  auto it = tags_.find(tag);
  // The size is checked too, because apply creates the tag's map even for a catalog without
  // entries.
  return it != tags_.end() && !it->second.empty();
}

std::optional<TranslateFunc> Store::Func(std::string_view locale) {
  std::string tag = normalise(locale);
  std::unique_lock lock(mu_);
  std::optional<std::string> bound;
  if (hasTexts(tag)) {
    // A tag with texts of its own wins. Only a bare language goes on to its variants: without "zh"
    // texts, "zh" can bind to "zh-hans", whereas "de-at" does not fall back to "de" here.
    bound = tag;
  } else if (tag.find('-') == std::string::npos) {
    // The tags of the language with a region or script part, registered or
    // deferred, in order.
    const std::string prefix = tag + "-";
    // The names are collected first because hasTexts erases from one of these maps and may insert
    // into the other, which could break an iteration over them.
    std::set<std::string> variants;
    for (auto it = tags_.lower_bound(prefix); it != tags_.end() && it->first.starts_with(prefix); ++it) {
      variants.insert(it->first);
    }
    for (auto it = deferred_.lower_bound(prefix); it != deferred_.end() && it->first.starts_with(prefix); ++it) {
      variants.insert(it->first);
    }
    // Stops at the first variant with texts, so the loaders of later variants stay deferred.
    for (const auto& v : variants) {
      if (hasTexts(v)) {
        bound = v;
        break;
      }
    }
  }
  if (!bound) return std::nullopt;
  // The function holds the store's address, so the store must outlive it. Texts are looked up at
  // each call, and catalogs applied to the tag later are therefore seen.
  return TranslateFunc([this, t = *bound](std::string_view id, const Params& params) {
    return translate(t, id, params);
  });
}

// Does not run deferred loaders, since it holds only a shared lock. A missing tag, a missing id or
// an empty result gives back the id; a template that fails gives its error text.
std::string Store::translate(const std::string& tag, std::string_view id, const Params& params) const {
  std::shared_lock lock(mu_);
  auto t = tags_.find(tag);
  if (t == tags_.end()) return std::string(id);
  auto it = t->second.find(id);
  if (it == t->second.end()) return std::string(id);
  auto text = it->second.Execute(params);
  if (!text) return text.error().text();
  if (text->empty()) return std::string(id);
  return std::move(*text);
}

Store& TheStore() {
  static Store* store = new Store;  // lives for the whole process
  return *store;
}

std::string Locale() {
  std::shared_lock lock(state().mu);
  return state().locale;
}

void SetLocale(std::string_view locale) {
  std::unique_lock lock(state().mu);
  state().locale = std::string(locale);
  RebuildChain(state());
}

std::vector<std::string> Locales() { return LocalesOf(Locale()); }

// On the quick path hold is left alone and the thread's kept pointer owns the list. Otherwise hold
// owns it as well, which is what keeps it alive when there is no thread cache.
const Chain& LocaleChain(std::shared_ptr<const Chain>& hold) {
  // Every translation asks for the chain: a thread keeps the one it last
  // saw and takes the lock only after a change of locale or functions.
  struct Kept {
    // The shared counter starts at 1, so 0 never matches a new thread and its first call takes the
    // lock.
    std::uint64_t generation = 0;
    std::shared_ptr<const Chain> chain;
  };
  LocaleState& st = state();
  Kept* kept = core::ThreadCached<Kept>();
  if (kept != nullptr && kept->generation == st.generation.load(std::memory_order_acquire)) return *kept->chain;
  std::shared_lock lock(st.mu);
  hold = st.chain;
  if (kept != nullptr) {
    kept->chain = st.chain;
    // Writers move the counter under the exclusive lock, so under the shared lock it belongs to
    // the chain just copied and relaxed order is enough.
    kept->generation = st.generation.load(std::memory_order_relaxed);
  }
  return *hold;
}

void Update() {
  std::string locale = Locale();
  // Reduces the locale to its language with either separator: both "de-AT" and "de_AT" give "de".
  std::string language = cut(cut(locale, '.'), '_');
  std::replace(language.begin(), language.end(), '-', '_');
  language = cut(language, '_');
  std::vector<std::string> candidates{locale};
  if (language != locale) candidates.push_back(language);
  candidates.emplace_back("en");
  candidates.emplace_back("root");
  std::map<std::string, TranslateFunc, std::less<>> funcs;
  for (const auto& c : candidates) {
    // Candidates the store has no texts for are left out. This may run loaders, and it happens
    // before the state's lock is taken.
    if (auto fn = TheStore().Func(c)) funcs.emplace(c, std::move(*fn));
  }
  std::unique_lock lock(state().mu);
  // The whole table is replaced, so functions put in with SetFunc are lost.
  state().funcs = std::move(funcs);
  RebuildChain(state());
}

std::optional<TranslateFunc> FuncOf(std::string_view locale) {
  std::shared_lock lock(state().mu);
  auto it = state().funcs.find(locale);
  if (it == state().funcs.end()) return std::nullopt;
  return it->second;
}

void SetFunc(const std::string& locale, TranslateFunc fn) {
  std::unique_lock lock(state().mu);
  // The name is stored as given, and the function joins the chain only if LocalesOf yields that
  // very name for the current locale.
  state().funcs[locale] = std::move(fn);
  RebuildChain(state());
}

core::Result<std::string> DetectIETF() {
  const char* v = std::getenv("LC_ALL");
  // An LC_ALL that is set but empty counts as unset.
  if (v == nullptr || *v == '\0') v = std::getenv("LANG");
  if (v == nullptr || *v == '\0') return core::Error::New("could not detect locale");
  std::string s = cut(v, '.');
  std::replace(s.begin(), s.end(), '-', '_');
  std::string language = cut(s, '_');
  std::string region;
  // Takes only the part right after the language: "de_AT.UTF-8" gives "de-AT", and "zh_Hant_TW"
  // gives "zh-Hant".
  if (auto u = s.find('_'); u != std::string::npos) region = cut(std::string_view(s).substr(u + 1), '_');
  return region.empty() ? language : language + "-" + region;
}

}  // namespace translate::i18n
