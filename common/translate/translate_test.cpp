/*
 * Tests translation from catalog text to result, using the process-wide store and locale. Whatever
 * a fixture test registers stays for the tests after it, so the tests use ids of their own and set
 * the locale before translating. The death tests call Init in a child process, which keeps their
 * broken catalogs out of the store the other tests share.
 */
#include "common/translate/translate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/translate/i18n.h"
#include "common/translate/gzip_testenv.h"
#include "testing/test_support.h"

namespace translate {
namespace {

class TranslateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With both variables unset detection fails and Init takes "en", whatever the machine's own
    // locale is.
    ztest::EnvGuard env;
    env.Unset("LC_ALL");
    env.Unset("LANG");
    Init();
    // Each catalog serves particular cases below: French has a text equal to its id and an empty
    // one, and lacks t.onlyEn; Portuguese exists with and without a region; the debug file
    // registers under "root"; "zz" is not accepted, so its text must never appear.
    ASSERT_TRUE(Add({
        {"GoMessages.properties",
         "t.all=all en\nt.onlyEn=only en\nt.same=English same\nt.empty=English empty\n"},
        {"GoMessages_fr.properties", "t.all=tout fr\nt.same=t.same\nt.empty=\n"},
        {"GoMessages_de.properties", "t.all=alle de\n"},
        {"GoMessages_pt.properties", "t.all=todos pt\n"},
        {"GoMessages_pt_BR.properties", "t.all=todos br\n"},
        {"GoMessages_debug.properties", "t.debugOnly=debug text\n"},
        {"GoMessages_zz.properties", "t.all=not a language\n"},
    }));
  }
  // Also rebuilds the function table, so a function put in by SetFunc does not outlast its test.
  void TearDown() override { SetLocale("en"); }
};

// Surplus values are ignored, a missing one shows as "<no value>", and an id without any text
// comes back unchanged.
TEST_F(TranslateTest, SharedCatalogInEnglish) {
  SetLocale("en");
  EXPECT_EQ(T2("common.timeoutError", "ignored", 3), "operation timed out");
  EXPECT_EQ(T2("common.missingField"), "missing required field: <no value>");
  EXPECT_EQ(T2("common.serviceUnavailable", "rabbitmq"), "no instances of the [rabbitmq] service are available");
  EXPECT_EQ(T2("common.keyTooLong", 300), "the property key is too long: 300");
  EXPECT_EQ(T("comon.noRecipients"), "The directed notification has no recipients");
  EXPECT_EQ(T("common.missingRequiredField"), "common.missingRequiredField");
  EXPECT_EQ(T("common.invalidLevel", {{"p1", "loud"}}), "invalid level: loud");
}

// German is reached through "de", the second entry of the list for "de-DE". For "zh" the test only
// rules out the English text and the bare id, as the wording depends on which script catalog
// answers.
TEST_F(TranslateTest, SharedCatalogTranslated) {
  SetLocale("de-DE");
  EXPECT_EQ(T2("common.consulNotAvailable", "x"), "Consul ist nicht verfügbar: x");
  SetLocale("zh");  // bare Chinese answers from one of the script catalogs
  EXPECT_NE(T("common.timeoutError"), "operation timed out");
  EXPECT_NE(T("common.timeoutError"), "common.timeoutError");
}

// Each row walks the list until a locale has a usable text: for "fr-FR", t.onlyEn is not in French
// and comes from "en", and t.debugOnly is in neither and comes from "root". "pt-BR" finds its own
// text before "pt", while "pt-PT" has no t.all and falls back to "pt".
TEST_F(TranslateTest, FallbackOrder) {
  struct Case {
    const char* locale;
    const char* id;
    const char* want;
  } cases[] = {
      {"fr-FR", "t.all", "tout fr"},
      {"fr-FR", "t.onlyEn", "only en"},
      {"fr-FR", "t.same", "English same"},    // a text equal to its id is missing
      {"fr-FR", "t.empty", "English empty"},  // so is one that fills in to nothing
      {"fr-FR", "t.debugOnly", "debug text"},
      {"fr-FR", "t.unknown", "t.unknown"},
      {"fr", "t.all", "tout fr"},
      {"fr_FR", "t.all", "all en"},  // the fallback list lacks "fr" here
      {"FR-fr", "t.all", "tout fr"},
      {"pt-BR", "t.all", "todos br"},
      {"pt-PT", "t.all", "todos pt"},
      {"de", "t.all", "alle de"},
      {"C", "t.all", "all en"},
      {"zz", "t.all", "all en"},  // not an accepted language: registered nothing
  };
  for (const auto& c : cases) {
    SetLocale(c.locale);
    EXPECT_EQ(T(c.id), c.want) << c.locale << " " << c.id;
  }
  // Shows that French does have a function under this locale, so the English answer in the table
  // above comes from the fallback list and not from a missing catalog.
  SetLocale("fr_FR");
  EXPECT_TRUE(i18n::FuncOf("fr").has_value());
}

// The list is the locale, its language, "en" and "root", without repeats: "en-US" gives three
// entries. Only "-" separates the language here, so "fr_FR" yields no "fr", and an encoding such
// as ".UTF-8" is dropped.
TEST_F(TranslateTest, LocalesList) {
  using L = std::vector<std::string>;
  struct Case {
    const char* locale;
    L want;
  } cases[] = {
      {"fr-FR", {"fr-FR", "fr", "en", "root"}}, {"en-US", {"en-US", "en", "root"}},
      {"en", {"en", "root"}},                   {"C", {"C", "en", "root"}},
      {"fr_FR", {"fr_FR", "en", "root"}},       {"de-DE.UTF-8", {"de-DE", "de", "en", "root"}},
  };
  for (const auto& c : cases) {
    SetLocale(c.locale);
    EXPECT_EQ(Locales(), c.want) << c.locale;
  }
}

// A null entry leaves the variable unset and "" sets it empty; both count as no locale, so an
// empty LC_ALL passes on to LANG. At most two parts are kept: "en_US_POSIX" gives "en-US" and
// "sr-Latn_RS" gives "sr-Latn".
TEST_F(TranslateTest, DetectLocale) {
  struct Case {
    const char* lcAll;
    const char* lang;
    const char* want;  // nullptr: the detection error
  } cases[] = {
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"de_DE.UTF-8", "fr_FR.UTF-8", "de-DE"},
      {"", "fr_FR.UTF-8", "fr-FR"},
      {nullptr, "pt_BR.UTF-8", "pt-BR"},
      {nullptr, "C", "C"},
      {nullptr, "en_US_POSIX", "en-US"},
      {nullptr, "sr-Latn_RS", "sr-Latn"},
      {nullptr, "fr_.UTF-8", "fr"},
  };
  for (const auto& c : cases) {
    ztest::EnvGuard env;
    // Unsetting is explicit because the environment running the tests may define either variable.
    c.lcAll != nullptr ? env.Set("LC_ALL", c.lcAll) : env.Unset("LC_ALL");
    c.lang != nullptr ? env.Set("LANG", c.lang) : env.Unset("LANG");
    auto got = DetectIETF();
    if (c.want == nullptr) {
      EXPECT_EQ(got.error().text(), "could not detect locale");
    } else {
      // A failed detection shows up as "<error>" in the comparison.
      EXPECT_EQ(got.value_or("<error>"), c.want) << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
    }
  }
}

// The prefix names the locale that answered, not the one that was set. An unknown id gets none,
// since no locale answered.
TEST_F(TranslateTest, DebugPrefix) {
  ztest::EnvGuard env;
  env.Set("KIV_TRANSLATE_DEBUG", "true");
  SetLocale("fr-FR");
  EXPECT_EQ(T("t.all"), "[fr]tout fr");
  EXPECT_EQ(T("t.onlyEn"), "[en]only en");
  EXPECT_EQ(T("t.debugOnly"), "[root]debug text");
  EXPECT_EQ(T("t.unknown"), "t.unknown");
  // Takes effect without another SetLocale, as the variable is read again for each text found.
  env.Set("KIV_TRANSLATE_DEBUG", "TRUE");  // not exactly "true"
  EXPECT_EQ(T("t.all"), "tout fr");
}

// A thread keeps the chain it translated with; a change of locale made on
// another thread must still reach its next translation.
TEST_F(TranslateTest, LocaleChangedOnAnotherThreadIsSeen) {
  SetLocale("en");
  std::mutex mu;
  std::condition_variable cv;
  // 1 means the worker has translated once, 2 that the locale has changed. Both are set under
  // `mu`, which also orders the change before the worker's second translation.
  int step = 0;
  std::string before, after;
  std::thread worker([&] {
    // Gives the worker its own copy of the chain; without it the second translation would have
    // nothing stale to replace.
    before = T("t.all");
    std::unique_lock lock(mu);
    step = 1;
    cv.notify_all();
    // Releases the lock only while waiting, so the main thread cannot see step 1 before the worker
    // has stopped translating.
    cv.wait(lock, [&] { return step == 2; });
    lock.unlock();
    after = T("t.all");
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
  }
  // The worker is waiting by now, so the table does not change under a running translation.
  SetLocale("fr-FR");
  {
    std::lock_guard lock(mu);
    step = 2;
  }
  cv.notify_all();
  worker.join();
  // Both strings were written by the worker; after join they can be read without the lock.
  EXPECT_EQ(before, "all en");
  EXPECT_EQ(after, "tout fr");
}

// Uses ids found in no other test, because these texts stay in the store.
TEST_F(TranslateTest, LaterCatalogsReplaceNonEmptyTexts) {
  ASSERT_TRUE(Add({{"GoMessages.properties", "t.repl=one\nt.keep=kept\n"}}));
  ASSERT_TRUE(Add({{"GoMessages.properties", "t.repl=two\nt.keep=\n"}}));
  SetLocale("en");
  EXPECT_EQ(T("t.repl"), "two");
  EXPECT_EQ(T("t.keep"), "kept");
}

TEST_F(TranslateTest, AddFailsOnBadTemplate) {
  auto r = Add({{"GoMessages.properties", "t.good=fine\nt.bad=oops {{ .p1\n"}});
  EXPECT_EQ(r.error().text(), "template: t.bad:1: unclosed action");
  // Fails earlier, in reading the properties, before any template is parsed.
  EXPECT_FALSE(Add({{"GoMessages_de.properties", "t.x=\\uZZZZ\n"}}));
}

TEST_F(TranslateTest, FailureGivesPrefixAndId) {
  SetLocale("en");
  // Stands in for an internal failure: the exception leaves lookup and is caught in
  // translateSafely.
  i18n::SetFunc("en", [](std::string_view, const Params&) -> std::string { throw std::runtime_error("boom"); });
  {
    ztest::EnvGuard env;
    env.Unset("KIV_OUTPUT_TRANSLATE_ERRORS");
    env.Unset("KIV_TRANSLATE_ERROR_PREFIX");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(T("t.all"), "-MSG-ERROR-t.all");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    ztest::EnvGuard env;
    env.Set("KIV_OUTPUT_TRANSLATE_ERRORS", "1");
    env.Set("KIV_TRANSLATE_ERROR_PREFIX", "!!");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(T2("t.all", "x"), "!!t.all");
    // The three pairs of brackets come from the message format, from the argument list and from
    // the map's own text form.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error translating [t.all] with args [[map[p1:x]]]: boom\n");
  }
  // Rebuilds the table from the store, which drops the throwing function.
  i18n::Update();
  EXPECT_EQ(T("t.all"), "all en");
}

// Underscores and case are kept, as lower-casing and "-" for "_" are left to Accept. "Other_de"
// loses only its ending, "GoMessages_it" only its beginning.
TEST(LanguageOfFileTest, Table) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"GoMessages.properties", "en"},        {"GoMessages_debug.properties", "root"},
      {"GoMessages_pt_BR.properties", "pt_BR"}, {"GoMessages_zh-Hans.properties", "zh-Hans"},
      {"Other_de.properties", "Other_de"},    {"GoMessages_it", "it"},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageOfFile(c.file), c.want) << c.file;
}

// "-" stands for a refused name. Names are shortened from the end, so "sr-Latn-RS" is accepted
// through "sr" and keeps all its parts, while "xx-pt" comes down to "xx" and is refused although
// "pt" is known.
TEST(AcceptTest, Table) {
  EXPECT_EQ(i18n::Store::Accept("pt_BR").value_or("-"), "pt-br");
  EXPECT_EQ(i18n::Store::Accept("zh-Hans").value_or("-"), "zh-hans");
  EXPECT_EQ(i18n::Store::Accept("root").value_or("-"), "root");
  EXPECT_EQ(i18n::Store::Accept("sr-Latn-RS").value_or("-"), "sr-latn-rs");
  EXPECT_FALSE(i18n::Store::Accept("C"));
  EXPECT_FALSE(i18n::Store::Accept("xx-pt"));
  EXPECT_FALSE(i18n::Store::Accept(""));
}

// Start-up over program catalog packages that are broken in different ways.
TEST(InitDeathTest, BrokenCatalogsStopWithExit2) {
  // Static, because CatalogSource::files is a plain function pointer: the lambdas below cannot
  // capture, and the "+" converts them to that pointer type.
  static testing::FakeAssets broken;
  broken.Add("resources/GoMessages.properties", "ok=fine\nbad={{ .p1\n");
  static testing::FakeAssets empty;
  auto brokenFiles = [] { return std::span<const core::EmbeddedFile>(broken.files()); };
  auto emptyFiles = [] { return std::span<const core::EmbeddedFile>(empty.files()); };

  const CatalogSource badTemplate[] = {{+brokenFiles, "resources"}};
  // English is in the fallback list, so Init itself loads the broken catalog. The anchored pattern
  // also checks that nothing else is written.
  EXPECT_EXIT(Init(badTemplate), ::testing::ExitedWithCode(2), "^template: bad:1: unclosed action\n$");
  const CatalogSource noDir[] = {{+emptyFiles, "resources"}};
  EXPECT_EXIT(Init(noDir), ::testing::ExitedWithCode(2), "^Unable to load common message resources\n$");
  // The third member makes Init print the listing's own error in place of the shared text.
  const CatalogSource ownText[] = {{+emptyFiles, "resources", true}};
  EXPECT_EXIT(Init(ownText), ::testing::ExitedWithCode(2), "^Asset resources not found\n$");
}

// A language's catalogs are read when it is first asked for: start-up in
// English does not see the broken French catalog, the change to French does.
TEST(InitDeathTest, CatalogsAreReadWhenTheirLanguageIsFirstUsed) {
  static testing::FakeAssets assets;
  assets.Add("resources/GoMessages.properties", "t.x=fine\n").Add("resources/GoMessages_fr.properties", "bad={{ .p1\n");
  auto files = [] { return std::span<const core::EmbeddedFile>(assets.files()); };
  const CatalogSource source[] = {{+files, "resources"}};
  // Runs in the child process of EXPECT_EXIT. "en_US.UTF-8" gives the list "en-US", "en", "root",
  // which leaves French unread until SetLocale.
  auto run = [&] {
    ztest::EnvGuard env;
    env.Set("LANG", "en_US.UTF-8");
    env.Unset("LC_ALL");
    Init(source);
    // Written to standard error because that is the output EXPECT_EXIT matches; "fine" in front of
    // the error proves that start-up got through.
    std::fprintf(stderr, "%s\n", T("t.x").c_str());
    SetLocale("fr-FR");
    // Reached only if the change to French does not stop the process; status 0 then fails the
    // expectation.
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(2), "^fine\ntemplate: bad:1: unclosed action\n$");
}

}  // namespace
}  // namespace translate
