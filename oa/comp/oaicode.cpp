/*
 * Turns compiled prototypes into readable text. String walks the tree of prototypes with a vector
 * of Frames instead of recursion: it writes a header on entering a prototype, one line per code
 * word, and a closing line when the words run out. At a CLOSURE the nested prototype is listed
 * first and the instruction after it. The text of an instruction comes from opToString, which
 * prints the operands by the opcode's form and appends the template that comment picks and fill
 * completes.
 */
#include "oa/comp/oaicode.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "oa/value/oaval.h"

namespace oa {
namespace {

// Fills the "%v" of a comment format with the numbers, left to right; "%%"
// prints one percent sign.
std::string fill(std::string_view format, std::initializer_list<int> args) {
  std::string out;
  const int* next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      // A "%v" met after the numbers run out is copied as it stands, and surplus numbers are
      // ignored, so a template and its list must agree in count and order.
      if (format[i + 1] == 'v' && next != args.end()) {
        out += std::to_string(*next++);
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

// Operands are shown as encoded, not resolved: RK(256) stays RK(256), and sums such as R(1+2-1)
// are left unevaluated. The fields of all forms are extracted up front; each case uses those that
// its opcode's form carries.
std::string comment(Instruction w) {
  const int a = GetArgA(w), b = GetArgB(w), c = GetArgC(w), bx = GetArgBx(w), sbx = GetArgSbx(w);
  switch (GetOpCode(w)) {
    case OpCode::MOVE: return fill("; R(%v) := R(%v)", {a, b});
    case OpCode::MOVEN: return fill("; R(%v) := R(%v); followed by %v MOVE ops", {a, b, c});
    case OpCode::ADD: return fill("; R(%v) := RK(%v) + RK(%v)", {a, b, c});
    case OpCode::SUB: return fill("; R(%v) := RK(%v) - RK(%v)", {a, b, c});
    case OpCode::MUL: return fill("; R(%v) := RK(%v) * RK(%v)", {a, b, c});
    case OpCode::DIV: return fill("; R(%v) := RK(%v) / RK(%v)", {a, b, c});
    case OpCode::MOD: return fill("; R(%v) := RK(%v) %% RK(%v)", {a, b, c});
    case OpCode::POW: return fill("; R(%v) := RK(%v) ^ RK(%v)", {a, b, c});
    case OpCode::UNM: return fill("; R(%v) := -R(%v)", {a, b});
    case OpCode::NOT: return fill("; R(%v) := not R(%v)", {a, b});
    case OpCode::LEN: return fill("; R(%v) := length of R(%v)", {a, b});
    case OpCode::LOADNIL: return fill("; R(%v) := ... := R(%v) := nil", {a, b});
    case OpCode::GETUPVAL: return fill("; R(%v) := UpValue[%v]", {a, b});
    // The template names b before a, so the list is swapped too.
    case OpCode::SETUPVAL: return fill("; UpValue[%v] := R(%v)", {b, a});
    // The last register is a+b-2, so b is one more than the number of values: b = 2 returns R(a)
    // alone, while b = 1 ends below the start and returns nothing.
    case OpCode::RETURN: return fill("; return R(%v) ... R(%v+%v-2)", {a, a, b});
    case OpCode::VARARG: return fill(";  R(%v) R(%v+1) ... R(%v+%v-1) = vararg", {a, a, a, b});
    case OpCode::CLOSE: return fill("; close all variables in stack up to (>=) R(%v)", {a});
    case OpCode::TEST: return fill("; if not (R(%v) <=> %v) then pc++", {a, c});
    case OpCode::TFORLOOP:
      return fill(
          "; R(%v+3) ... R(%v+3+%v) := R(%v)(R(%v+1) R(%v+2)); if R(%v+3) ~= nil then { pc++; R(%v+2)=R(%v+3); }",
          {a, a, c, a, a, a, a, a, a});
    case OpCode::JMP: return fill("; pc+=%v", {sbx});
    case OpCode::GETGLOBAL: return fill("; R(%v) := Gbl[Kst(%v)]", {a, bx});
    case OpCode::LOADK: return fill("; R(%v) := Kst(%v)", {a, bx});
    case OpCode::SETGLOBAL: return fill("; Gbl[Kst(%v)] := R(%v)", {bx, a});
    case OpCode::CLOSURE: return fill("; R(%v) := closure(KPROTO[%v] R(%v) ... R(%v+n))", {a, bx, a, a});
    case OpCode::NOP: return "";
    case OpCode::FORLOOP:
      return fill("; R(%v)+=R(%v+2); if R(%v) <?= R(%v+1) then { pc+=%v; R(%v+3)=R(%v) }", {a, a, a, a, sbx, a, a});
    case OpCode::FORPREP: return fill("; R(%v)-=R(%v+2); pc+=%v", {a, a, sbx});
    case OpCode::LOADBOOL: return fill("; R(%v) := (Bool)%v; if (%v) pc++", {a, b, c});
    case OpCode::GETTABLE: return fill("; R(%v) := R(%v)[RK(%v)]", {a, b, c});
    case OpCode::GETTABLEKS: return fill("; R(%v) := R(%v)[RK(%v)] ; RK(%v) constant string", {a, b, c, c});
    case OpCode::SETTABLE: return fill("; R(%v)[RK(%v)] := RK(%v)", {a, b, c});
    case OpCode::SETTABLEKS: return fill("; R(%v)[RK(%v)] := RK(%v) ; RK(%v) constant string", {a, b, c, b});
    case OpCode::NEWTABLE: return fill("; R(%v) := {} (size = BC)", {a});
    case OpCode::SELF: return fill("; R(%v+1) := R(%v); R(%v) := R(%v)[RK(%v)]", {a, b, a, b, c});
    case OpCode::CONCAT: return fill("; R(%v) := R(%v).. ... ..R(%v)", {a, b, c});
    case OpCode::EQ: return fill("; if ((RK(%v) == RK(%v)) ~= %v) then pc++", {b, c, a});
    case OpCode::LT: return fill("; if ((RK(%v) <  RK(%v)) ~= %v) then pc++", {b, c, a});
    case OpCode::LE: return fill("; if ((RK(%v) <= RK(%v)) ~= %v) then pc++", {b, c, a});
    case OpCode::TESTSET: return fill("; if (R(%v) <=> %v) then R(%v) := R(%v) else pc++", {b, c, a, b});
    case OpCode::CALL:
      return fill("; R(%v) ... R(%v+%v-2) := R(%v)(R(%v+1) ... R(%v+%v-1))", {a, a, c, a, a, a, b});
    case OpCode::TAILCALL: return fill("; return R(%v)(R(%v+1) ... R(%v+%v-1))", {a, a, a, b});
    case OpCode::SETLIST: return fill("; R(%v)[(%v-1)*FPF+i] := R(%v+i) 1 <= i <= %v", {a, c, a, b});
  }
  return "";
}

// One prototype being listed.
struct Frame {
  const ProcProto* proto;
  int depth;
  int index;
  std::string indent;
  std::size_t pos = 0;  // the next code word
  // CLOSURE words already listed, and so the index of the next nested prototype: the two are
  // paired by order of appearance, not by the operand of the CLOSURE.
  std::size_t closures = 0;
  bool inChild = false;  // the nested prototype of the CLOSURE at pos is being listed
};

void header(std::string& out, const Frame& f) {
  const ProcProto& p = *f.proto;
  const std::string& i = f.indent;
  out += "| " + i + " proc [" + std::to_string(f.index) + "] defn: " + std::to_string(f.depth) + "\n";
  out += "| " + i + " u-values:" + std::to_string(p.NumUpvalues) + " parms:" + std::to_string(p.NumParameters) +
         " stacks " + std::to_string(p.NumUsedRegisters) + " \n";
  for (std::size_t n = 0; n < p.DbgLocals.size(); ++n) {
    out += "| " + i + ".local " + p.DbgLocals[n].Name + " : " + std::to_string(n) + "\n";
  }
  for (std::size_t n = 0; n < p.DbgUpvalues.size(); ++n) {
    out += "| " + i + ".u-value " + p.DbgUpvalues[n] + " : " + std::to_string(n) + "\n";
  }
  // Entries are numbered from 0 within their own list, so a constant listed as 1 is the Kst(1) of
  // the code lines.
  for (std::size_t n = 0; n < p.Constants.size(); ++n) {
    out += "| " + i + ".const " + p.Constants[n].String() + " : " + std::to_string(n) + "\n";
  }
  out += "|\n";
}

void codeLine(std::string& out, const Frame& f) {
  const ProcProto& p = *f.proto;
  // Fits the longest 64-bit position: a bracket, 20 digits, "] " and the terminator make 24.
  // Positions count from 1 and are padded to three digits, so word 0 prints as [001].
  char pos[24];
  std::snprintf(pos, sizeof pos, "[%03zu] ", f.pos + 1);
  int line = f.pos < p.DbgSourcePositions.size() ? p.DbgSourcePositions[f.pos] : 0;
  out += "| " + f.indent + pos + opToString(p.Code[f.pos]) + " (line:" + std::to_string(line) + ")\n";
}

}  // namespace

std::string opToString(Instruction inst) {
  const OpInfo* info = OpInfoOf(static_cast<int>(GetOpCode(inst)));
  // Returns before the form is read, so an opcode without an entry yields no text at all, not even
  // its operands.
  if (info == nullptr) return "";
  std::string out(info->Name);
  out += "      |  ";
  switch (info->Form) {
    case OpForm::ABC:
      out += fill("%v, %v, %v", {GetArgA(inst), GetArgB(inst), GetArgC(inst)});
      break;
    case OpForm::ABx:
      out += fill("%v, %v", {GetArgA(inst), GetArgBx(inst)});
      break;
    case OpForm::AsBx:
      out += fill("%v, %v", {GetArgA(inst), GetArgSbx(inst)});
      break;
  }
  return out + comment(inst);
}

std::string String(const ProcProto& proto) {
  std::string out;
  std::vector<Frame> stack;
  stack.push_back(Frame{&proto, 1, 0, ""});
  header(out, stack.back());
  while (!stack.empty()) {
    // This reference must not be used after push_back, which may move the elements, or pop_back,
    // which destroys this one; those branches go through stack.back() or continue at once.
    Frame& f = stack.back();
    const ProcProto& p = *f.proto;
    if (f.inChild) {
      // Back from the nested prototype: the CLOSURE itself follows.
      out += "|\n";
      codeLine(out, f);
      f.inChild = false;
      ++f.closures;
      ++f.pos;
      continue;
    }
    if (f.pos >= p.Code.size()) {
      out += "| " + f.indent + " end proc\n";
      stack.pop_back();
      continue;
    }
    // pos stays on the CLOSURE while the child is listed, and inChild keeps the walk from
    // descending into it again on return. A CLOSURE with no nested prototype left falls through
    // and is listed as a plain instruction.
    if (GetOpCode(p.Code[f.pos]) == OpCode::CLOSURE && f.closures < p.ProcPrototypes.size()) {
      out += "|\n";
      f.inChild = true;
      Frame child{p.ProcPrototypes[f.closures], f.depth + 1, static_cast<int>(f.closures), f.indent + "  "};
      stack.push_back(std::move(child));
      header(out, stack.back());
      continue;
    }
    codeLine(out, f);
    ++f.pos;
  }
  return out;
}

}  // namespace oa
