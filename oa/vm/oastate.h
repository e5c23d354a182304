// The interpreter state: one main state, made by newLState, and the
// coroutine states made from it by NewThread. A state owns a fixed value
// stack and a fixed frame stack; the main state and its coroutines share
// one Global record, which owns the heap every script object lives on.
//
//   LStateHandle L = newLState();        // the state group lives as long as L
//   ... push a proc and its arguments ...
//   if (auto err = L->PCall(nargs, -1, nullptr)) report(err->Error());
//
// Everything the collector must keep is reachable from the Global record's
// roots: the main state, the running state, the registry and globals lists,
// the per-kind metalists; a state in turn holds its live stack slots, the
// procs of its frames, its open upvalues and its environment. Collections
// happen only at the machine's safe points (after the instructions and host
// procs that allocate), never inside an allocation, so host code may keep a
// new value in a C++ local until it next calls into the machine.
//
// A state group is used by one host thread at a time: several take turns
// through the group's lock (oa/api/oagroup.h); only the memory watchers of
// SetMx run beside it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/core/text.h"
#include "oa/value/oaheap.h"
#include "oa/value/oalist.h"
#include "oa/value/oaval.h"
#include "oa/vm/oaerror.h"
#include "oa/vm/oafunc.h"
#include "oa/vm/oastack.h"

namespace oa {

// Fixed settings of the machine.
inline constexpr int CallStackSize = 256;     // frame slots of a state by default
inline constexpr int RegistrySize = 5120;     // value-stack slots of a state by default
inline constexpr int FieldsPerFlush = 50;     // positional constructor fields per SETLIST
inline constexpr int MaxOAListGetLoop = 100;  // bound of "__index" and "__newindex" chains
inline constexpr bool CompatVarArg = true;    // vararg procs receive the "arg" list
// Calls from the host side (metamethods, host procs calling scripts, the
// iterators of generic for, coroutine resumes) nest loops on the C++ stack;
// past this depth a call raises "stack overflow" whatever room the frame
// stacks have left.
inline constexpr int MaxHostCallDepth = 256;

struct Options {
  int CallStackSize = oa::CallStackSize;
  int RegistrySize = oa::RegistrySize;
  bool SkipOpenLibs = false;           // read by the library opening
  bool IncludeHostStackTrace = false;  // host faults carry the host's stack text
};

// The events a metalist can hold.
enum class MetaEvent : int {
  kIndex,
  kNewIndex,
  kCall,
  kLen,
  kUnm,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kPow,
  kConcat,
  kEq,
  kLt,
  kLe,
  kToString,
  kMetalist,
};
inline constexpr int kNumMetaEvents = 17;

// The name of an event ("__index", ...).
std::string_view MetaEventName(MetaEvent e);

// A temporary file of the io library, closed and deleted by LState::Close.
class TempFile {
 public:
  virtual ~TempFile() = default;
  // Closes the file; closing again does nothing.
  virtual void Close() = 0;
  virtual const std::string& Name() const = 0;
};

// What a userdata holds for the host. A value that refers to script values
// reports them in Trace.
class UserValue {
 public:
  virtual ~UserValue() = default;
  virtual void Trace(GcMarker&) const {}
};

// The value of kind data.
class LUserData final : public GcObject {
 public:
  static constexpr LValueType kType = LValueType::kUserData;
  static LUserData* New(Heap& heap, LOAList* env) {
    LUserData* ud = heap.New<LUserData>();
    ud->Env = env;
    return ud;
  }

  std::unique_ptr<UserValue> Value;  // none when made
  LOAList* Env = nullptr;
  LValue Metalist;  // nil or a list

  void Trace(GcMarker& marker) const override {
    marker.Mark(Env);
    marker.Mark(Metalist);
    if (Value) Value->Trace(marker);
  }

 private:
  friend class Heap;
  // Its host value may come to hold script values in ways the barrier
  // does not see.
  LUserData() { SetScannedAlways(); }
};

class LState;
class FormatCache;

// The record a main state shares with its coroutines. It owns the heap, so
// it outlives every state of the group.
class Global {
 public:
  Global();
  ~Global();
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

  Heap heap;
  LState* MainThread = nullptr;     // set by the first call through the call machinery
  LState* CurrentThread = nullptr;  // the state that runs now
  LOAList* Registry = nullptr;      // the registry list
  LOAList* Globals = nullptr;       // the globals list (the record's "Global" field)
  // The metalist shared by the values of a kind that have none of their
  // own, by kind number; nil for none.
  std::array<LValue, 9> builtinMts{};
  std::vector<std::shared_ptr<TempFile>> tempFiles;
  // The formats the string library's format has read (made on its first
  // call).
  std::shared_ptr<FormatCache> formats;

  // The state newLState made; kept alive with the group.
  LState* creator = nullptr;
  // The event names as strings, made once.
  std::array<LString*, kNumMetaEvents> eventNames{};
  // The error a failed host allocation becomes, made up front: raising it
  // must not need memory.
  LString* noMemory = nullptr;
  // Calls from the host side now nested on the C++ stack.
  int hostCallDepth = 0;

  // Host threads that run states of the group side by side take turns
  // holding `mu` (see oa/api/oagroup.h); a thread gives up its turn only
  // while it waits in `changed`. Unused while the group has one thread.
  struct HostThreads {
    std::mutex mu;
    std::condition_variable_any changed;
    std::atomic<int> members{0};
    // The readiness tests of the threads now waiting.
    std::vector<const std::function<bool()>*> waiting;
  };
  HostThreads hostThreads;

 private:
  class Roots final : public GcRootSet {
   public:
    Roots(Heap& heap, Global* g) : GcRootSet(heap), g_(g) {}
    void TraceRoots(GcMarker& marker) const override;

   private:
    Global* g_;
  };
  Roots roots_;
};

class LState;
// Owns a main state and with it the whole state group.
struct LStateDeleter {
  void operator()(LState* L) const;
};
using LStateHandle = std::unique_ptr<LState, LStateDeleter>;

// Builds a main state (the libraries are not opened). Without options: 256
// frames and 5120 value slots; a CallStackSize below 1 becomes 256 and a
// RegistrySize below 128 becomes 5120.
LStateHandle newLState(const Options* opts = nullptr);

// Ends the running call with the error value; never returns.
using PanicFn = void (*)(LState& L, LValue err);
// Raises an ApiError of kind kRun with the value, with the traceback of the
// state taken before unwinding; the handler of a new state.
[[noreturn]] void panicWithTraceback(LState& L, LValue err);
// As above, without a traceback; protected calls and coroutines use it.
[[noreturn]] void panicWithoutTraceback(LState& L, LValue err);

class LState final : public GcObject {
 public:
  static constexpr LValueType kType = LValueType::kThread;

  ~LState() override;

  // ---- state (construction, close, memory limit) ----

  // A coroutine state sharing this state's Global record and environment;
  // it runs only when resumed.
  LState* NewThread();
  // Ends the memory watchers and closes and deletes the temporary files.
  // The state stays usable; closing again repeats the file steps.
  void Close();
  // Starts a watcher that ends the process with "out of memory" and exit
  // status 3 once the process's heap reaches mb megabytes (a negative mb
  // never does). Refused on a running coroutine.
  void SetMx(std::int64_t mb);
  // Writes the value stack to `out` (standard error by default).
  void printReg(std::FILE* out = stderr) const;

  // ---- calls ----

  // Calls the value nargs + 1 slots below the top with the nargs values
  // above it; the results replace them (nret of them, or all for -1). An
  // error propagates as a thrown ApiError. May collect.
  void Call(int nargs, int nret) { callR(nargs, nret, -1); }
  // As Call, with the results placed from slot rbase (negative: where the
  // callee was).
  void callR(std::int64_t nargs, std::int64_t nret, std::int64_t rbase);
  // The proc to run for a callee value, and whether it was found through
  // the value's "__call".
  std::pair<LProc*, bool> metaCall(const LValue& callee);
  // Checks, pushes and sets up the frame and makes it current; raises
  // "attempt to call a non-proc object" or "stack overflow".
  callFrame* pushCallFrame(const callFrame& frame, const LValue& callee, bool viaMeta);
  // Lays out the registers of a frame already on the frame stack.
  void initCallFrame(callFrame* frame);
  // The open upvalue of a slot, made when there is none.
  Upvalue* findUpvalue(std::int64_t slot);
  // Closes every open upvalue at or above the slot.
  void closeUpvalues(std::int64_t slot);

  // ---- errors ----

  // Raises a run error whose message, made printf style when arguments are
  // given (the format itself otherwise), is prefixed with the position of
  // the innermost script frame.
  template <typename... Args>
  [[noreturn]] void RaiseError(std::string_view format, const Args&... args) {
    raiseError(1, format, args...);
  }
  template <typename... Args>
  [[noreturn]] void raiseError(int level, std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      raiseMessage(level, std::string(format));
    } else {
      raiseMessage(level, core::Sprintf(format, args...));
    }
  }
  // Raises a str with the position of `level` (0: none); any other value as
  // it is.
  [[noreturn]] void Error(LValue v, int level);
  // Calls as Call does, catching every error and host fault: none on
  // success, otherwise the error (or the error proc's answer to it, the
  // proc running on top of the failed frames). On failure the variables the
  // failed frames captured are closed, the value stack is cut back to the
  // callee's slot and the frame stack to its depth.
  std::optional<ApiError> PCall(int nargs, int nret, LProc* errfunc);
  // PCall of a host proc of fn with one argument; its results stay.
  std::optional<ApiError> GPCall(LGProc fn, LValue arg);
  // "source:line:" of the frame `level` levels up ("[G]:" for a host frame
  // unless skipped), or "" when there is none.
  std::string where(std::int64_t level, bool skipHost);
  std::string Where(int level) { return where(level, false); }
  // The traceback text from the current frame, without its first `level`
  // lines.
  std::string stackTrace(int level);
  // The name a frame is shown under, and whether it is a fixed name.
  std::pair<std::string, bool> frameFuncName(const callFrame* frame) const;
  std::string rawFrameFuncName(const callFrame* frame) const { return frameFuncName(frame).first; }
  std::string formattedFrameFuncName(const callFrame* frame) const;
  // The frame `level` levels up (tail calls count as levels), or null.
  callFrame* getStackFrame(std::int64_t level);

  // ---- fields, metalists, environments ----

  // The metalist of a value (raw), or the value scripts see as its
  // metalist ("__metalist" of a protected one).
  LValue metalist(const LValue& v, bool raw) const;
  LValue metaOp1(const LValue& v, MetaEvent event) const;
  LValue metaOp2(const LValue& a, const LValue& b, MetaEvent event) const;
  // Field reads and writes with "__index" and "__newindex" chains (at most
  // MaxOAListGetLoop values examined). A general key is stored through
  // RawSet; the string forms take a str key, which reaches the string map
  // directly (storing nil removes the entry).
  LValue getField(const LValue& obj, const LValue& key);
  LValue getFieldString(const LValue& obj, const LValue& name) { return getField(obj, name); }
  void setField(const LValue& obj, const LValue& key, const LValue& value);
  void setFieldString(const LValue& obj, const LValue& name, const LValue& value) { setField(obj, name, value); }
  LValue GetMetalist(const LValue& v) const { return metalist(v, false); }
  void SetMetalist(const LValue& v, const LValue& mt);
  LValue GetFEnv(const LValue& v) const;
  void SetFEnv(const LValue& v, const LValue& env);
  // A raw store that refuses a nil or not-a-number key.
  void RawSet(LOAList* list, const LValue& key, const LValue& value);

  // The interned str of an event name.
  LString* eventName(MetaEvent e) const { return G->eventNames[static_cast<int>(e)]; }
  Heap& heap() const { return G->heap; }

  void Trace(GcMarker& marker) const override;

  // ---- fields (named as the machine's records name them) ----
  Global* G;
  LState* Parent = nullptr;  // while a coroutine runs: its resumer
  LOAList* Env;              // environment of the procs the host API makes
  PanicFn Panic = panicWithTraceback;
  bool Dead = false;
  oa::Options Options;
  std::atomic<std::int32_t> stop{0};  // non-zero ends the memory watchers
  registry reg;
  callFrameStack stack;
  callFrame* currentFrame = nullptr;
  bool wrapped = false;
  Upvalue* uvcache = nullptr;
  std::int64_t uvHighest = -1;  // the slot of the last open upvalue of uvcache; -1: none
  // Instruction loops of this state now running; a coroutine's own loop is
  // the first.
  int loopDepth = 0;
  // While a coroutine runs inside its resumer's instruction loop (a resume
  // from script code): a mark of that loop, so that the loop alone hands
  // its results and errors back; null otherwise.
  const void* loopOwner = nullptr;
  // Set when the coroutine (not a wrapped one) waits in a yield of a
  // script frame, the one it goes on in; cleared when it ends. A resume from
  // script code tests it for those states, and Parent for a running one.
  bool suspendedInYield = false;

 private:
  friend class Heap;
  LState(Global* g, const oa::Options& opts, LOAList* env);

  [[noreturn]] void raiseMessage(int level, std::string msg);
  void watch(std::uint64_t limit);

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  std::vector<std::thread> watchers_;
};

}  // namespace oa
