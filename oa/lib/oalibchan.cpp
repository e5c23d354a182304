/*
 * Carries out channel operations for scripts: each send, receive or select argument becomes a
 * Case, and a finished one comes back as an Outcome. A case that can go ahead at once is performed
 * and the group is notified. Otherwise its waiter is parked on the channel until another host
 * thread completes it, or an error is raised when none can. Select checks its arguments first,
 * picks at random among the ready cases, falls back to its default and parks on all channels only
 * without one. OpenChannel installs the procs and the methods.
 */
#include "oa/lib/oalibchan.h"

#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "oa/api/oagroup.h"
#include "oa/value/oautil.h"

namespace oa {

namespace {

constexpr std::string_view kNotCrossing = "can not send a proc, userdata, thread or list that has a metalist";

enum class CaseKind { kSend, kReceive, kDefault };

struct Case {
  CaseKind kind;
  LChannel* ch = nullptr;
  LValue value;              // a send's value
  std::int64_t arg = 0;      // the argument position of a select case
};

// What a completed case gives.
struct Outcome {
  std::int64_t arg;
  LValue value;
  bool ok;
};

// A waiter whose received value the collector sees while it is parked.
class ParkedWaiter final : public GcRootSet {
 public:
  explicit ParkedWaiter(Heap& heap) : GcRootSet(heap) {}
  ChanWaiter w;
  void TraceRoots(GcMarker& marker) const override { marker.Mark(w.received); }
};

[[noreturn]] void raiseSendClosed(LState& L) { L.RaiseError("send on a closed channel"); }

// Must not be given a default case, whose ch is null.
bool ready(const Case& c) {
  return c.kind == CaseKind::kSend ? c.ch->SendReady() : c.ch->ReceiveReady();
}

// Performs a case that is ready and wakes whoever it completed.
Outcome perform(LState& L, const Case& c) {
  Outcome out{c.arg, LNil, false};
  if (c.kind == CaseKind::kSend) {
    if (c.ch->TrySend(c.value) == LChannel::SendResult::kClosed) raiseSendClosed(L);
  } else {
    c.ch->TryReceive(&out.value, &out.ok);
  }
  NotifyGroup(L);
  return out;
}

// Parks the cases until another host thread completes one of them; raises
// when none ever could.
Outcome park(LState& L, std::span<const Case> cases, std::string_view never) {
  // One waiter is shared by all the cases and lives in this frame, so no channel may still hold
  // its address when the procedure ends.
  ParkedWaiter parked(L.heap());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    c.ch->Park(&parked.w, static_cast<int>(i), c.kind == CaseKind::kSend, c.value);
  }
  const bool done = WaitInGroup(L, [&parked] { return parked.w.done; });
  // Unparking comes before both raises, since an error would otherwise leave channels pointing at
  // a dead waiter.
  for (const Case& c : cases) c.ch->Unpark(&parked.w);
  if (!done) L.RaiseError(never);
  // The index counts from 0 in the span, while arg is the script's position: when a select's
  // second case completes, chosen is 1 and arg is 2.
  const Case& chosen = cases[static_cast<std::size_t>(parked.w.chosen)];
  if (parked.w.sendClosed) raiseSendClosed(L);
  return {chosen.arg, parked.w.received, parked.w.ok};
}

Outcome runOne(LState& L, const Case& c, std::string_view never) {
  if (ready(c)) return perform(L, c);
  return park(L, std::span(&c, 1), never);
}

int chanMake(LState& L) {
  const std::int64_t n = OptInt(L, 1, 0);
  if (n < 0) ArgError(L, 1, "capacity must not be negative");
  Push(L, LValue(LChannel::New(L.heap(), n)));
  return 1;
}

int chanReceive(LState& L) {
  const Case c{CaseKind::kReceive, CheckChannel(L, 1), LNil, 1};
  const Outcome out = runOne(L, c, "receive would wait for ever: no other host thread can send");
  Push(L, LValue::Bool(out.ok));
  Push(L, out.value);
  return 2;
}

int chanSend(LState& L) {
  LChannel* ch = CheckChannel(L, 1);
  const LValue v = CheckAny(L, 2);
  if (!isChannelSafe(v)) ArgError(L, 2, kNotCrossing);
  runOne(L, {CaseKind::kSend, ch, v, 2}, "send would wait for ever: no other host thread can receive");
  return 0;
}

int chanClose(LState& L) {
  if (!CheckChannel(L, 1)->Close()) L.RaiseError("close of a closed channel");
  NotifyGroup(L);
  return 0;
}

// One select argument, checked; a default case has no channel.
Case selectCase(LState& L, std::int64_t n) {
  const LOAList* list = CheckOAList(L, n);
  const auto [dir, isStr] = list->RawGetInt(1).assertString();
  if (!isStr) ArgError(L, n, "invalid select case");
  Case c{CaseKind::kDefault, nullptr, LNil, n};
  if (dir == "default") return c;
  if (dir == "<-|") {
    c.kind = CaseKind::kSend;
  } else if (dir == "|<-") {
    c.kind = CaseKind::kReceive;
  } else {
    ArgError(L, n, "invalid channel direction:" + std::string(dir));
  }
  c.ch = list->RawGetInt(2).As<LChannel>();
  if (c.ch == nullptr) ArgError(L, n, "invalid select case");
  if (c.kind == CaseKind::kSend) {
    c.value = list->RawGetInt(3);
    if (!isChannelSafe(c.value)) ArgError(L, n, kNotCrossing);
  }
  return c;
}

// n must be at least 1, because n - 1 wraps around for 0.
std::size_t uniformIndex(std::size_t n) {
  // Each host thread draws from its own generator: no lock, no sharing.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

int chanSelect(LState& L) {
  const std::int64_t top = GetTop(L);
  std::vector<Case> cases;
  std::int64_t dflt = 0;
  // Nothing waits before every case is checked; no case at all is refused
  // like a missing first one.
  for (std::int64_t n = 1; n <= std::max<std::int64_t>(top, 1); ++n) {
    Case c = selectCase(L, n);
    if (c.kind != CaseKind::kDefault) {
      cases.push_back(c);
    } else if (dflt != 0) {
      ArgError(L, n, "more than one default case");
    } else {
      dflt = n;
    }
  }
  // The pointers stay valid because cases no longer grows.
  std::vector<const Case*> readyCases;
  for (const Case& c : cases) {
    if (ready(c)) readyCases.push_back(&c);
  }
  // These values stand when the default is taken: its position, nil and false.
  Outcome out{dflt, LNil, false};
  CaseKind kind = CaseKind::kDefault;
  if (!readyCases.empty()) {
    const Case& c = *readyCases[uniformIndex(readyCases.size())];
    kind = c.kind;
    out = perform(L, c);
  } else if (dflt == 0) {
    out = park(L, cases, "select would wait for ever: no other host thread can complete a case");
    // The outcome names only the argument, which is unique to a case, so the kind is looked up by
    // it.
    for (const Case& c : cases) {
      if (c.arg == out.arg) kind = c.kind;
    }
  }
  // The results go on the stack first: the handler may collect.
  Push(L, LValue::Number(static_cast<double>(out.arg)));
  Push(L, out.value);
  Push(L, LValue::Bool(out.ok));
  const LOAList* list = ToOAList(L, out.arg);
  // A handler is the list's last element. In {"|<-", ch} that is the channel, so nothing is
  // called.
  const LValue handler = list->RawGetInt(list->Len());
  if (handler.Type() == LValueType::kProc) {
    Push(L, handler);
    int nargs = 0;
    if (kind == CaseKind::kSend) {
      Push(L, list->RawGetInt(3));
      nargs = 1;
    } else if (kind == CaseKind::kReceive) {
      // A receive handler gets ok before the value, as the receive method returns them, whereas
      // select itself returns the value first.
      Push(L, LValue::Bool(out.ok));
      Push(L, out.value);
      nargs = 2;
    }
    // The call keeps no results, leaving the three pushed earlier on top for the return.
    L.Call(nargs, 0);
  }
  return 3;
}

constexpr LibProc kChanFuncs[] = {{"make", chanMake}, {"select", chanSelect}};
constexpr LibProc kChanMethods[] = {{"receive", chanReceive}, {"send", chanSend}, {"close", chanClose}};

}  // namespace

int OpenChannel(LState& L) {
  LOAList* module = RegisterModule(L, "c", kChanFuncs);
  Push(L, LValue(module));
  // The extra slot is for __index, which points back at the list so that ch:send finds its method
  // there.
  LOAList* methods = CreateOAList(L, 32, static_cast<int>(std::size(kChanMethods)) + 1);
  SetFuncs(L, methods, kChanMethods, {});
  methods->RawSetString("__index", LValue(methods));
  L.G->builtinMts[static_cast<std::size_t>(LValueType::kChannel)] = LValue(methods);
  return 1;
}

}  // namespace oa
