/*
 * Pins down which placeholders are read from a text and the exact fault lines that a set of
 * translations gives. The translation cases start from a complete, faultless set and change one
 * file of it, so the expected output holds the consequences of that change alone. A last test ties
 * the fixed list of file names to the catalogs really shipped as shared.
 */
#include "common/translate/catalogcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace translate {
namespace {

TEST(CatalogCheckTest, PlaceholdersOfATemplate) {
  struct Case {
    const char* text;
    Placeholders want;
  } cases[] = {
      {"no placeholders, 100%% sure", {}},
      {"Log {{ .file }} had {{.size}} bytes, {{ .file }} again", {{".file", ".size"}, {}}},
      {R"(|   {{ printf "%32X" .hsum }} -- {{ .ss }})", {{".hsum", ".ss"}, {"%32X"}}},
      {"{{ . }} and {{.}}", {{"."}, {}}},
      {"plain verbs %s then %-5d and %.4f", {{}, {"%s", "%-5d", "%.4f"}}},
      {R"({{ .x | printf "%05d" }} {{ printf "%s}}%v" .y }})", {{".x", ".y"}, {"%05d", "%s", "%v"}}},
      {R"({{- printf `%q` .z -}})", {{".z"}, {"%q"}}},
  };
  // Fields and verbs are compared separately so that a failure names the half that is wrong. The
  // cases include an escaped "%%", a repeated field, and a "}}" inside a quoted format.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Placeholders got = PlaceholdersOf(c.text);
    EXPECT_EQ(got.fields, c.want.fields);
    EXPECT_EQ(got.verbs, c.want.verbs);
  }
}

const char* kEnglish = "# English\nsaved=Saved {{ .name }} ({{ .count }} tasks)\nsecs={{ printf \"%.4f\" .s }} %s s\n";

// A package translated into every language, each text "xx:" + the English
// text (which keeps its placeholders), then changed by `edit`.
Translations translated(const std::function<void(Translations&)>& edit = nullptr) {
  // The debug catalog has an id that English lacks; it must not cause a fault, because that file
  // is not treated as a translation.
  Translations t{{"GoMessages.properties", kEnglish}, {"GoMessages_debug.properties", "dbg=only here\n"}};
  // The texts write "{{.count}}" where English has "{{ .count }}", so the complete set also shows
  // that spacing inside an action does not matter.
  for (const auto& name : TranslationFiles())
    t[name] = "saved=xx: Gespeichert {{ .name }} ({{.count}} Aufgaben)\nsecs=xx {{ printf \"%.4f\" .s }} %s s\n";
  // An empty function tests false, so calling this without an argument returns the faultless set.
  if (edit) edit(t);
  return t;
}

TEST(CatalogCheckTest, TranslationsAgainstTheEnglishCatalog) {
  const std::string de = "GoMessages_de.properties";
  // Expected lines follow the order of the English ids. With the German file cut down to "secs=",
  // "saved" is absent and "secs" is empty; both read "missing", "saved" first. The Norwegian case
  // adds a second "saved" with the same fields, so the pair differs in its text while the
  // placeholder check stays quiet.
  struct Case {
    const char* name;
    Translations catalogs;
    std::string want;
  } cases[] = {
      {"English and debug only", {{"GoMessages.properties", kEnglish}, {"GoMessages_debug.properties", "x=y\n"}}, ""},
      {"every language complete", translated(), ""},
      {"a language file missing",
       translated([](Translations& t) { t.erase("GoMessages_th.properties"); }),
       "GoMessages_th.properties: missing\n"},
      {"an unknown language file",
       translated([](Translations& t) { t["GoMessages_xx.properties"] = "saved=x\n"; }),
       "GoMessages_xx.properties: not one of the translations\n"},
      {"an id missing, another empty",
       translated([&](Translations& t) { t[de] = "secs=\n"; }),
       de + ": saved: missing\n" + de + ": secs: missing\n"},
      {"an id the English catalog lacks",
       translated([&](Translations& t) { t[de] += "dbg=nur hier\n"; }),
       de + ": dbg: not in the English catalog\n"},
      {"a field renamed",
       translated([&](Translations& t) { t[de] = "saved={{ .nam }} {{ .count }}\nsecs={{ printf \"%.4f\" .s }} %s\n"; }),
       de + ": saved: fields [.count .nam] verbs [], English fields [.count .name] verbs []\n"},
      {"verbs out of order",
       translated([&](Translations& t) { t[de] = "saved={{ .name }} {{ .count }}\nsecs=%s {{ printf \"%.4f\" .s }}\n"; }),
       de + ": secs: fields [.s] verbs [%s %.4f], English fields [.s] verbs [%.4f %s]\n"},
      {"the two Norwegian codes apart",
       translated([](Translations& t) { t["GoMessages_no.properties"] += "saved={{ .count }} {{ .name }} other\n"; }),
       "GoMessages_nb.properties and GoMessages_no.properties differ\n"},
      {"a catalog that does not parse",
       translated([&](Translations& t) { t[de] = "saved=\\u12\n"; }),
       de + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = CheckTranslations(c.catalogs);
    // A wanted text ending in ": " is a prefix: the parser's own wording follows it and is not
    // fixed here.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      // One line only: a file that does not parse must not be reported again for each id it seems
      // to lack.
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(CatalogCheckTest, ThirtyTranslationFiles) {
  const auto& files = TranslationFiles();
  EXPECT_EQ(files.size(), 30u);
  // Presence is all that is checked below; the contents of the shared catalogs are not compared
  // with English here.
  Translations shared = *ReadCatalogs(SharedCatalogs());
  for (const auto& name : files) EXPECT_TRUE(shared.contains(name)) << name;
}

}  // namespace
}  // namespace translate
