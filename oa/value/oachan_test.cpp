#include "oa/value/oachan.h"

#include <gtest/gtest.h>

#include <string>

namespace oa {
namespace {

std::string Str(const LValue& v) { return v.String(); }

TEST(Channel, ValuesQueuedOrParkedSurviveACollection) {
  Heap heap;
  Rooted keep(heap, LValue(LChannel::New(heap, 1)));
  LChannel* ch = keep.get().As<LChannel>();
  ASSERT_EQ(ch->TrySend(LStringValue(heap, "queued")), LChannel::SendResult::kDone);
  EXPECT_EQ(ch->TrySend(LNil), LChannel::SendResult::kFull);
  // A sender waiting for room: its value goes into the room the next
  // receive leaves.
  ChanWaiter sender;
  ch->Park(&sender, 3, true, LStringValue(heap, "parked"));
  heap.Collect();
  LValue v;
  bool ok = false;
  ASSERT_TRUE(ch->TryReceive(&v, &ok));
  EXPECT_EQ(Str(v), "queued");
  EXPECT_TRUE(sender.done);
  EXPECT_EQ(sender.chosen, 3);
  ch->Unpark(&sender);
  heap.Collect();
  ASSERT_TRUE(ch->TryReceive(&v, &ok));
  EXPECT_EQ(Str(v), "parked");
  EXPECT_FALSE(ch->TryReceive(&v, &ok));
}

TEST(Channel, UnbufferedHandOverAndClose) {
  Heap heap;
  Rooted keep(heap, LValue(LChannel::New(heap, 0)));
  LChannel* ch = keep.get().As<LChannel>();
  EXPECT_FALSE(ch->SendReady());
  EXPECT_FALSE(ch->ReceiveReady());
  // A select parked as receiver on two channels is completed once: the
  // second channel's send finds no open receiver and must wait.
  Rooted keep2(heap, LValue(LChannel::New(heap, 0)));
  LChannel* other = keep2.get().As<LChannel>();
  ChanWaiter sel;
  ch->Park(&sel, 0, false, LNil);
  other->Park(&sel, 1, false, LNil);
  EXPECT_TRUE(ch->SendReady());
  EXPECT_EQ(ch->TrySend(LValue::Number(5)), LChannel::SendResult::kDone);
  EXPECT_EQ(other->TrySend(LValue::Number(6)), LChannel::SendResult::kFull);
  EXPECT_EQ(sel.chosen, 0);
  EXPECT_EQ(Str(sel.received), "5");
  EXPECT_TRUE(sel.ok);
  ch->Unpark(&sel);
  other->Unpark(&sel);

  // Closing completes every parked operation: receivers with nil and
  // false, senders with the close. A second close changes nothing.
  ChanWaiter r;
  ChanWaiter sent;
  ch->Park(&r, 0, false, LNil);
  other->Park(&sent, 0, true, LValue::Number(1));
  ASSERT_TRUE(ch->Close());
  ASSERT_TRUE(other->Close());
  EXPECT_FALSE(ch->Close());
  EXPECT_TRUE(r.done && !r.ok && r.received.IsNil());
  EXPECT_TRUE(sent.done && sent.sendClosed);
  ch->Unpark(&r);
  other->Unpark(&sent);
  EXPECT_EQ(ch->TrySend(LNil), LChannel::SendResult::kClosed);
  LValue v = LTrue;
  bool ok = true;
  ASSERT_TRUE(ch->TryReceive(&v, &ok));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(v.IsNil());
}

}  // namespace
}  // namespace oa
