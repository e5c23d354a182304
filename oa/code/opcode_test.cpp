/*
 * Pins the instruction word bit by bit and the opcode table entry by entry. Words are built with
 * ABC, ABx and ASbx and compared with literal hex, then read back and changed in place through the
 * getters and setters. The table test walks the opcode numbers in order and fixes names and
 * operand forms, so renumbering an opcode fails here.
 */
#include "oa/code/opcode.h"

#include <gtest/gtest.h>

#include <string>

namespace oa {
namespace {

TEST(Instruction, PackingAndFields) {
  struct Case {
    Instruction word, want;
  } cases[] = {
      {ABC(OpCode::MOVE, 3, 7, 9), 0x000C1207},   // B in bits 8-0, C in bits 17-9
      {ASbx(OpCode::JMP, 0, -1), 0x4C01FFFE},
      {ASbx(OpCode::JMP, 0, 0), 0x4C01FFFF},
      {ABC(OpCode::MOVE, 256, 512, 0), 0x00000000},  // masked, no error
      {ABC(OpCode::ADD, 255, 511, 511), 0x0BFFFFFF},
      {ABx(OpCode::LOADK, 1, 262144), 0x54040000},
      {ABx(OpCode::CLOSURE, 2, 262143), 0x5C0BFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(c.word, c.want) << std::hex << c.want;

  // A constant operand is its index plus 256, so RKAsK(3) is 259. 300 has the 256 bit too; masking
  // with 0xFF leaves 44, which no longer reads as a constant.
  Instruction w = ABC(OpCode::SETTABLE, 4, RKAsK(3), 300);
  EXPECT_EQ(GetOpCode(w), OpCode::SETTABLE);
  EXPECT_EQ(GetArgA(w), 4);
  EXPECT_EQ(GetArgB(w), 259);
  EXPECT_TRUE(IsK(GetArgB(w)));
  EXPECT_EQ(IndexK(GetArgB(w)), 3);
  EXPECT_EQ(GetArgC(w), 300);
  EXPECT_FALSE(IsK(GetArgC(w) & 0xFF));
  // sBx is stored with 131071 added, so these are the two ends of its range, stored as 0 and
  // 262143.
  EXPECT_EQ(GetArgSbx(ASbx(OpCode::FORLOOP, 1, -131071)), -131071);
  EXPECT_EQ(GetArgSbx(ASbx(OpCode::FORPREP, 1, 131072)), 131072);

  // Setting one field leaves the others alone.
  SetArgC(w, 7);
  SetArgA(w, 1);
  EXPECT_EQ(w, ABC(OpCode::SETTABLE, 1, 259, 7));
  SetArgB(w, 1023);  // masked to 511
  EXPECT_EQ(w, ABC(OpCode::SETTABLE, 1, 511, 7));
  SetOpCode(w, OpCode::GETTABLE);
  EXPECT_EQ(w, ABC(OpCode::GETTABLE, 1, 511, 7));
  Instruction j = ASbx(OpCode::JMP, 0, 5);
  SetArgSbx(j, -20);
  EXPECT_EQ(j, ASbx(OpCode::JMP, 0, -20));
  // Bx covers the same 18 bits as sBx, read without the offset.
  SetArgBx(j, 12);
  EXPECT_EQ(GetArgBx(j), 12);
  EXPECT_EQ(GetOpCode(kAllOnes), static_cast<OpCode>(63));
  EXPECT_EQ(GetArgA(kAllOnes), 255);
}

TEST(Instruction, OpcodeTable) {
  std::string names, abx, asbx;
  for (int op = 0; op < kNumOpCodes; ++op) {
    const OpInfo* info = OpInfoOf(op);
    ASSERT_NE(info, nullptr) << op;
    names += std::string(info->Name) + " ";
    if (info->Form == OpForm::ABx) abx += std::string(info->Name) + " ";
    if (info->Form == OpForm::AsBx) asbx += std::string(info->Name) + " ";
  }
  EXPECT_EQ(names,
            "MOVE MOVEN ADD SUB MUL DIV MOD POW UNM NOT LEN LOADNIL GETUPVAL SETUPVAL RETURN VARARG CLOSE TEST "
            "TFORLOOP JMP GETGLOBAL LOADK SETGLOBAL CLOSURE NOP FORLOOP FORPREP LOADBOOL GETTABLE GETTABLEKS "
            "SETTABLE SETTABLEKS NEWTABLE SELF CONCAT EQ LT LE TESTSET CALL TAILCALL SETLIST ");
  EXPECT_EQ(abx, "GETGLOBAL LOADK SETGLOBAL CLOSURE ");
  EXPECT_EQ(asbx, "JMP NOP FORLOOP FORPREP ");
  // 42 is the first number past the table, 63 the largest the opcode field can hold.
  EXPECT_EQ(OpInfoOf(42), nullptr);
  EXPECT_EQ(OpInfoOf(63), nullptr);
  EXPECT_EQ(OpInfoOf(-1), nullptr);
}

}  // namespace
}  // namespace oa
