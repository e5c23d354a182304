/*
 * Command lines go in as word lists to CommandLine::Read and debugPrescan, and what comes out is
 * compared with tables of expected results. joined flattens a word list into one string, which
 * serves both for comparing and for naming the row that failed. Text written to a FILE is caught
 * in a temporary file and read back by drained, while complaints go to a string stream. Every row
 * gets its own CommandLine and streams, so no row depends on an earlier one.
 */
#include "oa/cli/oamain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace oa {
namespace {

// Everything written to a temporary file, which is closed.
std::string drained(std::FILE* f) {
  // The stream has just been written to, so its position is at the end. Rewinding also makes the
  // change from writing to reading legal.
  std::rewind(f);
  std::string text;
  // c is an int so that EOF stays distinct from a byte of value 255.
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  // Closing also deletes a file from tmpfile, so the caller must not use f again.
  std::fclose(f);
  return text;
}

// {"a", "b"} gives "[a b]" and an empty list "[]". The boundaries between words are not marked:
// the single word "a b" would give "[a b]" too.
std::string joined(const std::vector<std::string>& words) {
  std::string s = "[";
  for (std::size_t i = 0; i < words.size(); ++i) s += (i ? " " : "") + words[i];
  return s + "]";
}

// What a command line reads as, the program's path "kiv-oa" first.
struct Reading {
  // These leave out the program's path, which the loop below puts in front.
  std::vector<std::string> words;
  std::string subCmd;
  std::string pgm;
  std::string scrArgs;  // joined
  // In these rows it is scrArgs without its first word, whatever that word is: "[prog a b]" gives
  // "[a b]", and "[x a b]" after "--" also gives "[a b]".
  std::string arg;      // the words of the global arg, joined
  bool run, inter, debug;
};

TEST(CommandLine, ProgramWordsAndOptions) {
  const Reading rows[] = {
      {{}, "", "", "[]", "[]", false, true, false},
      // A bare program name: nothing after it is an option.
      {{"prog", "a", "b"}, "run", "prog", "[prog a b]", "[a b]", true, false, false},
      {{"prog", "-debug", "a"}, "run", "prog", "[prog -debug a]", "[-debug a]", true, false, false},
      // A name with ".oa": options follow it, and stop at the first other word.
      {{"p.oa", "-debug", "a", "b"}, "run", "p.oa", "[]", "[]", true, false, true},
      {{"p.oa", "--", "x", "a", "b"}, "run", "p.oa", "[x a b]", "[a b]", true, false, false},
      // Options first: the first word they leave is the program.
      {{"-debug", "p.oa", "a", "b"}, "run", "p.oa", "[p.oa a b]", "[a b]", true, false, true},
      {{"-name", "N", "prog", "a", "--", "z"}, "run", "prog", "[prog a z]", "[a z]", true, false, false},
      {{"-pgm", "q.oa", "extra"}, "run", "q.oa", "[]", "[]", true, false, false},
      // Command words, in any case.
      {{"HELP", "-verbose"}, "help", "", "[]", "[]", false, false, false},
      {{"run", "p.oa", "-debug"}, "run", "p.oa", "[]", "[]", true, false, false},
      {{"run", "-pgm", "p.oa"}, "run", "p.oa", "[]", "[]", true, false, false},
      {{"run"}, "run", "", "[]", "[]", true, false, false},
      {{"int", "-debug"}, "int", "", "[]", "[]", false, true, true},
      {{"int"}, "int", "", "[]", "[]", false, true, false},
      {{"--", "a", "b"}, "run", "", "[a b]", "[b]", true, false, false},
  };
  for (const Reading& r : rows) {
    std::vector<std::string> words{"kiv-oa"};
    words.insert(words.end(), r.words.begin(), r.words.end());
    CommandLine cl;
    std::ostringstream err;
    // Read gets the real stdout because no row here should print a usage text. A failed read ends
    // the whole test, since the fields checked below would mean nothing.
    ASSERT_TRUE(cl.Read(words, err, stdout)) << joined(words);
    EXPECT_EQ(cl.subCmd, r.subCmd) << joined(words);
    EXPECT_EQ(cl.u.pgm, r.pgm) << joined(words);
    EXPECT_EQ(joined(cl.scrArgs), r.scrArgs) << joined(words);
    EXPECT_EQ(joined(cl.ArgWords()), r.arg) << joined(words);
    EXPECT_EQ(cl.u.run, r.run) << joined(words);
    EXPECT_EQ(cl.u.inter, r.inter) << joined(words);
    EXPECT_EQ(cl.u.debug, r.debug) << joined(words);
    // A command line that is accepted must leave no complaint behind.
    EXPECT_EQ(err.str(), "");
  }
}

TEST(CommandLine, BadOptionsComplainAndShowTheShortUsage) {
  // Unlike the rows above, these hold the program's path themselves. The three faults are an
  // unknown option, an option without its value and a value that is no number.
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"kiv-oa", "-nosuch"}, "flag provided but not defined: -nosuch\n"},
      {{"kiv-oa", "help", "-limit"}, "flag needs an argument: -limit\n"},
      {{"kiv-oa", "p.oa", "-limit=x"}, "invalid value \"x\" for flag -limit: parse error\n"},
  };
  for (const auto& [words, complaint] : rows) {
    CommandLine cl;
    std::ostringstream err;
    // Each row needs a new file, because drained closes the one it reads.
    std::FILE* out = std::tmpfile();
    EXPECT_FALSE(cl.Read(words, err, out)) << joined(words);
    EXPECT_EQ(err.str(), complaint);
    EXPECT_EQ(drained(out),
              "Usage: kiv-oa [options] [oa-program [oa-program-args]]\n"
              "Use kiv-oa -help for more information\n");
  }
}

// The first table checks only the answer, the part after it only the printed list. An option must
// match as a whole, so "-debugger" does not count, "-debug=false" answers no, and words after "--"
// are not looked at.
TEST(DebugPrescan, OnlyDebugOptionsBeforeTheDashesAndSecretsMasked) {
  const std::pair<std::vector<std::string>, bool> rows[] = {
      {{"kiv-oa", "run", "p", "-debug"}, true},
      {{"kiv-oa", "--debug", "p"}, true},
      {{"kiv-oa", "-debug=true"}, true},
      {{"kiv-oa", "-debug=false"}, false},
      {{"kiv-oa", "p", "-debugger"}, false},
      {{"kiv-oa", "p", "--", "-debug"}, false},
      {{"kiv-oa/-debug"}, false},
  };
  for (const auto& [words, on] : rows) {
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(debugPrescan(words, out), on) << joined(words);
    // The printed text is not compared here, so the file is closed without being read.
    std::fclose(out);
  }

  std::FILE* out = std::tmpfile();
  // Three shapes of secret are covered: the value after "=", the word after an option, and the
  // password inside a URL. The mask is eight stars for values of 7, 3 and 2 characters, so it does
  // not give the length away.
  ASSERT_TRUE(debugPrescan({"kiv-oa", "-debug", "p.oa", "DB_PASSWORD=hunter2", "-token", "abc",
                            "amqp://u:pw@h/", "plain"},
                           out));
  EXPECT_EQ(drained(out),
            "kiv-oa DEBUG mode, started with 8 parameters:\n"
            "  [0] kiv-oa\n"
            "  [1] -debug\n"
            "  [2] p.oa\n"
            "  [3] DB_PASSWORD=********\n"
            "  [4] -token\n"
            "  [5] ********\n"
            "  [6] amqp://u:********@h/\n"
            "  [7] plain\n");
}

}  // namespace
}  // namespace oa
