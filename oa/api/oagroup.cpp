#include "oa/api/oagroup.h"

#include <algorithm>
#include <mutex>

namespace oa {

GroupMember::GroupMember(LState& L) : L_(&L) { ++L.G->hostThreads.members; }

GroupMember::~GroupMember() {
  Global* g = L_->G;
  Global::HostThreads& h = g->hostThreads;
  std::lock_guard<std::mutex> lock(h.mu);
  if (--h.members == 0) {
    // The group runs nothing now; a single-threaded user carries on from
    // the main state.
    g->CurrentThread = g->MainThread;
    g->hostCallDepth = 0;
  }
  h.changed.notify_all();
}

GroupTurn::GroupTurn(GroupMember& member) : g_(member.state().G) {
  g_->hostThreads.mu.lock();
  g_->CurrentThread = &member.state();
  g_->hostCallDepth = 0;
}

GroupTurn::~GroupTurn() { g_->hostThreads.mu.unlock(); }

bool WaitInGroup(LState& L, const std::function<bool()>& ready) {
  if (ready()) return true;
  Global* g = L.G;
  Global::HostThreads& h = g->hostThreads;
  if (h.members == 0) return false;
  // Every other member waits and none of them is ready: none can act any
  // more. This thread is listed among the waiting and is not ready.
  auto stuck = [&h] {
    if (h.members > static_cast<int>(h.waiting.size())) return false;
    return std::none_of(h.waiting.begin(), h.waiting.end(), [](const std::function<bool()>* r) { return (*r)(); });
  };
  // What this thread ran: the turn's next holder changes both.
  LState* const running = g->CurrentThread;
  const int depth = g->hostCallDepth;
  h.waiting.push_back(&ready);
  bool ok = true;
  while (!ready()) {
    if (stuck()) {
      ok = false;
      break;
    }
    h.changed.wait(h.mu);
    g->CurrentThread = running;
    g->hostCallDepth = depth;
  }
  std::erase(h.waiting, &ready);
  return ok;
}

void NotifyGroup(LState& L) {
  if (L.G->hostThreads.members > 0) L.G->hostThreads.changed.notify_all();
}

}  // namespace oa
