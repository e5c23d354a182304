/*
 * A constant table gives each opcode its printed name and operand form, and OpInfoOf looks it up
 * by number after a range check.
 */
#include "oa/code/opcode.h"

namespace oa {
namespace {

// Indexed by opcode number, so the rows must stand in the order of the OpCode enum.
constexpr OpInfo kOps[kNumOpCodes] = {
    {"MOVE", OpForm::ABC},       {"MOVEN", OpForm::ABC},      {"ADD", OpForm::ABC},
    {"SUB", OpForm::ABC},        {"MUL", OpForm::ABC},        {"DIV", OpForm::ABC},
    {"MOD", OpForm::ABC},        {"POW", OpForm::ABC},        {"UNM", OpForm::ABC},
    {"NOT", OpForm::ABC},        {"LEN", OpForm::ABC},        {"LOADNIL", OpForm::ABC},
    {"GETUPVAL", OpForm::ABC},   {"SETUPVAL", OpForm::ABC},   {"RETURN", OpForm::ABC},
    {"VARARG", OpForm::ABC},     {"CLOSE", OpForm::ABC},      {"TEST", OpForm::ABC},
    {"TFORLOOP", OpForm::ABC},   {"JMP", OpForm::AsBx},       {"GETGLOBAL", OpForm::ABx},
    {"LOADK", OpForm::ABx},      {"SETGLOBAL", OpForm::ABx},  {"CLOSURE", OpForm::ABx},
    {"NOP", OpForm::AsBx},       {"FORLOOP", OpForm::AsBx},   {"FORPREP", OpForm::AsBx},
    {"LOADBOOL", OpForm::ABC},   {"GETTABLE", OpForm::ABC},   {"GETTABLEKS", OpForm::ABC},
    {"SETTABLE", OpForm::ABC},   {"SETTABLEKS", OpForm::ABC}, {"NEWTABLE", OpForm::ABC},
    {"SELF", OpForm::ABC},       {"CONCAT", OpForm::ABC},     {"EQ", OpForm::ABC},
    {"LT", OpForm::ABC},         {"LE", OpForm::ABC},         {"TESTSET", OpForm::ABC},
    {"CALL", OpForm::ABC},       {"TAILCALL", OpForm::ABC},   {"SETLIST", OpForm::ABC},
};
// Breaks the build when an opcode is added without raising kNumOpCodes. It does not compare names,
// so row order has to be kept by hand.
static_assert(static_cast<int>(OpCode::SETLIST) == kNumOpCodes - 1);

}  // namespace

const OpInfo* OpInfoOf(int opcode) {
  // The six opcode bits of a word can hold up to 63, so 42 to 63 can come from a word that is no
  // instruction, such as kAllOnes.
  if (opcode < 0 || opcode >= kNumOpCodes) return nullptr;
  return &kOps[opcode];
}

}  // namespace oa
