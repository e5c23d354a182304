#include "oa/value/oachan.h"

#include <span>

namespace oa {

namespace {

// The first parked operation not yet completed, or null. A select parked
// on several channels may already be done through another one; it stays
// listed until its owner unparks it.
template <typename Parked>
Parked* firstOpen(std::span<Parked> parked) {
  for (Parked& p : parked) {
    if (!p.waiter->done) return &p;
  }
  return nullptr;
}

}  // namespace

LChannel::LChannel(Heap& heap, std::int64_t capacity) : capacity_(capacity), queue_(GcAllocator<LValue>(heap)) {
  // Its queue takes values from host threads' operations without a barrier.
  SetScannedAlways();
}

LChannel* LChannel::New(Heap& heap, std::int64_t capacity) { return heap.New<LChannel>(heap, capacity); }

LChannel::SendResult LChannel::TrySend(const LValue& v) {
  if (closed_) return SendResult::kClosed;
  // A parked receiver means the queue is empty: handing over directly
  // keeps the order.
  if (Parked* r = firstOpen(std::span(receivers_))) {
    r->waiter->done = true;
    r->waiter->chosen = r->index;
    r->waiter->received = v;
    r->waiter->ok = true;
    return SendResult::kDone;
  }
  if (static_cast<std::int64_t>(queue_.size()) < capacity_) {
    queue_.push_back(v);
    return SendResult::kDone;
  }
  return SendResult::kFull;
}

bool LChannel::TryReceive(LValue* v, bool* ok) {
  Parked* s = firstOpen(std::span(senders_));
  if (!queue_.empty()) {
    *v = queue_.front();
    queue_.pop_front();
    if (s != nullptr) queue_.push_back(s->value);
  } else if (s != nullptr) {
    *v = s->value;
  } else if (closed_) {
    *v = LNil;
    *ok = false;
    return true;
  } else {
    return false;
  }
  if (s != nullptr) {
    s->waiter->done = true;
    s->waiter->chosen = s->index;
  }
  *ok = true;
  return true;
}

bool LChannel::SendReady() const {
  return closed_ || firstOpen(std::span(receivers_)) != nullptr || static_cast<std::int64_t>(queue_.size()) < capacity_;
}

bool LChannel::ReceiveReady() const { return closed_ || !queue_.empty() || firstOpen(std::span(senders_)) != nullptr; }

bool LChannel::Close() {
  if (closed_) return false;
  closed_ = true;
  for (Parked& r : receivers_) {
    if (r.waiter->done) continue;
    r.waiter->done = true;
    r.waiter->chosen = r.index;
    r.waiter->received = LNil;
    r.waiter->ok = false;
  }
  for (Parked& s : senders_) {
    if (s.waiter->done) continue;
    s.waiter->done = true;
    s.waiter->chosen = s.index;
    s.waiter->sendClosed = true;
  }
  return true;
}

void LChannel::Park(ChanWaiter* w, int index, bool send, const LValue& value) {
  (send ? senders_ : receivers_).push_back({w, index, value});
}

void LChannel::Unpark(const ChanWaiter* w) {
  auto mine = [w](const Parked& p) { return p.waiter == w; };
  std::erase_if(senders_, mine);
  std::erase_if(receivers_, mine);
}

void LChannel::Trace(GcMarker& marker) const {
  for (const LValue& v : queue_) marker.Mark(v);
  for (const Parked& p : senders_) marker.Mark(p.value);
}

}  // namespace oa
