/*
 * Parses and compiles chunk text for tests, keeping either the prototype or the first failing
 * stage's error text, and renders a prototype's code words as one comparable string.
 */
#include "oa/comp/oacomp_testenv.h"

#include "oa/oap/parser.h"

namespace oa {

Chunk::Chunk(std::string_view text) {
  oap::ParseResult parsed = oap::ParseText(text, "t");
  // Returning here skips Compile, so proto keeps its null initializer.
  if (!parsed) {
    error = parsed.error().Text();
    return;
  }
  CompileResult r = Compile(heap, parsed.Stmts(), "t");
  if (r) {
    proto = r.Proto();
  } else {
    error = r.error().Text();
  }
}

std::string Ops(const ProcProto& proto) {
  std::string out;
  for (Instruction w : proto.Code) {
    // Adding the separator before a word leaves none trailing, even when the loop continues early.
    if (!out.empty()) out += "; ";
    const OpInfo* info = OpInfoOf(static_cast<int>(GetOpCode(w)));
    if (info == nullptr) {
      // A word without opcode info shows as "?" and its whole decimal value, with no operands.
      out += "?" + std::to_string(w);
      continue;
    }
    out += std::string(info->Name) + " " + std::to_string(GetArgA(w)) + " ";
    switch (info->Form) {
      case OpForm::ABC:
        out += std::to_string(GetArgB(w)) + " " + std::to_string(GetArgC(w));
        break;
      case OpForm::ABx:
        out += std::to_string(GetArgBx(w));
        break;
      case OpForm::AsBx:
        out += std::to_string(GetArgSbx(w));
        break;
    }
  }
  return out;
}

}  // namespace oa
