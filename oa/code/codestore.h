// The code store: the growable buffer of instruction words and their
// source lines that one procedure is compiled into, with the two peephole
// steps that let an expression's value be read in place.
#pragma once

#include <span>
#include <vector>

#include "oa/code/opcode.h"

namespace oa {

class codeStore {
 public:
  // Room for 1024 words and lines to start with.
  codeStore();

  // Writes the word and its line at position pc (overwriting a word left by
  // Pop, appending otherwise); pc grows by one.
  void Add(Instruction inst, int line);
  void AddABC(OpCode op, int a, int b, int c, int line) { Add(ABC(op, a, b, c), line); }
  void AddABx(OpCode op, int a, int bx, int line) { Add(ABx(op, a, bx), line); }
  void AddASbx(OpCode op, int a, int sbx, int line) { Add(ASbx(op, a, sbx), line); }

  // Replace one field of the stored word at position pc, masked as packing
  // does. A position outside the stored words is ignored.
  void SetOpCode(int pc, OpCode op);
  void SetA(int pc, int a);
  void SetB(int pc, int b);
  void SetC(int pc, int c);
  void SetBx(int pc, int bx);
  void SetSbx(int pc, int sbx);

  // The stored word at the position (also above pc, after Pop); kAllOnes
  // outside the stored words.
  Instruction At(int pc) const;
  // The valid words and their lines: the first pc of each.
  std::span<const Instruction> List() const { return {codes_.data(), static_cast<std::size_t>(pc_)}; }
  std::span<const int> PosList() const { return {lines_.data(), static_cast<std::size_t>(pc_)}; }
  // pc - 1 (-1 when empty).
  int LastPC() const { return pc_ - 1; }
  // The word at pc - 1, or kAllOnes when the store is empty.
  Instruction Last() const { return pc_ == 0 ? kAllOnes : codes_[pc_ - 1]; }
  // pc shrinks by one; the word stays stored until the next Add.
  void Pop();

  // After a subexpression was compiled into the free register `reg` (at or
  // above the register top `top`) with code that took `inc` registers:
  // delivers in `save` where to read its value. A last MOVE into a
  // temporary (A >= top) is removed and its source register delivered; so
  // is a last LOADK into a temporary whose constant index fits an RK
  // operand (delivered as RKAsK(Bx)). Otherwise the value stays in reg,
  // which is delivered, and reg advances by inc.
  void PropagateKMV(int top, int& save, int& reg, int inc);
  // As PropagateKMV with the MOVE rule only.
  void PropagateMV(int top, int& save, int& reg, int inc);

 private:
  bool Stored(int pc) const { return pc >= 0 && static_cast<std::size_t>(pc) < codes_.size(); }
  std::vector<Instruction> codes_;
  std::vector<int> lines_;
  int pc_ = 0;
};

}  // namespace oa
