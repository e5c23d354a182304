// Host threads that run states of one group side by side. The heap and
// every state of a group are used by one host thread at a time, so the
// threads take turns: each holds the group's turn while it runs script code
// and gives it up only while it waits for another thread (the channel
// library's blocking operations do).
//
//   // on each host thread, for as long as it works with the group:
//   GroupThread turn(*co);   // waits for the turn; co is the running state
//   if (auto err = co->PCall(0, 0, nullptr)) ...
//
// A group that is used by one host thread only needs none of this. Once a
// thread has entered, every thread that uses the group must enter (once per
// thread: the turn is not reentrant).
#pragma once

#include <functional>
#include <optional>

#include "oa/api/oaapi.h"

namespace oa {

class GroupThread {
 public:
  // Waits for the turn and makes L the group's running state; L is kept
  // alive while the turn lasts.
  explicit GroupThread(LState& L);
  // Gives the turn up for good; threads waiting for another to act look
  // again whether one still could.
  ~GroupThread();
  GroupThread(const GroupThread&) = delete;
  GroupThread& operator=(const GroupThread&) = delete;

 private:
  Global* g_;
  std::optional<Rooted> keep_;
};

// Waits, with the turn given up, until `ready` holds; `ready` is tested
// with the turn held. True once it holds; false at once when no other host
// thread of the group could ever make it hold: none has entered, or every
// other one is waiting as well and not ready. Called by the running state
// of an entered thread, or without any thread entered.
bool WaitInGroup(LState& L, const std::function<bool()>& ready);

// Wakes every waiting thread to test its readiness again; for a change
// that may have made one ready.
void NotifyGroup(LState& L);

}  // namespace oa
