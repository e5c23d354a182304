/*
 * Statements from in-memory text are read through loadline and run through doREPL on a real state,
 * with the prompts caught in a temporary file. The exact sequence of "> " and ">> " shows how many
 * lines each statement took.
 */
#include "oa/cli/oarepl.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "oa/api/oaapi.h"
#include "oa/lib/oainit.h"

namespace oa::cli {
namespace {

class Prompt : public ::testing::Test {
 protected:
  ~Prompt() override { std::fclose(out_); }

  // Reads the file from its start, so it returns everything written since the file was made.
  std::string Written() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    for (int c; (c = std::fgetc(out_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

  LStateHandle L = NewState();
  std::FILE* out_ = std::tmpfile();
};

TEST_F(Prompt, StatementsOfOneAndSeveralLines) {
  const struct {
    std::string input;
    std::string statement;  // "error: ..." for a failed read
    std::string prompts;
  } rows[] = {
      {"x = 1\nrest\n", "x = 1\n", "> "},
      {"1 + 2\n", "1 + 2\n", "> "},
      {"for i = 1, 2 do\n  y = i\nend\nafter\n", "for i = 1, 2 do\n  y = i\nend\n", "> >> >> "},
      // A line that is wrong other than by ending early is taken as it is.
      {"x = = 1\nnext\n", "x = = 1\n", "> "},
      // The last line without a line feed still counts.
      {"z = 3", "z = 3", "> "},
      {"if a then\nb = 1", "error: EOF", "> >> >> "},
      {"", "error: EOF", "> "},
      {"while true do\n", "error: EOF", "> >> "},
  };
  for (const auto& r : rows) {
    // A new file for each row keeps earlier prompts out of the comparison; the destructor closes
    // the last one.
    std::fclose(out_);
    out_ = std::tmpfile();
    core::TextSource source(r.input, 3);
    // The buffer holds 16 bytes, fewer than the longer inputs, so those need more than one
    // filling.
    core::BufReader in(source, 16);
    core::Result<std::string> got = loadline(in, *L, out_);
    EXPECT_EQ(got ? *got : "error: " + got.error().text(), r.statement) << r.input;
    EXPECT_EQ(Written(), r.prompts) << r.input;
  }
}

TEST_F(Prompt, RunsEachStatementOnTheOneStateUntilTheInputEnds) {
  core::TextSource source(
      "t = {}\n"
      "1 + 2\n"
      "for i = 1, 3 do\n"
      "  t[i] = i * i\n"
      "end\n"
      "error('boom')\n"
      "last = t[3]");
  core::BufReader in(source, 4096);
  EXPECT_EQ(doREPL(*L, in, out_), 1);
  // Five statements give five "> ", the loop adds two ">> ", and the last "> " meets the end of
  // input. The two failing statements, "1 + 2" and the call of error, do not stop the prompt.
  EXPECT_EQ(Written(), "> > > >> >> > > > ");
  Push(*L, GetGlobal(*L, "last"));
  // t[3] is 3 * 3, so the table outlived the failing statement between the loop and this read.
  EXPECT_EQ(ToNumber(*L, -1), 9);
  SetTop(*L, 0);
}

}  // namespace
}  // namespace oa::cli
