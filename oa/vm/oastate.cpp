#include "oa/vm/oastate.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define OA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OA_ASAN 1
#endif
#endif
#ifdef OA_ASAN
// The address sanitizer's own count: it replaces the allocator whose
// figures mallinfo2 would give.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace oa {

namespace {

constexpr std::string_view kEventNames[kNumMetaEvents] = {
    "__index", "__newindex", "__call",   "__len", "__unm", "__add", "__sub",      "__mul",      "__div",
    "__mod",   "__pow",      "__concat", "__eq",  "__lt",  "__le",  "__tostring", "__metalist",
};

// Bytes of heap memory the process has allocated and not yet freed.
std::uint64_t processHeapBytes() {
#ifdef OA_ASAN
  return __sanitizer_get_current_allocated_bytes() + Heap::MappedBytes();
#else
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd + Heap::MappedBytes();
#endif
}

// What the stacks of a state hold outside its record, booked on the heap so
// that making states counts towards a collection.
std::ptrdiff_t stackBytes(const Options& o) {
  return static_cast<std::ptrdiff_t>(o.RegistrySize * sizeof(LValue) + o.CallStackSize * sizeof(callFrame));
}

}  // namespace

std::string_view MetaEventName(MetaEvent e) { return kEventNames[static_cast<int>(e)]; }

Global::Global() : roots_(heap, this) {
  Registry = LOAList::NewOAList(heap);
  Globals = LOAList::NewOAList(heap);
  for (int i = 0; i < kNumMetaEvents; ++i) eventNames[i] = LString::Make(heap, kEventNames[i]);
  noMemory = LString::Make(heap, "not enough memory");
}

Global::~Global() = default;

void Global::Roots::TraceRoots(GcMarker& marker) const {
  marker.Mark(g_->creator);
  marker.Mark(g_->MainThread);
  marker.Mark(g_->CurrentThread);
  marker.Mark(g_->Registry);
  marker.Mark(g_->Globals);
  for (const LValue& mt : g_->builtinMts) marker.Mark(mt);
  for (const LString* s : g_->eventNames) marker.Mark(s);
  marker.Mark(g_->noMemory);
}

void LStateDeleter::operator()(LState* L) const {
  // The heap goes with the record and destroys every state of the group.
  delete L->G;
}

LStateHandle newLState(const Options* opts) {
  Options o = opts != nullptr ? *opts : Options{};
  if (o.CallStackSize < 1) o.CallStackSize = CallStackSize;
  if (o.RegistrySize < 128) o.RegistrySize = RegistrySize;
  auto* g = new Global();
  LState* L = g->heap.New<LState>(g, o, g->Globals);
  g->creator = L;
  return LStateHandle(L);
}

LState::LState(Global* g, const oa::Options& opts, LOAList* env)
    : G(g), Env(env), Options(opts), reg(this, opts.RegistrySize), stack(opts.CallStackSize) {
  // The stacks take every register write without a barrier.
  SetScannedAlways();
  G->heap.Account(stackBytes(Options));
}

LState::~LState() {
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    stop.fetch_add(1);
  }
  watchCv_.notify_all();
  for (std::thread& t : watchers_) t.join();
  G->heap.Account(-stackBytes(Options));
}

LState* LState::NewThread() { return G->heap.New<LState>(G, Options, Env); }

void LState::Close() {
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    stop.fetch_add(1);
  }
  watchCv_.notify_all();
  for (const std::shared_ptr<TempFile>& f : G->tempFiles) {
    f->Close();
    (void)::unlink(f->Name().c_str());
  }
}

void LState::SetMx(std::int64_t mb) {
  if (Parent != nullptr) RaiseError("sub threads are not allowed to set a memory limit");
  // A negative count never triggers; one too large for the byte count would
  // wrap to a small limit, so it never triggers either.
  constexpr std::int64_t kMaxMb = std::numeric_limits<std::int64_t>::max() >> 20;
  const std::uint64_t limit =
      mb < 0 || mb > kMaxMb ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(mb) << 20;
  // The watcher takes no signals: they stay with the thread that runs the
  // scripts (the prompt takes its interrupts there).
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    watchers_.emplace_back([this, limit] { watch(limit); });
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void LState::watch(std::uint64_t limit) {
  std::unique_lock<std::mutex> lock(watchMu_);
  for (;;) {
    if (stop.load() != 0) return;
    if (processHeapBytes() >= limit) {
      std::fputs("out of memory\n", stdout);
      std::fflush(stdout);
      ::_exit(3);
    }
    watchCv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop.load() != 0; });
  }
}

void LState::printReg(std::FILE* out) const {
  const std::string rule(25, '-');
  std::string text = rule + "\n";
  text += core::Sprintf("thread: %p\n", static_cast<const void*>(this));
  text += core::Sprintf("top: %d\n", reg.top);
  if (currentFrame != nullptr) {
    text += core::Sprintf("proc base: %d\nreturn base: %d\n", currentFrame->Base, currentFrame->ReturnBase);
  } else {
    text += "(vm not started)\n";
  }
  text += core::Sprintf("local base: %d\n", currentFrame != nullptr ? currentFrame->LocalBase : 0);
  for (std::int64_t i = 0; i < reg.top; ++i) text += std::to_string(i) + " " + reg.array[i].String() + "\n";
  text += rule + "\n";
  std::fputs(text.c_str(), out);
}

void LState::Trace(GcMarker& marker) const {
  marker.Mark(Env);
  marker.Mark(Parent);
  // Slots at and above the top are nil: every operation that lowers the top
  // clears them.
  for (std::int64_t i = 0; i < reg.top; ++i) marker.Mark(reg.array[i]);
  for (std::int64_t i = 0; i < stack.sp; ++i) marker.Mark(stack.At(i)->Fn);
  for (const Upvalue* uv = uvcache; uv != nullptr; uv = uv->next) marker.Mark(uv);
}

void valueStackOverflow(const registry& reg) {
  if (reg.Owner() == nullptr) throw std::length_error("value stack overflow");
  static_cast<LState*>(reg.Owner())->RaiseError("value stack overflow");
}

}  // namespace oa
