#include "oa/api/oagroup.h"

#include <algorithm>
#include <utility>

namespace oa {

namespace {

// Acquires the turn before anything touches the heap.
Global* lockedGroup(LState& L) {
  L.G->hostThreads.mu.lock();
  return L.G;
}

}  // namespace

GroupThread::GroupThread(LState& L) : g_(lockedGroup(L)), keep_(std::in_place, L.heap(), LValue(&L)) {
  ++g_->hostThreads.entered;
  g_->CurrentThread = &L;
  g_->hostCallDepth = 0;
}

GroupThread::~GroupThread() {
  Global::HostThreads& h = g_->hostThreads;
  if (--h.entered == 0) {
    // The group runs nothing now; a later single-threaded user starts from
    // the main state.
    g_->CurrentThread = g_->MainThread;
    g_->hostCallDepth = 0;
  }
  // Leaving the heap's root list must happen with the turn held.
  keep_.reset();
  h.changed.notify_all();
  h.mu.unlock();
}

bool WaitInGroup(LState& L, const std::function<bool()>& ready) {
  if (ready()) return true;
  Global* g = L.G;
  Global::HostThreads& h = g->hostThreads;
  if (h.entered == 0) return false;
  auto stuck = [&h] {
    if (h.entered > static_cast<int>(h.waiting.size())) return false;
    return std::none_of(h.waiting.begin(), h.waiting.end(), [](const std::function<bool()>* r) { return (*r)(); });
  };
  // What this thread ran: the turn's next holder changes both.
  LState* const running = g->CurrentThread;
  const int depth = g->hostCallDepth;
  h.waiting.push_back(&ready);
  bool ok = true;
  for (;;) {
    // Every other entered thread waits and none of them is ready: none can
    // act any more.
    if (stuck()) {
      ok = false;
      break;
    }
    h.changed.wait(h.mu);
    g->CurrentThread = running;
    g->hostCallDepth = depth;
    if (ready()) break;
  }
  std::erase(h.waiting, &ready);
  return ok;
}

void NotifyGroup(LState& L) {
  if (L.G->hostThreads.entered > 0) L.G->hostThreads.changed.notify_all();
}

}  // namespace oa
