/*
 * Implements the global procs that scripts call without a prefix. Each proc reads its arguments
 * from the state's stack by position, leaves its results on top and returns how many there are;
 * argument errors are raised by the Check and Opt helpers and do not return. Procs that need no
 * upvalue are listed in kBaseProcs, while OpenBase builds the iterator factories as closures over
 * their step procs. OpenBase also stores the constants and version texts in the same globals list.
 * The loading procs share loadaux, which turns a load failure into nil and a text, whereas run
 * raises it.
 */
#include "oa/lib/oalibbase.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/options.h"
#include "oa/api/oaload.h"
#include "oa/comp/oalog.h"
#include "oa/lib/oacfg.h"
#include "oa/lib/oainit.h"
#include "oa/lib/oalibstr.h"
#include "oa/oap/parser.h"
#include "oa/oap/reader.h"

namespace oa {

namespace {

// ---- errors and protected calls ----

int baseAssert(LState& L) {
  if (!ToBool(L, 1)) {
    // The message is read only on failure, so assert(true, 5) passes its arguments through while
    // assert(false, 5) is an argument error.
    const std::string_view msg = OptString(L, 2, "assertion failed!");
    L.RaiseError(msg);
  }
  // Nothing is pushed: the arguments are still the whole stack and become the results.
  return static_cast<int>(GetTop(L));
}

int baseError(LState& L) {
  const LValue v = CheckAny(L, 1);
  const std::int64_t level = OptInt(L, 2, 1);
  // The clamp comes before the narrowing cast, which could otherwise turn a huge level into an
  // unrelated one: 5000000000 becomes 2147483647 and -3 becomes 0. Level 0 adds no position to the
  // message.
  L.Error(v, static_cast<int>(std::clamp<std::int64_t>(level, 0, std::numeric_limits<int>::max())));
}

int basePCall(LState& L) {
  CheckProc(L, 1);
  // For pcall(f, 1, 2) the top is 3, so 2 arguments are passed. The -1 keeps however many results
  // f returns.
  if (auto err = L.PCall(static_cast<int>(GetTop(L) - 1), -1, nullptr)) {
    Push(L, LFalse);
    Push(L, err->Object.get());
    return 2;
  }
  // The call consumed the proc and its arguments, so only its results are left. With 3 and "r" on
  // the stack, true goes in below them and 3 values are returned.
  Insert(L, LTrue, 1);
  return static_cast<int>(GetTop(L));
}

int baseXPCall(LState& L) {
  CheckProc(L, 1);
  LProc* handler = CheckProc(L, 2);
  // f is called from a copy above the handler, which stays on the stack
  // (and alive) for the whole call.
  SetTop(L, 2);
  // The stack is now f, handler, f; the call consumes just the upper copy.
  Push(L, Get(L, 1));
  if (auto err = L.PCall(0, -1, handler)) {
    Push(L, LFalse);
    Push(L, err->Object.get());
    return 2;
  }
  // True overwrites the handler, directly below the results. For two results the stack is f, true,
  // 1, 2 and the top is 4, so 3 values are returned and f stays out.
  Replace(L, 2, LTrue);
  return static_cast<int>(GetTop(L) - 1);
}

// ---- select, numbers, types ----

int baseSelect(LState& L) {
  CheckTypes(L, 1, {LValueType::kNumber, LValueType::kString});
  // The count includes the selector itself, hence the count - 1 for "#".
  const std::int64_t count = GetTop(L);
  // Strs are handled before CheckInt, so a digit text such as "2" is refused as an invalid string
  // and not read as an index.
  if (auto [text, isStr] = Get(L, 1).assertString(); isStr) {
    if (text != "#") ArgError(L, 1, "invalid string '" + std::string(text) + "'");
    Push(L, LValue::Number(static_cast<double>(count - 1)));
    return 1;
  }
  const std::int64_t n = CheckInt(L, 1);
  // The wanted values already lie on top of the stack, so returning their number is enough. For
  // select(2, 'a', 'b', 'c') the count is 4 and the top 2 values, "b" and "c", are the results.
  if (n >= 1) return n >= count ? 0 : static_cast<int>(count - n);
  // The bound is the full count, so the selector can be reached too: select(-3, 'a', 'b') returns
  // -3, "a" and "b".
  if (n < 0 && n >= -count) return static_cast<int>(-n);
  ArgError(L, 1, "index out of range");
}

// The digit value of a byte in the bases up to 36, or 36 for none.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Even base 36 ends at digit 35, so the caller's test against the base refuses this value in
  // every base.
  return 36;
}

// A signed 64-bit integer in the base (0: by prefix, "0x" hexadecimal, a
// leading "0" octal, else decimal), as a num.
std::optional<double> integerText(std::string_view s, std::int64_t base) {
  if (base != 0 && (base < 2 || base > 36)) return std::nullopt;
  bool negative = false;
  // One sign at most is removed; a second one fails later as a digit.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (base == 0) {
    // The prefix is recognized in base 0 only. In base 16 the "x" of "0x1F" counts as digit 33 and
    // the text is refused.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
      // The leading "0" stays in the text as a harmless digit: "017" gives 0, then 1, then 15. A
      // lone "0" is read as decimal.
      base = 8;
    } else {
      base = 10;
    }
  }
  // Catches a text that had nothing after its sign or its "0x".
  if (s.empty()) return std::nullopt;
  // The magnitude is collected without a sign, and the negative side reaches one further: 2^63
  // against 2^63 - 1.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t acc = 0;
  for (const char c : s) {
    const auto d = static_cast<std::uint64_t>(digitValue(c));
    if (d >= static_cast<std::uint64_t>(base)) return std::nullopt;
    // Tests for overflow before multiplying, since the product itself could wrap. In base 10 with
    // acc = 922337203685477580 and the positive limit, digit 7 gives a quotient of
    // 922337203685477580 and passes; digit 8 gives 922337203685477579 and is refused.
    if (acc > (limit - d) / static_cast<std::uint64_t>(base)) return std::nullopt;
    acc = acc * static_cast<std::uint64_t>(base) + d;
  }
  // The text is read as an integer, and integers have no negative zero.
  const auto x = static_cast<double>(acc);
  return negative && acc != 0 ? -x : x;
}

// A decimal floating-point text: optional sign, digits with one ".",
// optional exponent.
std::optional<double> decimalText(std::string_view s) {
  // The form is checked by hand before strtod is called, because strtod would also take
  // hexadecimal, "inf" and "nan" and would stop quietly at the first byte it can't use.
  std::size_t i = 0;
  // Moves i past a run of digits and returns its length, so that callers can tell an empty run.
  auto digits = [&s, &i] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  // The point must follow the first digits. "1e3.5" does contain one, but is refused here at the
  // "e".
  if (i >= s.size() || s[i] != '.') return std::nullopt;
  ++i;
  mantissa += digits();
  // ".5" and "5." have a digit on one side and pass; "." alone doesn't.
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // Anything left over refuses the whole text, as the second point in "1.5.1".
  if (i != s.size()) return std::nullopt;
  // strtod needs a terminating zero, which a view into a longer text doesn't provide.
  const std::string text(s);
  // strtod sets errno on a range error but doesn't clear it on success, so an older ERANGE would
  // be taken for its own.
  errno = 0;
  const double x = std::strtod(text.c_str(), nullptr);
  // Only overflow is refused. Underflow may report ERANGE as well, but its zero or tiny result is
  // kept.
  if (errno == ERANGE && std::isinf(x)) return std::nullopt;
  return x;
}

}  // namespace

std::optional<double> numberFromText(std::string_view text, std::int64_t base) {
  constexpr std::string_view kBlanks = " \n\t";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  // A non-blank byte exists here, so the second search can't fail. For " 42" and a tab, first is 1
  // and last is 2, which leaves 2 bytes.
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  // An exponent without a point goes the integer way: "1e3" is refused in base 10, but in base 16
  // it reads as 256 + 224 + 3 = 483.
  return text.find('.') != std::string_view::npos ? decimalText(text) : integerText(text, base);
}

namespace {

int baseToNumber(LState& L) {
  // The base is checked first and for nums too, so a wrong second argument is an error even where
  // the base isn't used.
  const std::int64_t base = OptInt(L, 2, 10);
  const LValue v = CheckAny(L, 1);
  if (v.Type() == LValueType::kNumber) {
    Push(L, v);
    return 1;
  }
  // Stays empty for values that are neither num nor str, which then give nil without an error.
  std::optional<double> x;
  if (auto [text, ok] = v.assertString(); ok) x = numberFromText(text, base);
  Push(L, x ? LValue::Number(*x) : LNil);
  return 1;
}

int baseToString(LState& L) {
  // The value goes out as ToStringMeta returns it: a "__tostring" that returns 42 makes tostring
  // return a num.
  Push(L, ToStringMeta(L, CheckAny(L, 1)));
  return 1;
}

int baseType(LState& L) {
  Push(L, NewString(L, String(CheckAny(L, 1).Type())));
  return 1;
}

// ---- lists and iteration ----

int baseUnpack(LState& L) {
  const LOAList* list = CheckOAList(L, 1);
  const std::int64_t i = OptInt(L, 2, 1);
  const std::int64_t j = OptInt(L, 3, list->Len());
  // Settles the empty range first; the unsigned subtraction below relies on j >= i.
  if (j < i) return 0;
  // The count can exceed the int64 range (i = -2^63, j = 2^63 - 1); it is
  // checked against the free slots before anything is pushed.
  const std::uint64_t span = static_cast<std::uint64_t>(j) - static_cast<std::uint64_t>(i);
  const auto free = static_cast<std::uint64_t>(L.reg.Capacity() - L.reg.top);
  // span is one less than the count, so equality is already too many: with 10 free slots, 1 to 10
  // gives span 9 and fits, 1 to 11 gives 10 and is refused.
  if (span >= free) L.RaiseError("too many results to unpack");
  const auto slots = static_cast<std::int64_t>(list->SlotCount());
  // The loop leaves after pushing j instead of testing k <= j, so k is never incremented past the
  // largest int64.
  for (std::int64_t k = i;; ++k) {
    // Only the array slots are read, and each index outside them yields nil: unpack({1, 2}, 0, 2)
    // returns nil, 1, 2.
    Push(L, k >= 1 && k <= slots ? list->GetSlot(static_cast<std::size_t>(k - 1)) : LNil);
    if (k == j) break;
  }
  return static_cast<int>(span + 1);
}

int baseNext(LState& L) {
  LOAList* list = CheckOAList(L, 1);
  // A missing second argument reads as nil, the key that starts the walk.
  auto [k, v] = list->Next(Get(L, 2));
  if (k.IsNil()) {
    Push(L, LNil);
    return 1;
  }
  Push(L, k);
  Push(L, v);
  return 2;
}

int pairsaux(LState& L) {
  LOAList* list = CheckOAList(L, 1);
  auto [k, v] = list->Next(Get(L, 2));
  // Takes the same step as next, but ends with no result at all instead of one nil.
  if (k.IsNil()) return 0;
  Push(L, k);
  Push(L, v);
  return 2;
}

// The factories' three results: the step proc (upvalue 1), the list and
// the first control value.
int iteration(LState& L, const LValue& start) {
  // The check runs inside the factory, so a wrong argument is reported for pairs or ipairs and not
  // later for the step proc.
  const LValue list(CheckOAList(L, 1));
  // The step proc is made once in OpenBase, so two calls of pairs return the same one.
  Push(L, Get(L, UpvalueIndex(1)));
  Push(L, list);
  Push(L, start);
  return 3;
}

int basePairs(LState& L) { return iteration(L, LNil); }

int ipairsaux(LState& L) {
  const LOAList* list = CheckOAList(L, 1);
  const std::int64_t i = CheckInt(L, 2);
  // The control value is the index handed out last, which is also the zero-based slot of the next
  // element: control 0 reads slot 0 and returns index 1. Values outside the slots end the loop.
  if (i < 0 || i >= static_cast<std::int64_t>(list->SlotCount())) return 0;
  const LValue v = list->GetSlot(static_cast<std::size_t>(i));
  // The first hole ends the walk, even if later slots hold values.
  if (v.IsNil()) return 0;
  Push(L, LValue::Number(static_cast<double>(i + 1)));
  Push(L, v);
  return 2;
}

int baseIpairs(LState& L) { return iteration(L, LValue::Number(0)); }

int baseKeys(LState& L) {
  LOAList* list = CheckOAList(L, 1);
  std::int64_t n = 0;
  // Counts what ForEachStrDict visits and not the array part: {1, 2, 3, a = 1, b = 2} gives 2.
  list->ForEachStrDict([&n](const LValue&, const LValue&) { ++n; });
  Push(L, LValue::Number(static_cast<double>(n)));
  return 1;
}

int baseRawEqual(LState& L) {
  const LValue a = CheckAny(L, 1);
  const LValue b = CheckAny(L, 2);
  Push(L, LValue::Bool(RawEqual(a, b)));
  return 1;
}

int baseRawGet(LState& L) {
  const LOAList* list = CheckOAList(L, 1);
  Push(L, list->RawGet(CheckAny(L, 2)));
  return 1;
}

int baseRawSet(LState& L) {
  LOAList* list = CheckOAList(L, 1);
  const LValue key = CheckAny(L, 2);
  // The value has to be present, though it may be nil: rawset(t, 'k') is an argument error.
  const LValue v = CheckAny(L, 3);
  L.RawSet(list, key, v);
  return 0;
}

// ---- metalists and environments ----

int baseSetMetalist(LState& L) {
  // A missing second argument counts as nil, so setmetalist(t) removes the metalist.
  CheckTypes(L, 2, {LValueType::kNil, LValueType::kList});
  const LValue v = Get(L, 1);
  if (v.IsNil()) L.RaiseError("can not set metalist to a nil object.");
  // Any value but nil under "__metalist" locks the metalist, false included. The raw read keeps a
  // metalist of the metalist from answering.
  if (const LOAList* mt = L.metalist(v, true).As<LOAList>(); mt != nullptr && !mt->RawGetString("__metalist").IsNil()) {
    L.RaiseError("can not change a protected metalist");
  }
  L.SetMetalist(v, Get(L, 2));
  Push(L, v);
  return 1;
}

// The frame `level` frames up from the running one along the parent links
// (tail calls not counted), or null past the bottom frame.
callFrame* frameUp(LState& L, std::int64_t level) {
  callFrame* f = L.currentFrame;
  // Level 0 is the base proc that is running and level 1 its caller. The null test ends the walk
  // early for a level such as 50.
  for (std::int64_t i = 0; i < level && f != nullptr; ++i) f = f->Parent;
  return f;
}

LValue levelOrProc(LState& L) {
  const LValue f = Get(L, 1);
  return f.IsNil() ? LValue::Number(1) : f;
}

int baseGetFEnv(LState& L) {
  const LValue f = levelOrProc(L);
  const LValue globals = Get(L, GlobalsIndex);
  if (const LProc* p = f.As<LProc>()) {
    // A proc with IsG set is answered with the globals, never with its own Env.
    Push(L, p->IsG ? globals : LValue(p->Env));
  } else if (f.Type() == LValueType::kNumber) {
    const std::int64_t level = LNumberToInt(f.num());
    // Level 0 and below mean the state's own environment, not a frame.
    if (level <= 0) {
      Push(L, LValue(L.Env));
    } else {
      const callFrame* frame = frameUp(L, level);
      Push(L, frame != nullptr && !frame->Fn->IsG ? LValue(frame->Fn->Env) : globals);
    }
  } else {
    Push(L, globals);
  }
  return 1;
}

int baseSetFEnv(LState& L) {
  // The environment is checked before the target, so setfenv(1) complains about argument 2.
  LOAList* env = CheckOAList(L, 2);
  const LValue f = levelOrProc(L);
  LProc* target = nullptr;
  if (LProc* p = f.As<LProc>(); p != nullptr && !p->IsG) {
    target = p;
  } else if (f.Type() == LValueType::kNumber) {
    const std::int64_t level = LNumberToInt(f.num());
    if (level <= 0) {
      L.Env = env;
      return 0;
    }
    if (callFrame* frame = frameUp(L, level); frame != nullptr && !frame->Fn->IsG) target = frame->Fn;
  }
  // Reached with no target for an IsG proc, for a level that is too deep or belongs to one, and
  // for values of other types.
  if (target == nullptr) L.RaiseError("can not change the environment of given object");
  target->Env = env;
  // The proc may be old and the list young. Without the barrier, a young collection could free a
  // list that the proc still refers to.
  L.heap().Barrier(target, env);
  // For a level, this returns the proc that was found in that frame.
  Push(L, LValue(target));
  return 1;
}

int basePrintRegs(LState& L) {
  L.printReg(stderr);
  return 0;
}

// ---- chunk loading ----

// The loaded proc, or nil and the error's text.
int loadaux(LState& L, const ApiResult<LProc*>& loaded) {
  // A failed load is a normal result here: the script gets nil and the error value and has to test
  // for them.
  if (!loaded) {
    Push(L, LNil);
    Push(L, loaded.Err->Object.get());
    return 2;
  }
  Push(L, LValue(loaded.Value));
  return 1;
}

int baseLoad(LState& L) {
  CheckProc(L, 1);
  const std::string name(OptString(L, 2, "?"));
  // The depth to return to before each round; without it every piece would stay on the stack until
  // the loading ends.
  const std::int64_t args = GetTop(L);
  std::string text;
  for (;;) {
    SetTop(L, args);
    // The reader is called from a copy, because the call consumes what it calls and argument 1 is
    // needed in the next round.
    Push(L, Get(L, 1));
    L.Call(0, 1);
    const LValue piece = Get(L, -1);
    // Both nil and an empty str end the text. The chunk is compiled only after the last piece has
    // arrived.
    if (piece.IsNil()) break;
    if (auto [s, isStr] = piece.assertString(); isStr) {
      if (s.empty()) break;
      text += s;
    } else if (piece.Type() == LValueType::kNumber) {
      text += LNumberString(piece.num());
    } else {
      Push(L, LNil);
      Push(L, NewString(L, "reader proc must return a string"));
      return 2;
    }
  }
  return loadaux(L, Load(L, text, name));
}

int baseLoadFile(LState& L) {
  // Only a call without arguments reads standard input; loadfile(nil) has one and fails the str
  // check below.
  if (GetTop(L) == 0) {
    core::FdSource in(0);
    core::BufReader reader(in, oap::kReadBufferSize);
    return loadaux(L, Load(L, reader, "<stdin>"));
  }
  const std::string name(CheckString(L, 1));
  core::Result<oap::FileReader> file = oap::FileReader::Open(name);
  if (!file) {
    Push(L, LNil);
    Push(L, NewString(L, "can not open file: " + name));
    return 2;
  }
  core::BufReader reader(*file, oap::kReadBufferSize);
  return loadaux(L, Load(L, reader, name));
}

int baseLoadString(LState& L) {
  const std::string text(CheckString(L, 1));
  const std::string name(OptString(L, 2, "<string>"));
  return loadaux(L, Load(L, text, name));
}

int baseRun(LState& L) {
  const std::string name = ToString(L, 1);
  ApiResult<LProc*> loaded = LoadFile(L, name);
  // The failure's own text, with no position: the chunk never ran.
  if (!loaded) L.Error(loaded.Err->Object.get(), 0);
  // Remembers the arguments below the results. run('two.oa') starts with 1 value and ends with 3
  // after a chunk that returns 1, 2, so 2 are returned.
  const std::int64_t before = GetTop(L);
  Push(L, LValue(loaded.Value));
  L.Call(0, -1);
  return static_cast<int>(GetTop(L) - before);
}

// ---- output and logging ----

// The texts of every argument ("__tostring" applied), joined by sep.
std::string argumentTexts(LState& L, std::string_view sep) {
  std::string text;
  const std::int64_t n = GetTop(L);
  for (std::int64_t i = 1; i <= n; ++i) {
    if (i > 1) text += sep;
    // "__tostring" may run script code and raise an error, which leaves before the caller has
    // written or logged anything.
    text += ToStringMeta(L, Get(L, i)).String();
  }
  return text;
}

int basePut(LState& L) {
  const std::string line = argumentTexts(L, "\t") + "\n";
  // Writes by length, so a zero byte inside a str doesn't cut the line short.
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

// One message of every argument's text, sent under the id with one key.
int logArguments(LState& L, void (*log)(std::string_view, std::initializer_list<std::string_view>),
                 std::string_view id) {
  const std::string msg = argumentTexts(L, "");
  // The list only views msg, so the views are good for the duration of this call.
  log(id, {"msg", msg});
  return 0;
}

int baseLogInfo(LState& L) { return logArguments(L, Lgi, "baseInfo"); }
int baseLogWarning(LState& L) { return logArguments(L, Lgw, "baseWarning"); }
int baseLogError(LState& L) { return logArguments(L, Lge, "baseError"); }
int baseLogDebug(LState& L) { return logArguments(L, Lgd, "baseDebug"); }

constexpr std::string_view kHelpNotice = "Run kiv-oa -h for the command's options, -Xhelp for the extended ones.";

int baseHelp(LState&) {
  const Settings s = CurrentSettings();
  // The process's own option set holds no options, so no option lines
  // follow the usage text.
  const core::FlagSet none("");
  std::string text = core::HelpPage(kInterpreterName, kInterpreterVersion, s.VERDATE, s.UsageText, none);
  text += s.ReferenceText;
  text += "\n";
  text += kHelpNotice;
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// ---- termination and memory ----

}  // namespace

int baseGetMetalist(LState& L) {
  Push(L, L.GetMetalist(CheckAny(L, 1)));
  return 1;
}

int baseTerm(LState& L) {
  // The status is checked before anything is closed, so a wrong argument
  // leaves the state as it was.
  const std::int64_t status = OptInt(L, 1, 0);
  // Closing comes first because it still has work to do, such as removing the state's temporary
  // files.
  L.Close();
  // _Exit doesn't flush the standard streams and runs no exit handlers, so buffered output would
  // be lost without this.
  std::fflush(nullptr);
  // The mask gives 3 for 259 and 255 for -1.
  std::_Exit(static_cast<int>(status & 0xff));
}

namespace {

int baseCollectGarbage(LState& L) {
  L.heap().Collect();
  return 0;
}

// bye, quit and stop share one function, yet each row becomes a proc of its own, so they don't
// compare as equal. pairs, ipairs, gmatch and gfind are absent because they need upvalues.
constexpr LibProc kBaseProcs[] = {
    {"assert", baseAssert},
    {"bye", baseTerm},
    {"collectgarbage", baseCollectGarbage},
    {"error", baseError},
    {"getfenv", baseGetFEnv},
    {"getmetalist", baseGetMetalist},
    {"help", baseHelp},
    {"keys", baseKeys},
    {"load", baseLoad},
    {"loadfile", baseLoadFile},
    {"loadstring", baseLoadString},
    {"logd", baseLogDebug},
    {"loge", baseLogError},
    {"logi", baseLogInfo},
    {"logw", baseLogWarning},
    {"next", baseNext},
    {"pcall", basePCall},
    {"_printregs", basePrintRegs},
    {"put", basePut},
    {"quit", baseTerm},
    {"rawequal", baseRawEqual},
    {"rawget", baseRawGet},
    {"rawset", baseRawSet},
    {"run", baseRun},
    {"select", baseSelect},
    {"setfenv", baseSetFEnv},
    {"setmetalist", baseSetMetalist},
    {"stop", baseTerm},
    {"tonumber", baseToNumber},
    {"tostring", baseToString},
    {"type", baseType},
    {"unpack", baseUnpack},
    {"xpcall", baseXPCall},
};

}  // namespace

LibProcs baseLibProcs() { return kBaseProcs; }

int OpenBase(LState& L) {
  const LValue globals = Get(L, GlobalsIndex);
  const Settings s = CurrentSettings();
  SetGlobal(L, "_G", globals);
  SetGlobal(L, "_VERSION", NewString(L, "kiv-oa " + std::string(kInterpreterVersion) + " " + s.VERDATE));
  SetGlobal(L, "_NAME", NewString(L, s.Name));
  RegisterModule(L, "_G", baseFuncs());

  LOAList* g = globals.As<LOAList>();
  // The step proc has to be upvalue 1, where iteration looks for it.
  g->RawSetString("ipairs", LValue(NewClosure(L, baseIpairs, {LValue(NewProc(L, ipairsaux))})));
  g->RawSetString("pairs", LValue(NewClosure(L, basePairs, {LValue(NewProc(L, pairsaux))})));
  // gmatch and gfind: one closure over the string library's match step.
  const LValue gmatch(NewClosure(L, strGmatch, {LValue(NewProc(L, strGmatchIter))}));
  g->RawSetString("gmatch", gmatch);
  g->RawSetString("gfind", gmatch);
  struct Constant {
    std::string_view name;
    double value;
  };
  // huge is the largest finite num, so it is still less than 1 / 0. small is the smallest positive
  // one, and half of it is 0.
  static constexpr Constant kConstants[] = {
      {"pi", 3.141592653589793},
      {"e", 2.718281828459045},
      {"phi", 1.618033988749895},
      {"sqrt2", 1.4142135623730951},
      {"sqrte", 1.6487212707001282},
      {"huge", std::numeric_limits<double>::max()},
      {"small", std::numeric_limits<double>::denorm_min()},
  };
  for (const Constant& c : kConstants) g->RawSetString(c.name, LValue::Number(c.value));
  Push(L, globals);
  return 1;
}

}  // namespace oa
