/*
 * Prepares a GoogleTest binary for exact text comparisons: a global environment sets the English
 * locale and adds the shared and validation catalogs before the first test runs, so that Dump
 * yields predictable message texts.
 */
#include "validate/validate_testenv.h"

#include <gtest/gtest.h>

#include "common/logging/logging.h"
#include "common/translate/translate.h"
#include "validate/api.h"

namespace validate::testenv {

namespace {

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    translate::SetLocale("en");
    logging::Default().SetLevel(logging::Level::warn);
    for (const auto& source : {translate::SharedCatalogs(), Catalogs()}) {
      auto r = translate::AddCatalogs(source);
      ASSERT_TRUE(r) << r.error().text();
    }
    ASSERT_TRUE(Register());
  }
};

// Registered during static initialization; GoogleTest owns and deletes the object.
const auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

}  // namespace

std::string Dump(const Result& r) {
  std::string out;
  for (const auto& m : r.Output) out += "O " + String(m.Level) + " " + m.Text + "\n";
  for (const auto& m : r.Messages) out += "S " + String(m.Level) + " " + m.Text + "\n";
  return out;
}

}  // namespace validate::testenv
