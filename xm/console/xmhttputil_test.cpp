/*
 * Pins down the exact text that the shared console helpers give: masked settings, coloured status
 * words, ruled listings, split paths, links and time cells. The tests compare whole strings, so a
 * change of markup or spacing in a helper shows up here. The time test alone needs the bench, for
 * its fixed clock and zone; the others call plain functions.
 */
#include "xm/console/xmhttputil.h"

#include <gtest/gtest.h>

#include "xm/console/xmhttp_testenv.h"
#include "xm/exec/xmrunctx.h"

namespace xm {
namespace {

TEST(ConsoleText, SettingsAreMaskedByName) {
  struct Case {
    std::string in;
    bool environment;
    std::string out;
  };
  // With environment true a value runs to the next ';', blanks included, so "a b c" becomes one
  // mask. With false an option followed by another option, as in "--auth --verbose", has no value
  // to mask.
  const Case cases[] = {
      {"DB_PASSWORD=a b c;API_TOKEN = t;PLAIN=p", true, "DB_PASSWORD=********;API_TOKEN = ********;PLAIN=p"},
      {"URL=amqp://u:pw@h:5672/v;Key=k", true, "URL=amqp://u:********@h:5672/v;Key=********"},
      {"db_passwd=x;consul_http_auth=y;MY_CREDENTIALS=z", true, "db_passwd=********;consul_http_auth=********;"
                                                               "MY_CREDENTIALS=********"},
      {"--db-password pw --api_key=k -v -token 'a b' x", false, "--db-password ******** --api_key=******** -v "
                                                               "-token 'a b' x"},
      {"-password=\"two words\" next", false, "-password=\"********\" next"},
      {"--auth --verbose amqp://u:pw@h/ API_KEY=k,b", false, "--auth --verbose amqp://u:********@h/ API_KEY=********,b"},
      {"plain -v 10 level=3 monkey=business", false, "plain -v 10 level=3 monkey=********"},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskedSettings(c.in, c.environment), c.out) << c.in;
}

TEST(ConsoleText, ColorizeMarksStatusWordsOnce) {
  struct Case {
    std::string in, out;
  };
  // Matching minds case but not word ends: WARNING is coloured in its first four letters, while
  // "warn" stays plain.
  const Case cases[] = {
      {"WARNING", "<b style=\"color:orange\">WARN</b>ING"},
      {"warn INFO", "warn <b style=\"color:green\">INFO</b>"},
      {"ERROR PASSING CRITICAL NONE",
       "<b style=\"color:red\">ERROR</b> <b style=\"color:green\">PASSING</b> <b style=\"color:purple\">CRITICAL</b> "
       "<b style=\"color:blue\">NONE</b>"},
      {"INFOINFO", "<b style=\"color:green\">INFO</b><b style=\"color:green\">INFO</b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(colorize(c.in), c.out) << c.in;
}

TEST(ConsoleText, LongOutputsAreRuledOnlyWhenOneLine) {
  // The six leading blanks stand over the five-digit offset and its blank, so column 1 of the
  // ruler is byte 1 of a piece.
  const std::string ruler =
      "      ----+----1----+----2----+----3----+----4----+----5----+----6----+----7----+----8----+----9----+----0   \n";
  EXPECT_EQ(formatLongStr("", 100), "<i>No data</i>");
  // 250 bytes whose only newline ends them: three pieces, the last with it.
  std::string payload = std::string(249, 'x') + "\n";
  // The pieces hold 100, 100 and 50 bytes. The payload's own newline belongs to the third, hence
  // two line ends at the close.
  EXPECT_EQ(formatLongStr(payload, 100), ruler + "00000 " + std::string(100, 'x') + "\n00100 " +
                                             std::string(100, 'x') + "\n00200 " + std::string(49, 'x') + "\n\n");
  EXPECT_EQ(formatLongStr("a<b WARN", 100), "a&lt;b <b style=\"color:orange\">WARN</b>");
  EXPECT_EQ(formatLongStr("one\ntwo\n", 100), "one\ntwo\n");
  // Pieces are escaped after cutting; a width above 100 is 100.
  EXPECT_EQ(formatLongStr("<<<\n", 2), ruler + "00000 &lt;&lt;\n00002 &lt;\n\n");
  // 100050 bytes at the capped width of 100 put the last piece at offset 100000, which shows that
  // offsets are padded to five digits but never cut.
  std::string big = std::string(100049, 'y') + "\n";
  std::string text = formatLongStr(big, 500);
  EXPECT_NE(text.find("\n100000 " + std::string(49, 'y') + "\n\n"), std::string::npos);
}

TEST(ConsoleText, PathWordsAndLinks) {
  using V = std::vector<std::string>;
  // The separator counts as a whole sequence, not as a set of characters, so the single slash of
  // "/ui" survives.
  EXPECT_EQ(pathWords("/ui list status", "/?=&"), (V{"/ui", "list", "status"}));
  EXPECT_EQ(pathWords("/ui/?=&kill\tx", "/?=&"), (V{"/ui", "kill", "x"}));
  EXPECT_EQ(pathWords("/ ", "?=&"), (V{"/"}));
  EXPECT_EQ(uiLink({"display", "a b?#%"}), "/ui%20display%20a%20b%3F%23%25");
}

TEST(ConsoleText, TimesInTheConsoleZone) {
  testenv::ConsoleBench b;
  EXPECT_EQ(instantText(b.s, Instant{}, 6), "0001-01-01T00:00:00Z");
  EXPECT_EQ(untilText(b.s, Instant{}), "N.A.");
  // 90 seconds past the bench's 05:06:07.5 is 05:07:37.5, and the half second also shows that
  // trailing zeros are dropped.
  Instant later = toInstant(testenv::consoleNow().Add(std::chrono::seconds(90)));
  EXPECT_EQ(instantText(b.s, later, 6), "2026-03-04T05:07:37.5Z");
  EXPECT_EQ(untilText(b.s, later), "1m30s");
  b.s.zone = core::Zone::Fixed("", 2 * 3600);
  EXPECT_EQ(instantText(b.s, later, 9), "2026-03-04T07:07:37.5+02:00");
}

}  // namespace
}  // namespace xm
