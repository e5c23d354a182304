#include "oa/vm/oaarith.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/core/digits.h"
#include "common/core/shortcopy.h"
#include "oa/value/oautil.h"

namespace oa {

namespace {

// Calls a metamethod for exactly one result through the state's Call.
template <typename... Args>
LValue callMeta(LState& L, const LValue& m, const Args&... args) {
  L.reg.Push(m);
  (L.reg.Push(args), ...);
  L.Call(static_cast<int>(sizeof...(Args)), 1);
  return L.reg.Pop();
}

// Whether x is an integer of at most 15 digits, whose text is its digits
// (and a sign); its value in i.
bool smallInteger(double x, std::int64_t& i) {
  if (!(x > -1e15 && x < 1e15)) return false;
  i = static_cast<std::int64_t>(x);
  return static_cast<double>(i) == x;
}

// The text of a num as LNumberText writes it, in `buffer`; for an
// integer of at most 15 digits (the usual part of a concatenation: a
// counter, an index) written at once from the buffer's end, two digits a
// step. The text's first byte, and its length in n.
const char* numberText(double x, char (&buffer)[kNumberTextMax], std::size_t& n) {
  std::int64_t i = 0;
  if (!smallInteger(x, i)) {
    n = LNumberText(x, buffer);
    return buffer;
  }
  char* const end = buffer + kNumberTextMax;
  char* p = core::WriteDecimal(end, static_cast<std::uint64_t>(i < 0 ? -i : i));
  if (i < 0) *--p = '-';
  n = static_cast<std::size_t>(end - p);
  return p;
}

MetaEvent arithEvent(OpCode op) {
  switch (op) {
    case OpCode::ADD: return MetaEvent::kAdd;
    case OpCode::SUB: return MetaEvent::kSub;
    case OpCode::MUL: return MetaEvent::kMul;
    case OpCode::DIV: return MetaEvent::kDiv;
    case OpCode::MOD: return MetaEvent::kMod;
    default: return MetaEvent::kPow;
  }
}

// A str that reads as a number becomes that number.
LValue toNumberIfNumeric(const LValue& v) {
  if (auto [text, ok] = v.assertString(); ok) {
    if (auto n = parseNumber(text)) return LValue::Number(*n);
  }
  return v;
}

bool isStrOrNum(const LValue& v) { return v.Type() == LValueType::kString || v.Type() == LValueType::kNumber; }

[[noreturn]] void compareError(LState& L, const LValue& a, const LValue& b) {
  L.RaiseError("attempt to compare %v with %v", String(a.Type()), String(b.Type()));
}

}  // namespace

double oaModulo(double a, double b) {
  const double r = std::fmod(a, b);
  return a < 0 || b < 0 ? r + b : r;
}

double numberArith(OpCode op, double a, double b) {
  switch (op) {
    case OpCode::ADD: return a + b;
    case OpCode::SUB: return a - b;
    case OpCode::MUL: return a * b;
    case OpCode::DIV: return a / b;
    case OpCode::MOD: return oaModulo(a, b);
    case OpCode::POW: return std::pow(a, b);
    default: throw std::logic_error("should not reach here");
  }
}

LValue objectArith(LState& L, OpCode op, const LValue& a, const LValue& b) {
  const MetaEvent event = arithEvent(op);
  const LValue m = L.metaOp2(a, b, event);
  if (m.Type() == LValueType::kProc) return callMeta(L, m, a, b);
  const LValue x = toNumberIfNumeric(a);
  const LValue y = toNumberIfNumeric(b);
  if (x.Type() == LValueType::kNumber && y.Type() == LValueType::kNumber) {
    return LNumber2I(numberArith(op, x.num(), y.num()));
  }
  // The operator's name is its event's without the underscores.
  L.RaiseError("cannot perform %v operation between %v and %v", MetaEventName(event).substr(2), String(x.Type()),
               String(y.Type()));
}

LValue unaryMinus(LState& L, const LValue& v) {
  if (v.Type() == LValueType::kNumber) return LNumber2I(-v.num());
  const LValue m = L.metaOp1(v, MetaEvent::kUnm);
  if (m.Type() == LValueType::kProc) return callMeta(L, m, v);
  const LValue n = toNumberIfNumeric(v);
  if (n.Type() == LValueType::kNumber) return LNumber2I(-n.num());
  L.RaiseError("__unm undefined");
}

LString* JoinShortStrAndCount(Heap& heap, const LValue* two) noexcept {
  // Whole words are read and written past the bytes that count: a pooled
  // str of one byte or more lies in a cell of at least 48 bytes, 16 of
  // them for its text. The sanitizer's builds allocate each record as it is.
  if constexpr (!Heap::kPooled) return nullptr;
  if (two[0].Type() != LValueType::kString || two[1].Type() != LValueType::kNumber) return nullptr;
  // One conversion tells the range and the integer: outside the 64-bit
  // range, and for not-a-number, it gives -2^63.
  const double x = two[1].num();
  const std::int64_t i = LNumberToInt(x);
  if (static_cast<std::uint64_t>(i) >= 100000000 || static_cast<double>(i) != x) return nullptr;
  const auto u = static_cast<std::uint32_t>(i);
  const LString* const s = two[0].ObjectAs<LString>();
  const std::size_t n = s->size();
  if (n - 1 >= 8) return nullptr;
  int count = 0;
  const std::uint64_t digits = LeadingDigits(u, count);
  const std::size_t size = n + static_cast<std::size_t>(count);
  LString* const r = heap.TryNewSized<LString>(size, size);
  if (r == nullptr) return nullptr;
  char* const out = reinterpret_cast<char*>(r + 1);
  std::memcpy(out, s->data(), 8);
  std::memcpy(out + n, &digits, 8);
  return r;
}

static LValue fewPartsConcat(Heap& heap, const LValue* first, std::int64_t n);

LValue plainConcat(Heap& heap, const LValue* first, std::int64_t n) {
  // A str and an integer after it (a name and its counter, the commonest
  // join in a loop): the digits written straight into the new str.
  std::int64_t i = 0;
  if (n == 2 && first[1].Type() == LValueType::kNumber && smallInteger(first[1].num(), i)) {
    if (auto [s, ok] = first[0].assertString(); ok) {
      const std::uint64_t u = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      const std::size_t size = s.size() + static_cast<std::size_t>(core::DecimalDigits(u)) + (i < 0 ? 1 : 0);
      return LValue(LString::MakeWith(heap, size, [&](char* out) {
        core::CopyShort(out, s.data(), s.size());
        char* const digits = core::WriteDecimal(out + size, u);
        if (i < 0) digits[-1] = '-';
      }));
    }
  }
  return fewPartsConcat(heap, first, n);
}

// The usual case of plainConcat, a few strs and nums: their texts in one
// allocation. Out of line, so that the join above does not pay for this
// one's frame.
[[gnu::noinline]] static LValue fewPartsConcat(Heap& heap, const LValue* first, std::int64_t n) {
  constexpr std::int64_t kFewParts = 8;
  if (n > kFewParts || n < 1) return LNil;
  const char* text[kFewParts];
  std::size_t length[kFewParts];
  char numbers[kFewParts][kNumberTextMax];
  std::size_t size = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const LValue& v = first[i];
    if (auto [s, ok] = v.assertString(); ok) {
      text[i] = s.data();
      length[i] = s.size();
    } else if (v.Type() == LValueType::kNumber) {
      text[i] = numberText(v.num(), numbers[i], length[i]);
    } else {
      return LNil;
    }
    size += length[i];
  }
  return LValue(LString::MakeWith(heap, size, [&](char* out) {
    for (std::int64_t i = 0; i < n; ++i) {
      core::CopyShort(out, text[i], length[i]);
      out += length[i];
    }
  }));
}

LValue stringConcat(LState& L, std::int64_t n, std::int64_t last) {
  const std::int64_t first = last - n + 1;
  if (first >= 0 && last < L.reg.Capacity()) {
    if (const LValue r = plainConcat(L.heap(), L.reg.array.get() + first, n); !r.IsNil()) return r;
  }
  LValue acc = L.reg.Get(last);
  std::int64_t k = n - 1;  // values still left of acc: slots first .. first + k - 1
  while (k >= 1) {
    const LValue left = L.reg.Get(first + k - 1);
    if (isStrOrNum(left) && isStrOrNum(acc)) {
      std::int64_t j = k - 1;
      while (j > 0 && isStrOrNum(L.reg.Get(first + j - 1))) --j;
      std::string text;
      for (std::int64_t i = j; i < k; ++i) {
        const LValue v = L.reg.Get(first + i);
        if (auto [s, ok] = v.assertString(); ok) {
          text += s;
        } else {
          text += LNumberString(v.num());
        }
      }
      if (auto [s, ok] = acc.assertString(); ok) {
        text += s;
      } else {
        text += LNumberString(acc.num());
      }
      acc = LStringValue(L.heap(), text);
      k = j;
      continue;
    }
    const LValue m = L.metaOp2(left, acc, MetaEvent::kConcat);
    if (m.Type() != LValueType::kProc) {
      L.RaiseError("cannot perform concat operation between %v and %v", String(left.Type()), String(acc.Type()));
    }
    acc = callMeta(L, m, left, acc);
    --k;
  }
  return acc;
}

int objectRational(LState& L, const LValue& a, const LValue& b, MetaEvent event) {
  const LValue m1 = L.metaOp1(a, event);
  if (m1.Type() != LValueType::kProc) return -1;
  const LValue m2 = L.metaOp1(b, event);
  if (m2.Object() != m1.Object()) return -1;
  return LVAsBool(callMeta(L, m1, a, b)) ? 1 : 0;
}

bool objectRationalWithError(LState& L, const LValue& a, const LValue& b, MetaEvent event) {
  const int r = objectRational(L, a, b, event);
  if (r < 0) compareError(L, a, b);
  return r == 1;
}

bool equals(LState& L, const LValue& a, const LValue& b, bool raw) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case LValueType::kNil: return true;
    case LValueType::kBool: return a.boolean() == b.boolean();
    case LValueType::kNumber: return a.num() == b.num();
    case LValueType::kString: return a.assertString().first == b.assertString().first;
    case LValueType::kList:
    case LValueType::kUserData:
      if (a.Object() == b.Object()) return true;
      return !raw && objectRational(L, a, b, MetaEvent::kEq) == 1;
    default: return a.Object() == b.Object();
  }
}

bool lessThan(LState& L, const LValue& a, const LValue& b) {
  if (a.Type() == LValueType::kNumber) {
    if (b.Type() != LValueType::kNumber) compareError(L, a, b);
    return a.num() < b.num();
  }
  if (a.Type() != b.Type()) compareError(L, a, b);
  if (a.Type() == LValueType::kString) return strCmp(a.assertString().first, b.assertString().first) < 0;
  return objectRationalWithError(L, a, b, MetaEvent::kLt);
}

bool lessEqual(LState& L, const LValue& a, const LValue& b) {
  if (a.Type() == LValueType::kNumber) {
    if (b.Type() != LValueType::kNumber) compareError(L, a, b);
    return a.num() <= b.num();
  }
  if (a.Type() != b.Type()) compareError(L, a, b);
  if (a.Type() == LValueType::kString) return strCmp(a.assertString().first, b.assertString().first) <= 0;
  const int r = objectRational(L, a, b, MetaEvent::kLe);
  if (r >= 0) return r == 1;
  return !objectRationalWithError(L, b, a, MetaEvent::kLt);
}

}  // namespace oa
