// The value of kind chan: a bounded first-in first-out queue of script
// values that can be closed, with the operations parked on it until another
// host thread completes them.
//
// This object only holds the data and matches operations against each
// other; it never blocks. Who may touch it when is the state group's
// business (one host thread at a time, like the rest of the heap), and so
// is the waiting itself (see oa/lib/oalibchan.h).
//
//   LChannel* ch = LChannel::New(heap, 1);
//   ch->TrySend(v);                      // kDone: queued
//   LValue got; bool ok;
//   ch->TryReceive(&got, &ok);           // true: got == v, ok
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "oa/value/oaval.h"

namespace oa {

// One waiting operation: a single send or receive, or a select over several
// cases, parked on the channels of its cases until one of them completes
// it. The owner keeps it (and the value received into it) alive while it
// is parked, and unparks it from every channel before it goes.
struct ChanWaiter {
  bool done = false;
  int chosen = -1;           // the case that completed
  LValue received;           // a receive case: the value (nil once closed)
  bool ok = false;           // a receive case got a value
  bool sendClosed = false;   // a send case met a close
};

class LChannel final : public GcObject {
 public:
  static constexpr LValueType kType = LValueType::kChannel;

  // An open channel; capacity must not be negative.
  static LChannel* New(Heap& heap, std::int64_t capacity);

  std::int64_t Capacity() const { return capacity_; }
  bool Closed() const { return closed_; }
  std::size_t Queued() const { return queue_.size(); }

  enum class SendResult { kDone, kClosed, kFull };
  // Hands v to a parked receiver, or queues it when there is room.
  SendResult TrySend(const LValue& v);
  // A receive that completes now: the oldest value (a parked sender's
  // value goes into the room it leaves) and true, or nil and false once
  // closed and empty. False when it would have to wait.
  bool TryReceive(LValue* v, bool* ok);
  // Whether TrySend would complete or fail at once, and whether TryReceive
  // would complete.
  bool SendReady() const;
  bool ReceiveReady() const;
  // Closes and completes every parked operation: receivers get nil and
  // false, senders learn of the close. False, with nothing changed, when
  // already closed.
  bool Close();

  // Parks case `index` of w here, as a send of `value` or as a receive.
  void Park(ChanWaiter* w, int index, bool send, const LValue& value);
  // Removes every case of w parked here.
  void Unpark(const ChanWaiter* w);

  void Trace(GcMarker& marker) const override;

 private:
  friend class Heap;
  explicit LChannel(Heap& heap, std::int64_t capacity);

  struct Parked {
    ChanWaiter* waiter;
    int index;
    LValue value;  // a send's value
  };
  std::int64_t capacity_;
  bool closed_ = false;
  std::deque<LValue, GcAllocator<LValue>> queue_;
  std::vector<Parked> senders_;
  std::vector<Parked> receivers_;
};

}  // namespace oa
