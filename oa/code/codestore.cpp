/*
 * Words and lines sit in two vectors of equal length, and pc_ marks how many are valid. Pop only
 * lowers pc_, so it can be below the stored size until Add overwrites the leftovers.
 */
#include "oa/code/codestore.h"

namespace oa {

codeStore::codeStore() {
  codes_.reserve(1024);
  lines_.reserve(1024);
}

void codeStore::Add(Instruction inst, int line) {
  if (static_cast<std::size_t>(pc_) < codes_.size()) {
    codes_[pc_] = inst;
    lines_[pc_] = line;
  } else {
    codes_.push_back(inst);
    lines_.push_back(line);
  }
  ++pc_;
}

void codeStore::SetOpCode(int pc, OpCode op) {
  // The qualifier is needed because the member of the same name hides the free function.
  if (Stored(pc)) oa::SetOpCode(codes_[pc], op);
}
void codeStore::SetA(int pc, int a) {
  if (Stored(pc)) SetArgA(codes_[pc], a);
}
void codeStore::SetB(int pc, int b) {
  if (Stored(pc)) SetArgB(codes_[pc], b);
}
void codeStore::SetC(int pc, int c) {
  if (Stored(pc)) SetArgC(codes_[pc], c);
}
void codeStore::SetBx(int pc, int bx) {
  if (Stored(pc)) SetArgBx(codes_[pc], bx);
}
void codeStore::SetSbx(int pc, int sbx) {
  if (Stored(pc)) SetArgSbx(codes_[pc], sbx);
}

Instruction codeStore::At(int pc) const { return Stored(pc) ? codes_[pc] : kAllOnes; }

void codeStore::Pop() {
  if (pc_ > 0) --pc_;
}

void codeStore::PropagateKMV(int top, int& save, int& reg, int inc) {
  Instruction last = Last();
  // An empty store yields opcode 63 here, which matches no rule. For LOADK with A 4 and Bx 7 and
  // top 3, save becomes 7 + 256 = 263.
  if (GetOpCode(last) == OpCode::LOADK && GetArgA(last) >= top && GetArgBx(last) <= kMaxIndexRK) {
    Pop();
    save = RKAsK(GetArgBx(last));
    return;
  }
  PropagateMV(top, save, reg, inc);
}

void codeStore::PropagateMV(int top, int& save, int& reg, int inc) {
  Instruction last = Last();
  // A target below top is a register that must really receive the value, so that MOVE has to stay.
  if (GetOpCode(last) == OpCode::MOVE && GetArgA(last) >= top) {
    Pop();
    save = GetArgB(last);
    return;
  }
  save = reg;
  reg += inc;
}

}  // namespace oa
