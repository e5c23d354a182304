// The auxiliary API: what the built-in procs of every library use to read
// and check their arguments with uniform messages, to register libraries
// and modules, to keep per-type metalists and to call metamethods from host
// code. It keeps no state of its own: everything lives in the state's
// registry, globals and value stack.
//
//   int strRep(LState& L) {
//     const std::string_view s = CheckString(L, 1);
//     const std::int64_t n = OptInt(L, 2, 1);
//     ...
//   }
//
// A check that fails raises, with the position of the calling script line
// in front, "invalid argument #<n> to <proc> (<kind> expected, got <kind>)"
// or "invalid argument #<n> to <proc> (<message>)", <proc> being the name
// the running proc was called under. No check converts between num and str.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "oa/api/oaapi.h"
#include "oa/value/oachan.h"

namespace oa {

// One row of a library's proc table.
struct LibProc {
  std::string_view Name;
  LGProc Fn;
};
using LibProcs = std::span<const LibProc>;

// ---- raisers ----

// "invalid argument #<n> to <proc> (<message>)".
[[noreturn]] void ArgError(LState& L, std::int64_t n, std::string_view message);
// "invalid argument #<n> to <proc> (<kind> expected, got <kind of arg n>)".
[[noreturn]] void TypeError(LState& L, std::int64_t n, LValueType kind);

// ---- argument checks (n from 1; an Opt form gives its default for a nil
// or absent argument and checks like its Check form otherwise) ----

// Any value, nil included, when at least n arguments were passed; else
// "value expected".
LValue CheckAny(LState& L, std::int64_t n);
// A num truncated toward zero (not-a-number and values out of range give
// -2^63).
std::int64_t CheckInt(LState& L, std::int64_t n);
inline std::int64_t CheckInt64(LState& L, std::int64_t n) { return CheckInt(L, n); }
double CheckNumber(LState& L, std::int64_t n);
// The bytes of a str; valid while the argument stays on the stack.
std::string_view CheckString(LState& L, std::int64_t n);
bool CheckBool(LState& L, std::int64_t n);
// The heap object of kind T::kType at argument n.
template <typename T>
T* CheckObject(LState& L, std::int64_t n) {
  T* object = ToObject<T>(L, n);
  if (object == nullptr) TypeError(L, n, T::kType);
  return object;
}
inline LOAList* CheckOAList(LState& L, std::int64_t n) { return CheckObject<LOAList>(L, n); }
inline LProc* CheckProc(LState& L, std::int64_t n) { return CheckObject<LProc>(L, n); }
inline LUserData* CheckUserData(LState& L, std::int64_t n) { return CheckObject<LUserData>(L, n); }
inline LState* CheckThread(LState& L, std::int64_t n) { return CheckObject<LState>(L, n); }
inline LChannel* CheckChannel(LState& L, std::int64_t n) { return CheckObject<LChannel>(L, n); }
void CheckType(LState& L, std::int64_t n, LValueType kind);
// Argument n is of one of the kinds; else "<kind> or <kind> expected, got
// <kind>".
void CheckTypes(LState& L, std::int64_t n, std::initializer_list<LValueType> kinds);
// The index (from 0) of the option text argument n equals; else "invalid
// option: <text> (must be one of <options joined by ",">)".
int CheckOption(LState& L, std::int64_t n, std::span<const std::string_view> options);
inline int CheckOption(LState& L, std::int64_t n, std::initializer_list<std::string_view> options) {
  return CheckOption(L, n, std::span<const std::string_view>(options.begin(), options.size()));
}

std::int64_t OptInt(LState& L, std::int64_t n, std::int64_t def);
inline std::int64_t OptInt64(LState& L, std::int64_t n, std::int64_t def) { return OptInt(L, n, def); }
double OptNumber(LState& L, std::int64_t n, double def);
std::string_view OptString(LState& L, std::int64_t n, std::string_view def);
bool OptBool(LState& L, std::int64_t n, bool def);
template <typename T>
T* OptObject(LState& L, std::int64_t n, T* def) {
  return Get(L, n).IsNil() ? def : CheckObject<T>(L, n);
}
inline LOAList* OptOAList(LState& L, std::int64_t n, LOAList* def) { return OptObject(L, n, def); }
inline LProc* OptProc(LState& L, std::int64_t n, LProc* def) { return OptObject(L, n, def); }
inline LUserData* OptUserData(LState& L, std::int64_t n, LUserData* def) { return OptObject(L, n, def); }
inline LChannel* OptChannel(LState& L, std::int64_t n, LChannel* def) { return OptObject(L, n, def); }

// ---- registration ----

// Walks the dotted name from list, making a list (string map with room for
// size keys) for each missing segment; the list at its end, or null when a
// segment holds a value that is not a list.
LOAList* FindOAList(LState& L, LOAList* list, std::string_view name, int size);
// The module list of name, made once: the list recorded under name in the
// registry's "_LOADED" as it is; otherwise the global list of that dotted
// name (made when missing) filled with a host proc per row and recorded.
// "name conflict for module(<name>)" when a segment holds another kind.
LOAList* RegisterModule(LState& L, std::string_view name, LibProcs procs);
// Stores a host closure over the upvalues per row into the list's string
// map; returns the list.
LOAList* SetFuncs(LState& L, LOAList* list, LibProcs procs, std::initializer_list<LValue> upvalues);
// package.preload[name] = a host proc of fn (through the environment's
// "package"); "package.preload must be a table" when it is not a list.
void PreloadModule(LState& L, std::string_view name, LGProc fn);

// ---- type metalists and metamethods ----

// registry[name] when it is a list; else a new list stored there.
LOAList* NewTypeMetalist(LState& L, std::string_view name);
LValue GetTypeMetalist(LState& L, std::string_view name);
// The event's entry of the value's metalist, read raw, or nil.
LValue GetMetaField(const LState& L, const LValue& v, std::string_view event);
// The result of the event's proc called with the value (one result), or nil
// when the event holds no proc.
LValue CallMeta(LState& L, const LValue& v, std::string_view event);
// The result of the value's "__tostring" proc (of whatever kind), or a str
// of its text form.
LValue ToStringMeta(LState& L, const LValue& v);

}  // namespace oa
