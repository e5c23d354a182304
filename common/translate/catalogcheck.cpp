/*
 * Checks embedded message catalogs in two independent ways. One loads a package into a private
 * store and stops at the first fault; the other takes the texts as a map of file names and
 * collects the faults of the translations measured against the English catalog. That comparison
 * reduces each text to its template fields and printf verbs with a small scanner, which does not
 * run or validate the template. ReadCatalogs produces the map that CheckTranslations takes.
 */
#include "common/translate/catalogcheck.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "common/translate/assetpkg.h"
#include "common/translate/i18n.h"
#include "common/translate/properties.h"

namespace translate {

namespace {

constexpr std::string_view kEnglish = "GoMessages.properties";
constexpr std::string_view kDebug = "GoMessages_debug.properties";

// Language codes that are two names of one language and so carry one text.
const std::pair<const char*, const char*> kSameTexts[] = {{"he", "iw"}, {"nb", "no"}};

// The language is put in unchanged, so "pt_BR" and "zh-Hans" keep their own separators. The
// results are compared with real file names and must match them exactly.
std::string fileOf(std::string_view language) { return "GoMessages_" + std::string(language) + ".properties"; }

// The cast matters: the <cctype> functions are undefined for negative values, which bytes of UTF-8
// text have where char is signed.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// The printf verbs of s in order ("%32X", "%-5s", "%.4f"), without "%%".
void verbsIn(std::string_view s, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      ++i;
      continue;
    }
    // From here j walks over flags, width, precision and one letter. For "%-5d" it passes "-",
    // then "5", and stops at "d", so the whole of "%-5d" is stored.
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '%') {
      i = j + 1;
      continue;
    }
    while (j < s.size() && std::string_view("+-# 0").find(s[j]) != std::string_view::npos) ++j;
    while (j < s.size() && (isDigit(s[j]) || s[j] == '*')) ++j;
    if (j < s.size() && s[j] == '.') {
      ++j;
      while (j < s.size() && (isDigit(s[j]) || s[j] == '*')) ++j;
    }
    if (j < s.size() && isAlpha(s[j])) {
      out.emplace_back(s.substr(i, j + 1 - i));
      i = j + 1;
    } else {
      // No letter ended the verb, so just the "%" is dropped and the rest is scanned again. In
      // "%-%s" this is how "%s" is still found.
      ++i;
    }
  }
}

// The end of the quoted operand that starts at s[i] (its closing quote
// included); s.size() when it is not closed.
std::size_t quotedEnd(std::string_view s, std::size_t i) {
  const char q = s[i];
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    // A backslash hides the next character in double quotes only; between backquotes it is an
    // ordinary character, as in Go's raw strings.
    if (q == '"' && s[j] == '\\') {
      ++j;
    } else if (s[j] == q) {
      return j + 1;
    }
  }
  return s.size();
}

// Adds the fields and verbs of one action's inside (between "{{" and "}}").
void scanAction(std::string_view a, Placeholders& p) {
  for (std::size_t i = 0; i < a.size();) {
    const char c = a[i];
    if (c == '"' || c == '`') {
      const std::size_t end = quotedEnd(a, i);
      const bool closed = end > i + 1 && a[end - 1] == c;
      // Cuts the quotes off before looking for verbs. For "%32X" in quotes at i = 0, end is 6 and
      // the length is 6 - 0 - 1 - 1 = 4. An operand that is not closed has just its opening quote
      // removed.
      verbsIn(a.substr(i + 1, end - i - 1 - (closed ? 1 : 0)), p.verbs);
      i = end;
    } else if (c == '.' || isAlpha(c) || isDigit(c)) {
      std::size_t j = i + 1;
      while (j < a.size() && (isAlpha(a[j]) || isDigit(a[j]) || a[j] == '_' || a[j] == '.')) ++j;
      // A word is a field only when it starts with a dot, so "printf" and "1.5" are passed over
      // whole. A path such as ".a.b" is kept as one field, and a lone "." counts as well.
      if (c == '.') p.fields.emplace(a.substr(i, j - i));
      i = j;
    } else {
      ++i;
    }
  }
}

std::string describe(const Placeholders& p) {
  std::string out = "fields [";
  // A trailing "[" in the output means that no item has been written yet, so the first one gets no
  // space before it: "fields [.count .name] verbs []".
  for (const auto& f : p.fields) out += (out.back() == '[' ? "" : " ") + f;
  out += "] verbs [";
  for (const auto& v : p.verbs) out += (out.back() == '[' ? "" : " ") + v;
  return out + "]";
}

}  // namespace

std::string CheckCatalogs(const CatalogSource& source) {
  AssetPackage pkg(source.files());
  auto names = pkg.AssetDir(source.dir);
  if (!names) return names.error().text();
  i18n::Store store;
  int catalogs = 0;
  // AssetDir promises no order, so with several bad catalogs it is not fixed which one is
  // reported.
  for (const auto& name : *names) {
    if (!name.ends_with(".properties")) continue;
    ++catalogs;
    std::string language = LanguageOfFile(name);
    // Asked before loading because AddCatalog returns success for a language it does not accept
    // and stores nothing; the fault would otherwise go unseen.
    if (!i18n::Store::Accept(language)) return name + ": language " + language + " is not accepted";
    auto text = pkg.Asset(source.dir + "/" + name);
    if (!text) return text.error().text();
    if (auto r = store.AddCatalog(language, *text); !r) return name + ": " + r.error().text();
  }
  // A directory that lists but holds no catalog counts as a fault, so a wrong directory does not
  // pass as an empty success.
  if (catalogs == 0) return "no catalogs in " + source.dir;
  return "";
}

core::Result<Translations> ReadCatalogs(const CatalogSource& source) {
  AssetPackage pkg(source.files());
  auto names = pkg.AssetDir(source.dir);
  if (!names) return names.error();
  Translations out;
  for (const auto& name : *names) {
    if (!name.ends_with(".properties")) continue;
    auto text = pkg.Asset(source.dir + "/" + name);
    if (!text) return text.error();
    out[name] = std::move(*text);
  }
  return out;
}

const std::vector<std::string>& TranslationFiles() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string> files = [] {
    std::vector<std::string> v;
    for (const char* language : {"ar", "cs", "da", "de", "el", "es", "fr", "he", "hr", "hu",
                                 "it", "iw", "ja", "ko", "nb", "nl", "no", "pl", "pt", "pt_BR",
                                 "ru", "sh", "sk", "sl", "sr", "sv", "th", "tr", "zh-Hans", "zh-Hant"})
      v.push_back(fileOf(language));
    return v;
  }();
  return files;
}

Placeholders PlaceholdersOf(std::string_view text) {
  Placeholders p;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find("{{", i);
    // Scans the plain text in front of the action, or the whole rest when no action follows. Text
    // and actions are visited from left to right, which keeps the verbs in the order they stand.
    verbsIn(text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i), p.verbs);
    if (open == std::string_view::npos) break;
    // The action ends at the first "}}" outside its quoted operands.
    std::size_t j = open + 2;
    // Quoted operands are jumped over whole, so the "}}" inside the format "%s}}%v" does not end
    // the action. An action that is never closed runs to the end of the text.
    while (j < text.size() && text.compare(j, 2, "}}") != 0)
      j = (text[j] == '"' || text[j] == '`') ? quotedEnd(text, j) : j + 1;
    scanAction(text.substr(open + 2, std::min(j, text.size()) - open - 2), p);
    i = j + 2;
  }
  return p;
}

std::string CheckTranslations(const Translations& catalogs) {
  std::vector<std::string> present;
  for (const auto& [name, text] : catalogs)
    if (name != kEnglish && name != kDebug) present.push_back(name);
  // This comes before the search for the English catalog, so an empty map or a lone debug catalog
  // also gives "".
  if (present.empty()) return "";

  std::vector<std::string> faults;
  auto english = catalogs.find(std::string(kEnglish));
  if (english == catalogs.end()) return "translations without the English catalog";
  auto base = ParseProperties(english->second);
  if (!base) return std::string(kEnglish) + ": " + base.error().text();

  const auto& wanted = TranslationFiles();
  for (const auto& name : wanted)
    if (!catalogs.contains(name)) faults.push_back(name + ": missing");
  // Holds just the translations that parsed, by file name, for the comparison of paired languages
  // at the end.
  std::map<std::string, std::map<std::string, std::string>> parsed;
  for (const auto& name : present) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
      faults.push_back(name + ": not one of the translations");
      continue;
    }
    auto entries = ParseProperties(catalogs.at(name));
    if (!entries) {
      faults.push_back(name + ": " + entries.error().text());
      continue;
    }
    auto& texts = parsed[name];
    texts.insert(entries->begin(), entries->end());
    for (const auto& [id, text] : *base) {
      auto it = texts.find(id);
      // An empty text is reported as missing, and its placeholders are not compared, so one id
      // does not give two faults.
      if (it == texts.end() || it->second.empty()) {
        faults.push_back(name + ": " + id + ": missing");
        continue;
      }
      Placeholders want = PlaceholdersOf(text), got = PlaceholdersOf(it->second);
      // Fields are compared as a set and verbs as a sequence: a translation may move or repeat a
      // field, but it may not swap two verbs.
      if (got != want) faults.push_back(name + ": " + id + ": " + describe(got) + ", English " + describe(want));
    }
    for (const auto& [id, text] : *entries) {
      if (std::none_of(base->begin(), base->end(), [&](const auto& e) { return e.first == id; }))
        faults.push_back(name + ": " + id + ": not in the English catalog");
    }
  }
  for (const auto& [a, b] : kSameTexts) {
    auto x = parsed.find(fileOf(a)), y = parsed.find(fileOf(b));
    // A pair is compared only when both files parsed. A file that is missing or unreadable already
    // has its own line.
    if (x != parsed.end() && y != parsed.end() && x->second != y->second)
      faults.push_back(x->first + " and " + y->first + " differ");
  }

  std::string out;
  for (const auto& f : faults) out += f + "\n";
  return out;
}

}  // namespace translate
