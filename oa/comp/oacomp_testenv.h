// Test helpers of the compiler: a chunk compiled from text on a heap of its
// own, and a compact form of code words for expectations.
#pragma once

#include <string>
#include <string_view>

#include "oa/comp/oacomp.h"
#include "oa/value/oaheap.h"
#include "oa/vm/oafunc.h"

namespace oa {

// A chunk parsed and compiled under the name "t", with everything it holds
// on its own heap. On failure proto is null and error holds the parse or
// compile error's text.
struct Chunk {
  explicit Chunk(std::string_view text);
  Heap heap;
  ProcProto* proto = nullptr;
  std::string error;
};

// The words of a prototype's code, "; "-separated, each as its opcode's
// name and its operands: "LOADK 0 1; SETGLOBAL 0 0; RETURN 0 1 0" (ABC
// words show A B C, the others A and Bx or sBx).
std::string Ops(const ProcProto& proto);

}  // namespace oa
