// The host API: the operations through which host code (the libraries'
// built-in procs, the kiv-oa command, a test or any embedding program)
// works with an interpreter state.
//
//   int hostAdd(LState& L) {                  // a host proc: arguments at 1 .. GetTop
//     Push(L, LValue::Number(ToNumber(L, 1) + ToNumber(L, 2)));
//     return 1;                               // the number of results pushed
//   }
//   Register(L, "add", hostAdd);
//
// Stack indices are relative to the running frame: n >= 1 is the n-th value
// of the frame (its arguments first), -1 the topmost value, 0 no slot. The
// pseudo-indices below reach the registry, the running proc's environment,
// the globals list and the running proc's upvalues.
//
// Values held only in C++ locals stay alive until the next operation that
// calls into the machine (Call, PCall, a field read or write through a
// metamethod, ObjLen, Concat, the comparisons): collections happen only
// there. Push what must survive such a call, or hold it in a Rooted.
//
// Errors are raised as the machine raises them (a thrown ApiError, caught by
// the nearest protected call); the operations that say so return theirs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oa/value/oalist.h"
#include "oa/value/oaval.h"
#include "oa/vm/oaerror.h"
#include "oa/vm/oafunc.h"
#include "oa/vm/oastate.h"

namespace oa {

// Pseudo-indices.
inline constexpr std::int64_t RegistryIndex = -10000;  // the registry list
inline constexpr std::int64_t EnvironIndex = -10001;   // the running proc's environment (the state's without one)
inline constexpr std::int64_t GlobalsIndex = -10002;   // the globals list
// Upvalue k (from 1) of the running proc; for a host closure, its k-th
// captured value.
constexpr std::int64_t UpvalueIndex(std::int64_t k) { return GlobalsIndex - k; }

// A result of an operation that reports its failure instead of raising it.
template <typename T>
struct ApiResult {
  T Value{};  // valid when ok(); a heap object in it is not rooted
  std::optional<ApiError> Err;

  bool ok() const { return !Err; }
  explicit operator bool() const { return ok(); }
};

// ---- stack ----

// The number of values of the running frame.
std::int64_t GetTop(const LState& L);
// n >= 1: the frame keeps n values (new ones nil); 0: none; n < 0: the top
// moves by n + 1. Never below the frame.
void SetTop(LState& L, std::int64_t n);
// The value at an index; nil where there is no value.
LValue Get(const LState& L, std::int64_t n);
// Stores v at an index that holds a value (elsewhere nothing happens). The
// registry, environment and globals pseudo-indices take a list only and
// raise "registry must be a list(<kind>)", "environment must be a
// list(<kind>)" ("no calling environment" outside any proc) and "_G must be
// a list(<kind>)".
void Replace(LState& L, std::int64_t n, const LValue& v);
inline void Push(LState& L, const LValue& v) { L.reg.Push(v); }
// Removes n values from the top; "register underflow" when the frame has
// none left.
void Pop(LState& L, std::int64_t n);
// Inserts v at an index, moving the values from there up by one (0, or a
// negative index below the frame, means the frame's first slot); at or
// above the top v becomes the top value.
void Insert(LState& L, const LValue& v, std::int64_t n);
// Removes the value at an index, moving the values above it down.
void Remove(LState& L, std::int64_t n);
// Moves the n topmost values (at most all of the frame), lowest first, onto
// another state of the group; nothing when `to` is L.
void XMoveTo(LState& L, LState& to, std::int64_t n);

// ---- constructors ----

// An empty list with room for 32 array elements and 32 string keys.
LOAList* NewOAList(LState& L);
// An empty list with room for acap array elements and hcap string keys
// (negative counts are 0).
LOAList* CreateOAList(LState& L, int acap, int hcap);
// A userdata with no host value, the state's environment, no metalist.
LUserData* NewUserData(LState& L);
// A host proc of fn with the state's environment and no upvalues.
LProc* NewProc(LState& L, LGProc fn);
// The same with one closed upvalue per value, in order; fn reads value k at
// UpvalueIndex(k).
LProc* NewClosure(LState& L, LGProc fn, std::initializer_list<LValue> values);
// A str of the bytes.
inline LValue NewString(LState& L, std::string_view bytes) { return LStringValue(L.heap(), bytes); }
// Push one result of a library proc and return the count of results, 1.
inline int PushNumber(LState& L, double x) {
  Push(L, LValue::Number(x));
  return 1;
}
inline int PushText(LState& L, std::string_view text) {
  Push(L, NewString(L, text));
  return 1;
}

// ---- conversions of the value at an index ----

// False for nil and false only.
bool ToBool(const LState& L, std::int64_t n);
// A num truncated toward zero; a str read as a number and truncated (0 when
// it does not read as one); 0 for the other kinds.
std::int64_t ToInt(const LState& L, std::int64_t n);
inline std::int64_t ToInt64(const LState& L, std::int64_t n) { return ToInt(L, n); }
// A num; a str read as a number (0 when it does not read as one); 0 else.
double ToNumber(const LState& L, std::int64_t n);
// The text of a num or str; "" for the other kinds (no "__tostring").
std::string ToString(const LState& L, std::int64_t n);
// The heap object of kind T::kType at the index, or null.
template <typename T>
T* ToObject(const LState& L, std::int64_t n) {
  return Get(L, n).As<T>();
}
inline LOAList* ToOAList(const LState& L, std::int64_t n) { return ToObject<LOAList>(L, n); }
inline LProc* ToProc(const LState& L, std::int64_t n) { return ToObject<LProc>(L, n); }
inline LUserData* ToUserData(const LState& L, std::int64_t n) { return ToObject<LUserData>(L, n); }
inline LState* ToThread(const LState& L, std::int64_t n) { return ToObject<LState>(L, n); }

// ---- lists and fields ----

inline LValue RawGet(const LOAList* list, const LValue& key) { return list->RawGet(key); }
inline LValue RawGetInt(const LOAList* list, std::int64_t k) { return list->RawGetInt(k); }
// Raises "list index is NaN" and "list index is nil".
inline void RawSet(LState& L, LOAList* list, const LValue& key, const LValue& v) { L.RawSet(list, key, v); }
inline void RawSetInt(LOAList* list, std::int64_t k, const LValue& v) { list->RawSetInt(k, v); }
// Field reads and writes through "__index" and "__newindex": a str key
// (GetField, SetField) or a key of any kind (GetOAList, SetOAList).
LValue GetField(LState& L, const LValue& obj, std::string_view name);
void SetField(LState& L, const LValue& obj, std::string_view name, const LValue& v);
inline LValue GetOAList(LState& L, const LValue& obj, const LValue& key) { return L.getField(obj, key); }
inline void SetOAList(LState& L, const LValue& obj, const LValue& key, const LValue& v) { L.setField(obj, key, v); }
// GetField and SetField on the value at GlobalsIndex.
LValue GetGlobal(LState& L, std::string_view name);
void SetGlobal(LState& L, std::string_view name, const LValue& v);
template <typename Fn>
void ForEach(LOAList* list, Fn&& fn) {
  list->ForEach(fn);
}
inline std::pair<LValue, LValue> Next(LOAList* list, const LValue& key) { return list->Next(key); }
// The length: a str's bytes; else the "__len" proc's result truncated (0
// when it is not a num); else a list's Len; else 0.
std::int64_t ObjLen(LState& L, const LValue& v);
// The text of the values concatenated as the language's ".." does (with
// "__concat"); "" when the result is neither str nor num.
std::string Concat(LState& L, std::initializer_list<LValue> values);
bool LessThan(LState& L, const LValue& a, const LValue& b);
bool Equal(LState& L, const LValue& a, const LValue& b);
bool RawEqual(const LValue& a, const LValue& b);

// ---- calling ----

// SetGlobal(name, NewProc(fn)).
void Register(LState& L, std::string_view name, LGProc fn);
// Calls the value below the nargs topmost values with them; they are
// replaced by nret results (all for -1). Errors propagate.
inline void Call(LState& L, int nargs, int nret) { L.Call(nargs, nret); }
// Protected calls; see LState::PCall and LState::GPCall.
inline std::optional<ApiError> PCall(LState& L, int nargs, int nret, LProc* errfunc) {
  return L.PCall(nargs, nret, errfunc);
}
inline std::optional<ApiError> GPCall(LState& L, LGProc fn, const LValue& arg) { return L.GPCall(fn, arg); }

// What CallByParam calls and how.
struct P {
  LValue Fn;                // the value to call
  int NRet = 0;             // results wanted; -1: all
  bool Protect = false;     // through PCall
  LProc* Handler = nullptr; // the protected call's error proc
};
// Pushes Fn and the arguments and calls: protected, the PCall result;
// otherwise none (errors propagate).
std::optional<ApiError> CallByParam(LState& L, const P& p, std::initializer_list<LValue> args);

// ---- coroutines (run on the resumer's own host thread) ----

// How a Resume ended.
enum class ResumeState : int {
  kEnded = 0,    // the body returned
  kYielded = 1,  // it yielded and can be resumed again
  kFailed = 2,   // refused, or an error ended it
};
struct ResumeResult {
  ResumeState State;
  std::optional<ApiError> Err;  // kFailed: a run error carrying the refusal text or the raised value
  RootedValues Values;          // the values yielded or returned; one nil for none
};
// Resumes co from L with the values, which a waiting co receives as the
// results of its pending yield. A co without any frame (made by NewThread)
// starts body with them as its arguments. Refused (kFailed, co unchanged)
// with "can not resume a running thread" for a co that runs or waits in a
// resume of its own, and "can not resume a dead thread". A body that is
// itself a host proc and yields ends on the next Resume, with that
// resume's values as its results.
ResumeResult Resume(LState& L, LState& co, LProc* body, std::initializer_list<LValue> values);
// For a host proc of a running coroutine to return: yields the values to
// its resumer (the proc's arguments are dropped). Called where no
// coroutine runs, the proc raises "can not yield from outside of a
// coroutine" when it returns.
int Yield(LState& L, std::initializer_list<LValue> values);
// "dead", "running", "normal" (co resumed L and waits for it) or
// "suspended": co as L sees it.
std::string_view Status(const LState& L, const LState& co);

// ---- debugging ----

// One frame as GetStack and GetInfo describe it.
struct Debug {
  callFrame* frame = nullptr;  // the frame described; valid while it stays on the frame stack
  std::string Name;
  std::string What;
  std::string Source;
  int CurrentLine = 0;
  int NUpvalues = 0;
  int LineDefined = 0;
  int LastLineDefined = 0;
};

// The frame `level` levels up (0: the running one; a script frame counts
// its tail calls as levels) and true; an empty record and false when there
// is none.
std::pair<Debug, bool> GetStack(LState& L, std::int64_t level);
// Fills `debug` for the letters of `what` (S source, l line, n name, u
// upvalues, f the proc as result) about its frame's proc, or about fn when
// `what` starts with '>'. Errors (kind run, not raised): "debug info for
// variable that is not in a proc", "invalid what: <letter>".
ApiResult<LValue> GetInfo(LState& L, std::string_view what, Debug& debug, const LValue& fn);
// Local n (from 1) of the frame: its name and value, or "" and nil.
// Values without a declared name below the frame's top are
// "(*temporary)".
std::pair<std::string, LValue> GetLocal(LState& L, const Debug& debug, std::int64_t n);
// Stores v into local n; its name, or "" when there is no such local.
std::string SetLocal(LState& L, const Debug& debug, std::int64_t n, const LValue& v);
// Upvalue n (from 1) of a script proc: its name and value, or "" and nil.
std::pair<std::string, LValue> GetUpvalue(const LProc* fn, std::int64_t n);
// Sets upvalue n; its name, or "" when there is none.
std::string SetUpvalue(LProc* fn, std::int64_t n, const LValue& v);

}  // namespace oa
