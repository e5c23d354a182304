// The interactive prompt: statements read from a buffered input, each run
// as a chunk of its own on the one state, so what one statement defines the
// next sees. "> " asks for a statement, ">> " for the next line of one that
// is not finished yet (a loop's first line, say). The prompt never prints
// values: output comes only from the procs the statements call.
//
//   core::FdSource in(0);
//   core::BufReader reader(in, 4096);
//   int status = oa::cli::doREPL(*L, reader, stdout);   // 1 when it ends
#pragma once

#include <cstdio>
#include <string>

#include "common/core/bufreader.h"
#include "common/core/result.h"
#include "oa/vm/oastate.h"

namespace oa::cli {

// Runs statements until the input ends or fails, which is logged
// (oaLoadLineError); a failing statement is logged (oaLoadLineDoStringError)
// and the prompt goes on. Returns the status: 1, since the prompt only ends
// with its input (a statement that ends the program never returns).
int doREPL(LState& L, core::BufReader& in, std::FILE* out);

// doREPL on a descriptor (standard input), where an interrupt (SIGINT) that
// comes while a statement is being read abandons that statement: a line
// feed, and "> " again. While a statement runs an interrupt acts as it
// would outside the prompt.
int runPrompt(LState& L, int fd, std::FILE* out);

// One statement: "> ", then a line; a line that does not compile alone
// because it ends too early gets more lines, each after ">> ". A line is
// taken with its line feed; a last line without one is taken as it is. The
// error is the read failure, "EOF" at the end of input.
core::Result<std::string> loadline(core::BufReader& in, LState& L, std::FILE* out);
// The rest of a statement whose first line is `text`.
core::Result<std::string> multiline(std::string text, core::BufReader& in, LState& L, std::FILE* out);

}  // namespace oa::cli
