// The instruction set: 32-bit instruction words, their fields, and the
// opcode table shared by the compiler, the listing and the virtual machine.
//
// Word layout (bit 0 the least significant):
//   opcode 31-26 | A 25-18 | C 17-9 | B 8-0
//                           | Bx 17-0 (unsigned), sBx = Bx - 131071
// B is the low field and C the middle one. Packing masks every operand to
// its width and checks no range: the compiler's limits keep registers below
// 200, constant indices within Bx and forward jumps within sBx.
#pragma once

#include <cstdint>
#include <string_view>

namespace oa {

using Instruction = std::uint32_t;

enum class OpCode : std::uint8_t {
  MOVE,        // R(A) := R(B)
  MOVEN,       // R(A) := R(B), then the C following words as moves, skipped
  ADD,         // R(A) := RK(B) + RK(C)
  SUB,         // R(A) := RK(B) - RK(C)
  MUL,         // R(A) := RK(B) * RK(C)
  DIV,         // R(A) := RK(B) / RK(C)
  MOD,         // R(A) := RK(B) % RK(C)
  POW,         // R(A) := RK(B) ^ RK(C)
  UNM,         // R(A) := -RK(B)
  NOT,         // R(A) := not R(B)
  LEN,         // R(A) := length of RK(B)
  LOADNIL,     // R(A) .. R(B) := nil
  GETUPVAL,    // R(A) := upvalue B
  SETUPVAL,    // upvalue B := R(A)
  RETURN,      // return R(A) .. R(A+B-2); B = 0: up to the top
  VARARG,      // R(A) .. R(A+B-2) := the extra arguments; B = 0: all
  CLOSE,       // close the open upvalues at register A and above
  TEST,        // if the truth of R(A) is not C, skip
  TFORLOOP,    // R(A+3) .. R(A+2+C) := R(A)(R(A+1), R(A+2)); loop on via the next JMP
  JMP,         // pc += sBx
  GETGLOBAL,   // R(A) := global named by constant Bx
  LOADK,       // R(A) := constant Bx
  SETGLOBAL,   // global named by constant Bx := R(A)
  CLOSURE,     // R(A) := closure of nested prototype Bx; capture words follow
  NOP,         // nothing
  FORLOOP,     // R(A) += R(A+2); while within R(A+1): pc += sBx, R(A+3) := R(A)
  FORPREP,     // R(A) -= R(A+2); pc += sBx
  LOADBOOL,    // R(A) := (B != 0); if C != 0, skip
  GETTABLE,    // R(A) := R(B)[RK(C)]
  GETTABLEKS,  // as GETTABLE with a string-literal key
  SETTABLE,    // R(A)[RK(B)] := RK(C)
  SETTABLEKS,  // as SETTABLE with a string-literal key
  NEWTABLE,    // R(A) := new list; B, C size hints
  SELF,        // R(A+1) := R(B); R(A) := R(B)[RK(C)]
  CONCAT,      // R(A) := R(B) .. ... .. R(C)
  EQ,          // if (RK(B) == RK(C)) is not A, skip
  LT,          // if (RK(B) < RK(C)) is not A, skip
  LE,          // if (RK(B) <= RK(C)) is not A, skip
  TESTSET,     // if the truth of R(B) is C, R(A) := R(B), else skip
  CALL,        // R(A) .. R(A+C-2) := R(A)(R(A+1) .. R(A+B-1))
  TAILCALL,    // return R(A)(R(A+1) .. R(A+B-1))
  SETLIST,     // R(A)[(C-1)*FieldsPerFlush+i] := R(A+i), 1 <= i <= B
};

// Opcodes 0 .. kNumOpCodes - 1 are instructions; 42 .. 63 are not.
constexpr int kNumOpCodes = 42;

enum class OpForm : std::uint8_t { ABC, ABx, AsBx };

struct OpInfo {
  std::string_view Name;  // as the listing prints it
  OpForm Form;
};

// The name and operand form of an opcode, or null for a number that is no
// instruction.
const OpInfo* OpInfoOf(int opcode);

// Field widths and limits.
constexpr int kSizeA = 8, kSizeB = 9, kSizeC = 9, kSizeBx = 18;
constexpr int kMaxArgA = (1 << kSizeA) - 1;      // 255
constexpr int kMaxArgB = (1 << kSizeB) - 1;      // 511
constexpr int kMaxArgC = (1 << kSizeC) - 1;      // 511
constexpr int kMaxArgBx = (1 << kSizeBx) - 1;    // 262143
constexpr int kMaxArgSbx = kMaxArgBx >> 1;       // 131071, the bias of sBx
// The word with every bit set: opcode 63, A 255 (what Last() of an empty
// code store gives).
constexpr Instruction kAllOnes = 0xFFFFFFFFu;

// RK operands: a 9-bit B or C with bit 8 set names constant (value & 255).
constexpr int kBitRK = 1 << 8;
constexpr int kMaxIndexRK = kBitRK - 1;
constexpr bool IsK(int rk) { return (rk & kBitRK) != 0; }
constexpr int IndexK(int rk) { return rk & kMaxIndexRK; }
constexpr int RKAsK(int index) { return index | kBitRK; }

constexpr Instruction ABC(OpCode op, int a, int b, int c) {
  return (static_cast<Instruction>(op) << 26) | ((static_cast<Instruction>(a) & kMaxArgA) << 18) |
         ((static_cast<Instruction>(c) & kMaxArgC) << 9) | (static_cast<Instruction>(b) & kMaxArgB);
}
constexpr Instruction ABx(OpCode op, int a, int bx) {
  return (static_cast<Instruction>(op) << 26) | ((static_cast<Instruction>(a) & kMaxArgA) << 18) |
         (static_cast<Instruction>(bx) & kMaxArgBx);
}
constexpr Instruction ASbx(OpCode op, int a, int sbx) { return ABx(op, a, sbx + kMaxArgSbx); }

constexpr OpCode GetOpCode(Instruction i) { return static_cast<OpCode>(i >> 26); }
constexpr int GetArgA(Instruction i) { return static_cast<int>((i >> 18) & kMaxArgA); }
constexpr int GetArgB(Instruction i) { return static_cast<int>(i & kMaxArgB); }
constexpr int GetArgC(Instruction i) { return static_cast<int>((i >> 9) & kMaxArgC); }
constexpr int GetArgBx(Instruction i) { return static_cast<int>(i & kMaxArgBx); }
constexpr int GetArgSbx(Instruction i) { return GetArgBx(i) - kMaxArgSbx; }

// Replace one field, masking the value as packing does.
constexpr void SetOpCode(Instruction& i, OpCode op) {
  i = (i & 0x03FFFFFFu) | (static_cast<Instruction>(op) << 26);
}
constexpr void SetArgA(Instruction& i, int a) {
  i = (i & ~(Instruction{kMaxArgA} << 18)) | ((static_cast<Instruction>(a) & kMaxArgA) << 18);
}
constexpr void SetArgB(Instruction& i, int b) {
  i = (i & ~Instruction{kMaxArgB}) | (static_cast<Instruction>(b) & kMaxArgB);
}
constexpr void SetArgC(Instruction& i, int c) {
  i = (i & ~(Instruction{kMaxArgC} << 9)) | ((static_cast<Instruction>(c) & kMaxArgC) << 9);
}
constexpr void SetArgBx(Instruction& i, int bx) {
  i = (i & ~Instruction{kMaxArgBx}) | (static_cast<Instruction>(bx) & kMaxArgBx);
}
constexpr void SetArgSbx(Instruction& i, int sbx) { SetArgBx(i, sbx + kMaxArgSbx); }

}  // namespace oa
