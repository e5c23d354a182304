// Test set-up shared by the zol-ops package tests: the program's catalogs
// registered in English, and the user output captured.
#pragma once

#include <sstream>

#include "common/translate/translate.h"
#include "opscli/cmd.h"
#include "opscli/resources/assets.h"

namespace opscli::testenv {

// Registers the shared and the program's catalogs once, in English.
inline void Catalogs() {
  static const bool done = [] {
    const translate::CatalogSource own{opscli::resources::EmbeddedFiles, "resources"};
    translate::Init(std::span<const translate::CatalogSource>(&own, 1));
    translate::SetLocale("en");
    return true;
  }();
  (void)done;
}

// Out points at a buffer while the object lives.
class CapturedOut {
 public:
  CapturedOut() : saved_(Out) { Out = &buf_; }
  ~CapturedOut() { Out = saved_; }
  CapturedOut(const CapturedOut&) = delete;
  CapturedOut& operator=(const CapturedOut&) = delete;
  std::string text() const { return buf_.str(); }

 private:
  std::ostream* saved_;
  std::ostringstream buf_;
};

}  // namespace opscli::testenv
