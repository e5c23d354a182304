/*
 * The store is checked through its public methods against words packed by hand. The first test
 * follows one store through adding, popping, patching and growing; the second builds a small store
 * for each case and checks what the two propagation steps deliver, and whether they removed the
 * last word.
 */
#include "oa/code/codestore.h"

#include <gtest/gtest.h>

#include <vector>

namespace oa {
namespace {

// Copies the span into a vector, which can be compared with ==.
std::vector<Instruction> Words(const codeStore& cs) { return {cs.List().begin(), cs.List().end()}; }
std::vector<int> Lines(const codeStore& cs) { return {cs.PosList().begin(), cs.PosList().end()}; }

TEST(CodeStore, AddPopAndSetters) {
  codeStore cs;
  EXPECT_EQ(cs.Last(), 0xFFFFFFFFu);
  EXPECT_EQ(cs.LastPC(), -1);
  EXPECT_TRUE(cs.List().empty());

  cs.AddABC(OpCode::MOVE, 1, 0, 0, 10);
  cs.AddABx(OpCode::LOADK, 2, 5, 11);
  cs.Pop();
  EXPECT_EQ(cs.LastPC(), 0);
  EXPECT_EQ(cs.At(1), ABx(OpCode::LOADK, 2, 5));  // still stored above pc
  cs.AddASbx(OpCode::JMP, 0, 3, 12);              // overwrites it, line too
  EXPECT_EQ(Words(cs), (std::vector<Instruction>{ABC(OpCode::MOVE, 1, 0, 0), ASbx(OpCode::JMP, 0, 3)}));
  EXPECT_EQ(Lines(cs), (std::vector<int>{10, 12}));
  EXPECT_EQ(cs.Last(), ASbx(OpCode::JMP, 0, 3));

  // Stored with the bias as -2 + 131071 = 131069.
  cs.SetSbx(1, -2);
  cs.SetOpCode(0, OpCode::MOVEN);
  // 511 fills all nine bits of C, so a field that spilled over would show in A or B when the word
  // is compared below.
  cs.SetC(0, 511);
  cs.SetA(0, 300);  // masked to 44
  cs.SetB(0, 9);
  EXPECT_EQ(cs.At(0), ABC(OpCode::MOVEN, 44, 9, 511));
  EXPECT_EQ(cs.At(1), ASbx(OpCode::JMP, 0, -2));
  // Only the low 18 bits change. The field is written without the bias, so it reads back as 7
  // through GetArgBx.
  cs.SetBx(1, 7);
  EXPECT_EQ(GetArgBx(cs.At(1)), 7);
  // Positions outside the stored words change nothing and read as all ones.
  cs.SetA(5, 1);
  cs.SetB(-1, 1);
  EXPECT_EQ(cs.At(5), kAllOnes);
  EXPECT_EQ(Words(cs).size(), 2u);

  // Together with the two words already there this makes 3002, well past the 1024 reserved at the
  // start, so the vectors must grow.
  for (int i = 0; i < 3000; ++i) cs.Add(ABC(OpCode::NOP, 0, 0, 0), i);
  EXPECT_EQ(cs.LastPC(), 3001);
  EXPECT_EQ(cs.PosList().back(), 2999);
}

TEST(CodeStore, Propagation) {
  struct Case {
    const char* name;
    std::vector<Instruction> code;
    bool kmv;  // PropagateKMV, else PropagateMV
    int top, reg, inc;
    // wantLastPC tells whether the word was removed: -1 after removal from a store of one word, 0
    // if it stayed. When the value stays in its register, wantSave is the old reg and wantReg is
    // reg + inc.
    int wantSave, wantReg, wantLastPC;
  } cases[] = {
      {"move into a temporary", {ABC(OpCode::MOVE, 5, 2, 0)}, true, 3, 5, 1, 2, 5, -1},
      {"move into a local stays", {ABC(OpCode::MOVE, 1, 0, 0)}, true, 3, 5, 1, 5, 6, 0},
      {"move, register-only step", {ABC(OpCode::MOVE, 3, 2, 0)}, false, 3, 4, 1, 2, 4, -1},
      {"constant into a temporary", {ABx(OpCode::LOADK, 4, 255)}, true, 3, 4, 1, 255 + 256, 4, -1},
      {"constant beyond RK range stays", {ABx(OpCode::LOADK, 4, 256)}, true, 3, 4, 1, 4, 5, 0},
      {"constant into a local stays", {ABx(OpCode::LOADK, 2, 1)}, true, 3, 4, 1, 4, 5, 0},
      {"constant, register-only step", {ABx(OpCode::LOADK, 4, 1)}, false, 3, 4, 2, 4, 6, 0},
      {"other instruction", {ABC(OpCode::ADD, 4, 1, 2)}, true, 3, 4, 1, 4, 5, 0},
      {"empty store", {}, true, 0, 0, 1, 0, 1, -1},
  };
  for (const Case& c : cases) {
    codeStore cs;
    for (Instruction w : c.code) cs.Add(w, 1);
    // No case expects -100, so a step that failed to set save would be noticed.
    int save = -100, reg = c.reg;
    if (c.kmv) {
      cs.PropagateKMV(c.top, save, reg, c.inc);
    } else {
      cs.PropagateMV(c.top, save, reg, c.inc);
    }
    EXPECT_EQ(save, c.wantSave) << c.name;
    EXPECT_EQ(reg, c.wantReg) << c.name;
    EXPECT_EQ(cs.LastPC(), c.wantLastPC) << c.name;
  }
}

}  // namespace
}  // namespace oa
