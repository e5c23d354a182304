// Host threads that run states of one group side by side. The heap and
// every state of a group are used by one host thread at a time, so the
// threads take turns: each holds the group's turn while it runs script code
// and gives it up only while it waits for another thread (the channel
// library's blocking operations do).
//
//   GroupMember worker(*co);              // before the thread starts
//   std::thread t([&] {
//     GroupTurn turn(worker);             // waits for the turn
//     if (auto err = co->PCall(0, 0, nullptr)) ...
//   });
//   GroupMember self(*L);
//   { GroupTurn turn(self); ... }
//
// A member counts as a thread that can still act from the moment it is made,
// so that a wait begun before the other threads got their first turn is not
// taken for one that nobody can complete. A group used by one host thread
// needs none of this; once it has a member, every thread that uses it must
// be one and use it only during its turns.
#pragma once

#include <functional>

#include "oa/api/oaapi.h"

namespace oa {

class GroupMember {
 public:
  // Counts a host thread that runs L; made on any thread, with or without a
  // turn. The caller keeps L alive.
  explicit GroupMember(LState& L);
  // Uncounts it and wakes the waiting threads to look again whether one of
  // them can still be completed; destroyed without a turn held.
  ~GroupMember();
  GroupMember(const GroupMember&) = delete;
  GroupMember& operator=(const GroupMember&) = delete;

  LState& state() const { return *L_; }

 private:
  LState* L_;
};

class GroupTurn {
 public:
  // Waits for the turn and makes the member's state the running one. A
  // thread holds at most one turn at a time.
  explicit GroupTurn(GroupMember& member);
  ~GroupTurn();
  GroupTurn(const GroupTurn&) = delete;
  GroupTurn& operator=(const GroupTurn&) = delete;

 private:
  Global* g_;
};

// Waits, with the turn given up, until `ready` holds; `ready` is tested
// with the turn held. True once it holds; false at once when no other host
// thread of the group could ever make it hold: the group has no members, or
// every other member is waiting as well and not ready. Called during a
// turn, or in a group without members.
bool WaitInGroup(LState& L, const std::function<bool()>& ready);

// Wakes every waiting thread to test its readiness again; for a change
// that may have made one ready.
void NotifyGroup(LState& L);

}  // namespace oa
