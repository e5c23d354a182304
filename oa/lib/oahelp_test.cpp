/*
 * Runs both help printers over one sample option set and compares the text they write. Listing
 * collects the entries in a temporary file and reads them back, and the fixture declares the
 * options afresh for each test. VerboseHelp lives in the process-wide settings, so the fixture's
 * destructor turns it off again.
 */
#include "oa/lib/oahelp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "oa/lib/oacfg.h"

namespace oa {
namespace {

// What the printer writes for every option of the set, in name order.
std::string Listing(const core::FlagSet& flags, void (*printer)(const core::Flag&, std::FILE*)) {
  std::FILE* f = std::tmpfile();
  flags.VisitAll([f, printer](const core::Flag& flag) { printer(flag, f); });
  // The stream was just written, so it must be repositioned before it can be read.
  std::rewind(f);
  std::string text;
  // An int keeps EOF distinct from a 0xFF byte.
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

class HelpPrinters : public ::testing::Test {
 protected:
  // The options are declared out of name order, so the expected listings also check the sorting.
  HelpPrinters() {
    flags.String("name", "OA", "script name");
    flags.Int("limit", 0, "memory limit");
    flags.Int("depth", -1, "no default here");
    flags.String("pgm", "", "program");
    flags.Bool("verbose", false, "talk more");
    flags.Bool("Xsyntax", false, "syntax dump");
    flags.Bool("Xhelp", false, "extended help");
  }
  ~HelpPrinters() override {
    ChangeSettings([](Settings& s) { s.VerboseHelp = false; });
  }
  core::FlagSet flags{"kiv-oa"};
};

TEST_F(HelpPrinters, OrdinaryAndExtendedOptions) {
  EXPECT_EQ(Listing(flags, PrtHelpFlag),
            "  -depth int No default value \n\tno default here\n"
            "  -limit int (default 0) \n\tmemory limit\n"
            "  -name string (default OA) \n\tscript name\n"
            "  -pgm string (default ) \n\tprogram\n"
            "  -verbose bool (default false) \n\ttalk more\n");
  EXPECT_EQ(Listing(flags, PrtXHelpFlag),
            "  -Xhelp bool (default false) \n\textended help\n"
            "  -Xsyntax bool (default false) \n\tsyntax dump\n");
}

TEST_F(HelpPrinters, VerboseShowsCurrentValues) {
  // The current depth becomes 3 while its default stays -1, so its entry shows both "(set 3)" and
  // "No default value".
  ASSERT_TRUE(flags.Parse({"-verbose", "-depth=3"}));
  ChangeSettings([](Settings& s) { s.VerboseHelp = true; });
  const std::string text = Listing(flags, PrtHelpFlag);
  EXPECT_NE(text.find("  -verbose bool (set true) (default false) \n\ttalk more\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  -depth int (set 3) No default value \n"), std::string::npos) << text;
}

}  // namespace
}  // namespace oa
