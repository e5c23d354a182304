// The interpreter command kiv-oa: a command word, options, a program name
// with its words, and "--" followed by script words; then a library file, a
// script file, a statement string and the interactive prompt, in that
// order, on one interpreter state.
//
//   int main(int argc, char** argv) {
//     service::Start(argc, argv, {...});   // catalogs
//     oa::StartUp();
//     return oa::Main(argc, argv);
//   }
//
// Exit statuses: 0; 1 after a failed library file or any error of the
// prompt; 2 for a bad option, a failed listing, script or statement string;
// 3 at the memory limit; or the status a script ends the program with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "common/core/options.h"

namespace oa {

// What the command line asks for.
struct CmdOptions {
  std::string pgm;      // the script file
  std::string exec;     // the statement string
  std::string lib;      // the library file run first
  std::string profile;  // the CPU profile file
  std::string log;      // the log file ("" standard error, "stdout")
  std::string name = "OA";
  std::int64_t limit = 0;  // memory limit in MB, 0 none
  bool inter = false;
  bool syntax = false;
  bool icode = false;
  bool h = false;
  bool xhelp = false;
  bool q = false;
  bool verbose = false;
  bool v = false;
  bool debug = false;
  bool run = false;
};

// The command line read into the option record, the command word and the
// script words.
class CommandLine {
 public:
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Reads the words, the program's path first. False after a bad option,
  // once the parser's complaint has gone to `err` and the short usage to
  // `out`.
  bool Read(const std::vector<std::string>& words, std::ostream& err, std::FILE* out);

  // The value of the global arg for the script words: word n (from 0) under
  // key n for n >= 1.
  std::vector<std::string> ArgWords() const;

  CmdOptions u;
  core::FlagSet flgs{""};
  std::string subCmd;                // the command word, lower case
  std::vector<std::string> scrArgs;  // the script words
  // The program came from the words after the options, so scrArgs is
  // already the program and its words.
  bool programFromWords = false;
};

// True when a word before the first "--" turns debugging on ("-debug",
// "--debug", "-debug=<true>"); the words are then listed on `out`, those
// that carry a secret masked.
bool debugPrescan(const std::vector<std::string>& words, std::FILE* out);

// The command; returns the exit status.
int Main(int argc, char** argv);

}  // namespace oa
