// The language's arithmetic, concatenation, equality and ordering, shared
// by the instruction handlers, the host API, the list sorter and, for
// constant folding, the compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "oa/code/opcode.h"
#include "oa/vm/oastate.h"

namespace oa {

// a op b for the arithmetic opcodes ADD .. POW; any other opcode is a host
// fault ("should not reach here").
double numberArith(OpCode op, double a, double b);
// The language's %: the remainder of a / b with the sign of a, plus b when
// either operand is negative.
double oaModulo(double a, double b);
// Arithmetic with an operand that is not a number: the operands' common
// metamethod, else numeric strings converted, else the error "cannot
// perform <op> operation between <type> and <type>".
LValue objectArith(LState& L, OpCode op, const LValue& a, const LValue& b);
// Unary minus by the same rules; "__unm undefined" when none applies.
LValue unaryMinus(LState& L, const LValue& v);
// The concatenation of the n values in slots last - n + 1 .. last, joined
// from the right: runs of strs and nums into one new str, other pairs
// through "__concat".
LValue stringConcat(LState& L, std::int64_t n, std::int64_t last);
// The n values from `first` on joined in one new str when they are all
// strs and nums and there are at most a few of them; nil otherwise.
LValue plainConcat(Heap& heap, const LValue* first, std::int64_t n);
// The join of the two values from `two` on when they are a str of one to
// eight bytes and an integer num from 0 to 10^8 - 1 (a key being made from
// a count), in a new str that cannot fail to be made; null otherwise, and
// when only an allocation that may fail would make it.
LString* JoinShortStrAndCount(Heap& heap, const LValue* two) noexcept;
// Equality; "__eq" is consulted for two distinct lists or userdata unless raw.
bool equals(LState& L, const LValue& a, const LValue& b, bool raw);
// a < b and a <= b; "attempt to compare <type> with <type>" when the
// operands cannot be ordered.
bool lessThan(LState& L, const LValue& a, const LValue& b);
bool lessEqual(LState& L, const LValue& a, const LValue& b);
// The comparison metamethod both operands share: 1 (true) or 0 (false),
// -1 when they share none.
int objectRational(LState& L, const LValue& a, const LValue& b, MetaEvent event);
// As objectRational, raising the compare error when they share none.
bool objectRationalWithError(LState& L, const LValue& a, const LValue& b, MetaEvent event);

}  // namespace oa
