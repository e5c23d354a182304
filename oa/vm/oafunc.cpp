/*
 * Creates prototypes, procs and upvalues on the heap and reports to the collector what each refers
 * to. Marking a proc leads to its environment, prototype and upvalues, and a prototype leads on to
 * its constants and nested prototypes. LocalName recovers a register's variable name from the
 * compiler's scope records.
 */
#include "oa/vm/oafunc.h"

namespace oa {

ProcProto::ProcProto(Heap& heap, std::string_view sourceName)
    : SourceName(sourceName),
      Code(GcAllocator<Instruction>(heap)),
      Constants(GcAllocator<LValue>(heap)),
      ProcPrototypes(GcAllocator<ProcProto*>(heap)),
      DbgSourcePositions(GcAllocator<int>(heap)),
      DbgLocals(GcAllocator<DbgLocalInfo>(heap)),
      DbgCalls(GcAllocator<DbgCall>(heap)),
      DbgUpvalues(GcAllocator<std::string>(heap)),
      stringConstants(GcAllocator<std::string>(heap)),
      FieldCaches(GcAllocator<FieldCache>(heap)) {
  Code.reserve(128);
  Constants.reserve(32);
  ProcPrototypes.reserve(16);
  DbgSourcePositions.reserve(128);
  DbgLocals.reserve(16);
  DbgCalls.reserve(128);
  DbgUpvalues.reserve(16);
  stringConstants.reserve(32);
}

ProcProto* ProcProto::New(Heap& heap, std::string_view sourceName) { return heap.New<ProcProto>(heap, sourceName); }

void ProcProto::Trace(GcMarker& marker) const {
  for (const LValue& k : Constants) marker.Mark(k);
  for (const ProcProto* p : ProcPrototypes) marker.Mark(p);
}

LProc* LProc::NewScript(Heap& heap, LOAList* env, ProcProto* proto) {
  LProc* p = heap.New<LProc>(heap);
  p->Env = env;
  p->Proto = proto;
  p->Upvalues.assign(proto->NumUpvalues, nullptr);
  return p;
}

LProc* LProc::NewHost(Heap& heap, LOAList* env, LGProc fn, const std::vector<LValue>& captured) {
  LProc* p = heap.New<LProc>(heap);
  p->IsG = true;
  p->Env = env;
  p->GProc = fn;
  p->Upvalues.reserve(captured.size());
  // Each value gets an upvalue of its own, so two host procs made from the same vector do not see
  // each other's stores.
  for (const LValue& v : captured) p->Upvalues.push_back(Upvalue::NewClosed(heap, v));
  return p;
}

std::pair<std::string, bool> LProc::LocalName(int n, int pc) const {
  if (IsG || Proto == nullptr) return {std::string(), false};
  int live = 0;
  for (const DbgLocalInfo& local : Proto->DbgLocals) {
    // Records follow declaration order, so StartPc does not decrease and the first local not yet
    // live ends the search.
    if (local.StartPc >= pc) break;
    // Ended scopes are passed over uncounted: with a 1..9, b 3..5 and c 6..9, n = 2 at pc 7 counts
    // a, skips b and returns c.
    if (pc < local.EndPc && ++live == n) return {local.Name, true};
  }
  return {std::string(), false};
}

void LProc::Trace(GcMarker& marker) const {
  marker.Mark(Env);
  marker.Mark(Proto);
  for (const Upvalue* uv : Upvalues) marker.Mark(uv);
}

Upvalue* Upvalue::NewOpen(Heap& heap, registry* reg, std::int64_t index) {
  Upvalue* uv = heap.New<Upvalue>(heap);
  uv->reg = reg;
  uv->index = index;
  uv->at = reg->array.get() + index;
  return uv;
}

Upvalue* Upvalue::NewClosed(Heap& heap, LValue v) {
  Upvalue* uv = heap.New<Upvalue>(heap);
  uv->value = v;
  uv->closed = true;
  uv->at = &uv->value;
  return uv;
}

void Upvalue::Trace(GcMarker& marker) const {
  // An upvalue without a stack also counts as closed, so reg is not null in the other branch.
  if (IsClosed()) {
    marker.Mark(value);
  } else {
    // The stack that holds the variable must outlive every closure that
    // shares it, also when that stack's state is otherwise unreachable.
    marker.Mark(reg->Owner());
  }
}

}  // namespace oa
