// The agent's program tables and small utilities: the exchange table, the
// suite programs whose version and help the console may show, number and
// time texts, exit-status reading, the console's hexadecimal and field
// scanners, and resource usage and limits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "common/core/timefmt.h"

namespace xm {

// Exchange name -> event payload type ("zol.metric" -> "metric").
extern const std::map<std::string, std::string> eventTypes;
// Suite program -> the argument that asks it for its version.
extern const std::map<std::string, std::string> KivPgms;

// Set by initProgramTables at start-up and read-only afterwards.
extern std::string VERDATE;     // build date text
extern std::string serverHost;  // this host's name
extern core::Time startTime;    // time of start-up

// Fills VERDATE, serverHost and startTime. Start-up only.
void initProgramTables();

// 1234567 -> "1,234,567"; negative values keep their sign.
std::string commaFormat(std::int64_t n);

// 0 when the process end text, without "exit status" and blanks, reads as
// the number 0; 1 otherwise.
int errorsFromStatus(std::string_view status);

// "N.A." for an unset time, the time left as duration text for a future
// one, "past" otherwise.
std::string durationUntilString(const core::Time& t);

// How a program run by runProgram ended, and what it wrote.
struct ProgramRun {
  int exitStatus = -1;  // -1 when it ended by a signal
  int signal = 0;       // the signal that ended it, else 0
  std::string out, err;
};

// Starts `file` (with `searchPath`, looked up in PATH when it holds no "/")
// with the arguments, in a process group of its own, with default signal
// dispositions, an empty signal mask and the null device as standard input;
// collects its standard output and, with `withErr`, its standard error (else
// that goes to the null device), both to their end, then waits for it.
// Errors: the program cannot be started or waited for.
core::Result<ProgramRun> runProgram(const std::string& file, const std::vector<std::string>& args, bool withErr,
                                    bool searchPath = false);

// Runs a program of KivPgms from -path (or the working directory) with one
// argument (`arg`, or "-version" when empty) and returns its standard output;
// "Command:<pgm> version not available." when it cannot run.
std::string GetVersionText(const std::string& pgm, const std::string& arg);
// The same with "-h" (and `arg` when not empty); standard output followed by
// standard error; "Command:<pgm> help not available." on failure.
std::string GetHelpText(const std::string& pgm, const std::string& arg);
// Any program, with exactly the one argument `arg`; standard output followed
// by standard error; "Command:<pgm> output not available." on failure.
std::string GetCmdOutput(const std::string& pgm, const std::string& arg);

// Two hexadecimal digits -> their byte. Errors: "Input hex string '<s>'
// length not 2", "Hex translation value outside range 0-F".
core::Result<std::uint8_t> hexToByte(std::string_view s);

// Index of the first byte equal to `c`, or -1.
int pos(char c, std::string_view s);

// The maximal runs of bytes none of which is in `seps`; empty for an empty
// text or an empty separator set.
std::vector<std::string> scanAll(std::string_view s, std::string_view seps);

// Resource usage of a process; times in nanoseconds.
struct Rusage {
  double Utimes = 0, Stimes = 0;
  std::int64_t Maxrss = 0, Minflt = 0, Majflt = 0, Inblock = 0, Oublock = 0, Nvcsw = 0, Nivcsw = 0;
};
// One resource limit: soft and hard.
struct Rlimit {
  std::uint64_t Cur = 0, Max = 0;
};

// who 0: this process; -1: its ended and waited-for children. The record is
// unchanged on failure.
core::Result<void> Getrusage(int who, Rusage& r);
core::Result<void> Getrlimit(int resource, Rlimit& r);

}  // namespace xm
