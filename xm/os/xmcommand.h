// The suite programs the agent runs for their texts (the console's version,
// help and command-output pages), and the directory it starts programs from.
#pragma once

#include <map>
#include <string>

namespace xm {

// Suite program -> the argument that asks it for its version.
extern const std::map<std::string, std::string> KivPgms;

// The directory of the programs the agent starts: -path, else the working
// directory, else "@@@error@@@".
std::string getExePath();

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

}  // namespace xm
