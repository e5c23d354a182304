// The base library: the global procs every script sees without a module
// prefix (errors and protected calls, select, number conversion, type
// names and text forms, iteration, raw list access, metalists and
// environments, the value-stack dump; chunk loading, output, logging, help
// and termination), the iterator factories pairs and ipairs, the globals
// _G, _VERSION and _NAME, and the numeric constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "oa/api/oalibaux.h"

namespace oa {

// The opener (called with its library name, which it ignores): installs the
// globals and every row of baseFuncs into the globals list; pushes that list
// and returns 1.
int OpenBase(LState& L);

// The base library's own rows of baseFuncs.
LibProcs baseLibProcs();

// bye, quit and stop: checks the status argument (default 0), closes the
// state and ends the process with the status's low 8 bits. The
// operating-system library's exit behaves the same.
int baseTerm(LState& L);

// getmetalist: the metalist as scripts see it ("__metalist" of a protected
// one); the debug procs' dbggetmetalist is the same proc.
int baseGetMetalist(LState& L);

// The number tonumber reads from a text in a base: blanks, line feeds and
// tabs at both ends ignored; with a "." a decimal float (any base), else a
// signed 64-bit integer in the base (0: by prefix, "0x" hexadecimal, a
// leading "0" octal, else decimal; 2 to 36 otherwise); nullopt for a text
// that does not read completely, an integer out of range or another base.
std::optional<double> numberFromText(std::string_view text, std::int64_t base);

}  // namespace oa
