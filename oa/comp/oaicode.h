// The instruction listing: a compiled procedure as text for people (its
// counts, locals, upvalues and constants, then one line per code word with
// a comment that spells out what the instruction does), the nested
// procedures listed inside their parent, indented. Nothing reads it back.
#pragma once

#include <string>

#include "oa/code/opcode.h"
#include "oa/vm/oafunc.h"

namespace oa {

// The listing of the prototype and, in place of the CLOSUREs that make
// them, of its nested prototypes. Runs in constant stack whatever the
// nesting.
std::string String(const ProcProto& proto);

// The text of one instruction word: "<name>      |  <operands>" and its
// comment; empty for an opcode above 41.
std::string opToString(Instruction inst);

}  // namespace oa
