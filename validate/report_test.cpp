/*
 * Checks the whole text that a report prints, character by character, together with the exit
 * status it gives. Each table row says how many warnings and errors to build into two results,
 * which options to print with and what must come out. The results are made from registered tests
 * and catalog message ids, so the wanted texts depend on the test registry and the translations
 * too.
 */
#include "validate/report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "validate/api.h"
#include "validate/validate_testenv.h"

namespace validate {
namespace {

using L = MessageLevel;

// Two results: the first with two output lines, an info, a debug and
// `warnings` warn messages, the second with `errors` error messages.
std::vector<Result> results(int warnings, int errors) {
  // The two level 1 tests give the names that the verbose row expects, so their running order
  // matters here.
  Result a = Result::Of(TestsByLevel(1).at(0));
  a.Verbose(L::info, 0, "validate.consulConnecting", "127.0.0.1:8500");
  // An error in the output list must not count: the row without warnings and errors still wants
  // status 0. Its indent of 1 gives two blanks and the report adds two more, hence the four before
  // FAILED.
  a.Verbose(L::error, 1, "validate.failed");
  a.Message(L::info, "validate.datamartETLDisabled", "dm0");
  a.Message(L::debug, "validate.failed");
  Result b = Result::Of(TestsByLevel(1).at(1));
  // The loop index is the second value, which makes the lines differ: two warnings end in 0 and 1.
  for (int i = 0; i < warnings; ++i) a.Message(L::warn, "validate.serviceMultipleRegisteredOnNode", "svc", i);
  for (int i = 0; i < errors; ++i) b.Message(L::error, "validate.serviceNoInstance", "svc" + std::to_string(i));
  return {a, b};
}

TEST(Report, SummaryLinesAndExitStatus) {
  struct Row {
    std::string name;
    int warnings, errors;
    ReportOptions options;
    std::string want;
    int status;
  } rows[] = {
      {"clean", 0, 0, {}, "\nValidation test(s) completed successfully\n", 0},
      {"warning", 1, 0, {},
       "\nValidation test(s) completed with 1 warning(s):\n"
       "  WARN Multiple instances of svc registered on 0\n"
       "\nUse --verbose for additional details\n",
       1},
      {"error", 0, 1, {},
       "\nValidation test(s) completed with 1 error(s):\n"
       "  ERROR No instances of svc0 found\n"
       "\nUse --verbose for additional details\n",
       2},
      {"both", 2, 1, {},
       "\nValidation test(s) completed with 2 warnings(s) and 1 errors(s):\n"
       "  WARN Multiple instances of svc registered on 0\n"
       "  WARN Multiple instances of svc registered on 1\n"
       "  ERROR No instances of svc0 found\n"
       "\nUse --verbose for additional details\n",
       2},
      {"verbose", 0, 1, {.verbose = true},
       "Verify Consul connectivity\n"
       "  Connecting to Consul client at 127.0.0.1:8500...\n"
       "    FAILED\n"
       "Verify RabbitMQ exchanges\n"
       "\nValidation test(s) completed with 1 error(s):\n"
       "  ERROR No instances of svc0 found\n",
       2},
      {"colour, no terminal", 1, 1, {.color = true},
       "\nValidation test(s) completed with 1 warnings(s) and 1 errors(s):\n"
       "  WARN  Multiple instances of svc registered on 0\n"
       "  ERROR No instances of svc0 found\n"
       "\nUse --verbose for additional details\n",
       2},
      {"colour on a terminal", 1, 1, {.color = true, .terminal = true},
       "\nValidation test(s) completed with 1 warnings(s) and 1 errors(s):\n"
       "  \x1b[33mWARN \x1b[0m Multiple instances of svc registered on 0\n"
       "  \x1b[31mERROR\x1b[0m No instances of svc0 found\n"
       "\nUse --verbose for additional details\n",
       2},
      // The terminal alone changes nothing while the switch is off.
      {"terminal, colour off", 1, 0, {.terminal = true},
       "\nValidation test(s) completed with 1 warning(s):\n"
       "  WARN Multiple instances of svc registered on 0\n"
       "\nUse --verbose for additional details\n",
       1},
  };
  for (const auto& row : rows) {
    // Each row needs a new Report because the message lists grow with each call and would carry
    // counts from one row into the next.
    Report report;
    std::ostringstream out;
    report.ProcessResults(results(row.warnings, row.errors), row.options, out);
    EXPECT_EQ(out.str(), row.want) << row.name;
    EXPECT_EQ(report.ExitStatus(), row.status) << row.name;
    EXPECT_EQ(report.infos().size(), 1u) << row.name;  // gathered, never printed
  }
}

}  // namespace
}  // namespace validate
