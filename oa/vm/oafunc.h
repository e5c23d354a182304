// Compiled code and captured variables: the prototype the compiler builds
// for every proc body, the proc value (a script proc made from a prototype,
// or a host proc), and the upvalue that closures share.
//
// All three live on the state group's heap. A prototype is filled by the
// compiler and only read afterwards; it is shared by every closure made
// from it, and the nested prototypes belong to their parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oa/code/opcode.h"
#include "oa/value/oaheap.h"
#include "oa/value/oalist.h"
#include "oa/value/oaval.h"
#include "oa/vm/oastack.h"

namespace oa {

class LState;

// A growable array whose memory counts towards the heap's collection
// threshold. Construct it with the heap's allocator (GcAllocator<T>(heap)).
template <typename T>
using GcVector = std::vector<T, GcAllocator<T>>;

// Flag bits of ProcProto::IsVarArg.
inline constexpr std::uint8_t VarArgHasArg = 1;    // set with VarArgNeedsArg; nothing tests it
inline constexpr std::uint8_t VarArgIsVarArg = 2;  // the parameter list ends with "..."
inline constexpr std::uint8_t VarArgNeedsArg = 4;  // a call gathers the extra arguments into "arg"

// A declared local (hidden ones too): live while StartPc < pc < EndPc.
struct DbgLocalInfo {
  std::string Name;
  int StartPc = 0;  // the first instruction written after the declaration
  int EndPc = 0;    // the last instruction written inside the local's scope
};

// The name the compiler recorded for the proc a CALL instruction calls.
struct DbgCall {
  std::string Name;  // "?" when the called expression has no name
  int Pc = 0;        // index of the CALL
};

// What a GETTABLEKS or SELF with a constant name found when it last looked
// the name up in `list` (directly, or through its metalist's "__index"),
// good while the heap's field epoch is `epoch` (see LOAList).
struct FieldCache {
  const LOAList* list = nullptr;
  const LValue* field = nullptr;
  std::uint64_t epoch = 0;
};
// An entry's size in instruction words: entry i lies that many times
// 4 * i bytes past the first.
inline constexpr std::uintptr_t kFieldCacheScale = sizeof(FieldCache) / sizeof(std::uint32_t);
static_assert(sizeof(FieldCache) % sizeof(std::uint32_t) == 0);

// The compiled form of one proc body.
class ProcProto final : public GcObject {
 public:
  // A prototype with the given chunk name, lines 0 and empty arrays (with
  // room reserved for a typical proc).
  static ProcProto* New(Heap& heap, std::string_view sourceName);

  std::string SourceName;               // the chunk name; the same in nested prototypes
  int LineDefined = 0;                  // first line of the proc expression; 0 for the chunk
  int LastLineDefined = 0;              // last line of the proc expression; 0 for the chunk
  std::uint8_t NumUpvalues = 0;         // equals DbgUpvalues.size()
  std::uint8_t NumParameters = 0;       // named parameters, plus one for a method's "self"
  std::uint8_t IsVarArg = 0;            // VarArg* bits: 0, 2, 3 or 7
  std::uint8_t NumUsedRegisters = 0;    // registers one call needs, at most 200
  GcVector<Instruction> Code;           // ends with RETURN 0 1
  GcVector<LValue> Constants;           // nums and strs only
  GcVector<ProcProto*> ProcPrototypes;  // nested prototypes; CLOSURE's Bx indexes them
  GcVector<int> DbgSourcePositions;     // the source line of each word of Code
  GcVector<DbgLocalInfo> DbgLocals;     // one per declaration, in order
  GcVector<DbgCall> DbgCalls;           // one per CALL, in code order
  GcVector<std::string> DbgUpvalues;    // the captured variables' names, by upvalue number
  // Parallel to Constants: the bytes of each str constant, "" for the
  // others; the name-taking instructions read their names from here.
  GcVector<std::string> stringConstants;
  // What the instruction loop found when it first ran the code (see
  // oaexec.cpp): 0 not yet looked at, else a LoopCode value.
  mutable std::uint8_t LoopCheck = 0;
  // The slots from the callee's up that the loop's call of the proc in
  // place takes (the callee and its registers), once the loop found it may
  // make one; until then more than any stack holds, so that one test of
  // the room serves for both.
  mutable std::int64_t LoopCallSlots = std::int64_t{1} << 40;
  // By code position, the loop's caches of the named reads; made when the
  // loop first runs sound code that has them.
  mutable GcVector<FieldCache> FieldCaches;
  // With caches, the address that the address of the word after an
  // instruction, times kFieldCacheScale, is added to for the instruction's
  // entry (one multiply-add where the read is made); 0 without them.
  mutable std::uintptr_t FieldCacheBias = 0;

  void Trace(GcMarker& marker) const override;

 private:
  friend class Heap;
  ProcProto(Heap& heap, std::string_view sourceName);
};

// A procedure implemented by the host. It reads its arguments from the
// state's stack, pushes its results and returns how many of the values on
// top are results; a negative count yields the running coroutine.
using LGProc = int (*)(LState& L);

class Upvalue;

// The value of kind proc: a script proc (prototype, environment, captured
// variables) or a host proc.
class LProc final : public GcObject {
 public:
  static constexpr LValueType kType = LValueType::kProc;

  // A script proc of the prototype with room for its NumUpvalues upvalues
  // (unbound until the caller fills them).
  static LProc* NewScript(Heap& heap, LOAList* env, ProcProto* proto);
  // A host proc; one closed upvalue per captured value.
  static LProc* NewHost(Heap& heap, LOAList* env, LGProc fn, const std::vector<LValue>& captured = {});

  bool IsG = false;             // a host proc
  // The coroutine library's resume: the instruction loop may carry out its
  // plain case itself, running the coroutine's code without a loop of its
  // own.
  bool ResumesInLoop = false;
  // Its yield: in a coroutine run so, the loop switches back at once.
  bool YieldsInLoop = false;
  LOAList* Env = nullptr;       // where global names are read and written
  ProcProto* Proto = nullptr;   // script procs only
  LGProc GProc = nullptr;       // host procs only
  GcVector<Upvalue*> Upvalues;  // by upvalue number

  // The name of the n-th local (from 1) live at instruction pc, and true;
  // "" and false for a host proc or when there is none.
  std::pair<std::string, bool> LocalName(int n, int pc) const;

  void Trace(GcMarker& marker) const override;

 private:
  friend class Heap;
  explicit LProc(Heap& heap) : Upvalues(GcAllocator<Upvalue*>(heap)) {}
};

// One captured variable. While open it is the variable's value-stack slot
// (shared with the frame that declared it); once closed it holds its own
// copy. Closing is final.
class Upvalue final : public GcObject {
 public:
  // An open upvalue of slot `index` of the stack.
  static Upvalue* NewOpen(Heap& heap, registry* reg, std::int64_t index);
  // A closed upvalue holding v.
  static Upvalue* NewClosed(Heap& heap, LValue v);

  Upvalue* next = nullptr;  // the next open upvalue of the state, by ascending slot
  registry* reg = nullptr;  // the stack holding the variable while open
  std::int64_t index = 0;   // its slot there
  LValue value;             // the value once closed
  bool closed = false;
  const LValue* at = nullptr;  // where the value is: the slot while open (the stack never moves), then `value`

  LValue Value() const { return IsClosed() ? value : reg->Get(index); }
  // Open: stores into the slot, raising the stack's top past it when the
  // slot is at or above the top. Closed: stores into the own copy.
  void SetValue(LValue v) {
    if (IsClosed()) {
      value = v;
      heap_->Barrier(this, v);
    } else {
      reg->Set(index, v);
    }
  }
  // Takes the current value as its own and stays closed; a second close
  // changes nothing.
  void Close() {
    if (IsClosed()) return;
    value = reg->Get(index);
    heap_->Barrier(this, value);
    closed = true;
    at = &value;
    next = nullptr;
  }
  bool IsClosed() const { return closed || reg == nullptr; }

  void Trace(GcMarker& marker) const override;

 private:
  friend class Heap;
  explicit Upvalue(Heap& heap) : heap_(&heap) {}
  Heap* heap_;  // for the barrier of the own copy's stores
};

}  // namespace oa
