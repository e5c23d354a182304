#include "oa/value/oaheap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oa/value/oalist.h"
#include "oa/value/oaval.h"

namespace oa {
namespace {

// Resident memory of this process in bytes.
std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// A root set of the kind a state registers: a fixed array of slots.
class Slots final : public GcRootSet {
 public:
  explicit Slots(Heap& heap) : GcRootSet(heap) {}
  LValue slot[4];
  void TraceRoots(GcMarker& marker) const override {
    for (const LValue& v : slot) marker.Mark(v);
  }
};

// An object kind added from outside: it refers to one value and counts its
// destructions.
class Box final : public GcObject {
 public:
  Box(LValue v, int* destroyed) : value(v), destroyed_(destroyed) {}
  ~Box() override { ++*destroyed_; }
  void Trace(GcMarker& marker) const override { marker.Mark(value); }
  LValue value;

 private:
  int* destroyed_;
};

TEST(Collector, KeepsWhatRootsReachAndFreesTheRest) {
  Heap heap;
  Slots slots(heap);
  LOAList* kept = LOAList::NewOAList(heap);
  kept->RawSetString("name", LStringValue(heap, "value"));
  kept->RawSet(LValue(LOAList::NewOAList(heap)), LTrue);  // a list as key
  slots.slot[2] = LValue(kept);
  Rooted handle(heap, LStringValue(heap, "held"));
  const Rooted copy = handle;  // a copy is a root of its own
  handle.set(LNil);
  for (int i = 0; i < 100; ++i) (void)LOAList::NewOAList(heap);  // garbage

  heap.Collect();
  // kept, its key string, value string and key list, and the held string.
  EXPECT_EQ(heap.Objects(), 5u);
  EXPECT_EQ(kept->RawGetString("name").String(), "value");
  EXPECT_EQ(copy.get().String(), "held");

  slots.slot[2] = LNil;
  heap.Collect();
  EXPECT_EQ(heap.Objects(), 1u);
}

TEST(Collector, ObjectKindsDefinedElsewhereTakePart) {
  int destroyed = 0;
  Heap heap;
  {
    Rooted root(heap);
    Box* outer = heap.New<Box>(LNil, &destroyed);
    Box* inner = heap.New<Box>(LValue(LOAList::NewOAList(heap)), &destroyed);
    outer->value = LValue::Ref(LValueType::kUserData, inner);
    root.set(LValue::Ref(LValueType::kUserData, outer));
    heap.Collect();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(heap.Objects(), 3u);
  }
  heap.Collect();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(heap.Objects(), 0u);
  EXPECT_EQ(heap.Bytes(), 0u);  // the lists' parts were given back too
}

TEST(Collector, CyclesAreReclaimed) {
  Heap heap;
  Rooted root(heap);
  LOAList* a = LOAList::NewOAList(heap);
  LOAList* b = LOAList::NewOAList(heap);
  a->Append(LValue(b));
  b->Append(LValue(a));
  a->SetMetalist(LValue(a));
  root.set(LValue(a));
  heap.Collect();
  EXPECT_EQ(heap.Objects(), 2u);
  root.set(LNil);
  heap.Collect();
  EXPECT_EQ(heap.Objects(), 0u);
}


// The survivors of a sweep move down the heap's table of objects, past the
// ends of its blocks: every dead object is destroyed once, every live one
// is kept with what it holds, and objects made after the sweep take the
// freed entries, through one sweep after another as the count rises and
// falls.
TEST(Collector, SweepsKeepEachSurvivorOnceThroughManyObjects) {
  int destroyed = 0;
  Heap heap;
  RootedValues kept(heap);
  int made = 0;
  std::size_t live = 0;
  for (const int n : {10000, 30, 9000, 4096, 1}) {
    for (int i = 0; i < n; ++i, ++made) {
      (void)heap.New<Box>(LValue::Number(made), &destroyed);  // garbage
      // Runs of survivors and of garbage of uneven lengths.
      if (made % 7 < 3) {
        LOAList* t = LOAList::CreateOAList(heap, 1, 0);
        t->RawSetInt(1, LValue::Number(made));
        kept.values.push_back(LValue(t));
      }
    }
    heap.Collect();
    live = kept.values.size();
    EXPECT_EQ(heap.Objects(), live);
    EXPECT_EQ(destroyed, made);
    // Every other survivor goes, so that the next sweep moves the rest.
    std::vector<LValue> half;
    for (std::size_t i = 0; i < kept.values.size(); i += 2) half.push_back(kept.values[i]);
    kept.values = half;
  }
  heap.Collect();
  EXPECT_EQ(heap.Objects(), kept.values.size());
  for (const LValue& v : kept.values) {
    const double n = v.As<LOAList>()->RawGetInt(1).num();
    EXPECT_LT(static_cast<int>(n) % 7, 3);
  }
  EXPECT_GT(live, 0u);
}
// The table of objects grows into blocks of its own memory past its first
// ones and gives them back as the heap shrinks: every count stays right
// through growing, shrinking and growing again, and at the heap's end.
TEST(Collector, TableGrowsAndShrinksThroughItsLargeBlocks) {
  int destroyed = 0;
  int made = 0;
  auto heap = std::make_unique<Heap>();
  {
    RootedValues kept(*heap);
    for (const int n : {700000, 10, 300000}) {
      for (int i = 0; i < n; ++i, ++made) kept.values.push_back(LValue::Ref(LValueType::kUserData, heap->New<Box>(LNil, &destroyed)));
      heap->Collect();
      ASSERT_EQ(heap->Objects(), static_cast<std::size_t>(n));
      kept.values.clear();
      heap->Collect();
      ASSERT_EQ(heap->Objects(), 0u);
      EXPECT_EQ(destroyed, made);
    }
    for (int i = 0; i < 300000; ++i, ++made) kept.values.push_back(LValue::Ref(LValueType::kUserData, heap->New<Box>(LNil, &destroyed)));
  }
  heap.reset();  // the objects still in the table go with the heap
  EXPECT_EQ(destroyed, made);
}

// Strs of megabytes (a large join's result) have memory of their own.
TEST(Collector, LargeStrsKeepTheirBytesAndGiveThemBack) {
  Heap heap;
  const std::size_t empty = heap.Bytes();
  for (const std::size_t size : {(std::size_t{2} << 20) - 100, std::size_t{2} << 20, (std::size_t{5} << 20) + 123}) {
    std::string bytes(size, 'x');
    for (std::size_t i = 0; i < size; i += 4093) bytes[i] = static_cast<char>('a' + i % 26);
    {
      Rooted root(heap, LValue(LString::Make(heap, bytes)));
      heap.Collect();
      ASSERT_EQ(root.get().As<LString>()->view(), bytes) << size;
    }
    heap.Collect();
    EXPECT_EQ(heap.Bytes(), empty) << size;
  }
}

// An object kind whose destruction does more than give memory back, as a
// userdata's may: scanned at every collection.
class Scanned final : public GcObject {
 public:
  explicit Scanned(int* destroyed) : destroyed_(destroyed) { SetScannedAlways(); }
  ~Scanned() override { ++*destroyed_; }
  void Trace(GcMarker&) const override {}

 private:
  int* destroyed_;
};

// A heap that leaves its memory to the ending process still destroys every
// object scanned always, old, young, alive or garbage not yet swept, once;
// the others are left (but under the address sanitizer, which sees all
// memory given back).
TEST(Collector, HeapLeftAtTheEndDestroysWhatScanningAlwaysMarks) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kLeaves = false;
#else
  constexpr bool kLeaves = true;
#endif
  int scanned = 0;
  int plain = 0;
  int made = 0;
  auto heap = std::make_unique<Heap>();
  heap->LeaveMemoryAtEnd();
  {
    RootedValues kept(*heap);
    const auto make = [&](int n, bool keep) {
      for (int i = 0; i < n; ++i, ++made) {
        Scanned* s = heap->New<Scanned>(&scanned);
        (void)heap->New<Box>(LNil, &plain);
        if (keep) kept.values.push_back(LValue::Ref(LValueType::kUserData, s));
      }
    };
    make(5000, true);
    heap->Collect();  // old and listed
    make(3000, false);
    heap->CollectYoung();  // garbage swept young
    make(2000, true);
    heap->CollectYoung();  // old through a minor collection
    kept.values.resize(1000);
    make(700, true);  // old garbage, and young ones
    ASSERT_EQ(scanned, 3000);
    ASSERT_EQ(plain, 10000);  // the garbage the collections found
  }
  heap.reset();
  EXPECT_EQ(scanned, made);
  EXPECT_EQ(plain, kLeaves ? 10000 : made);
}

// A million nested lists: marking and destruction must not recurse.
TEST(Collector, DeepNestingNeedsNoStack) {
  constexpr int kDepth = 1000000;
  auto heap = std::make_unique<Heap>();
  Rooted root(*heap);
  LOAList* head = LOAList::NewOAList(*heap);
  root.set(LValue(head));
  LOAList* last = head;
  for (int i = 0; i < kDepth; ++i) {
    LOAList* next = LOAList::CreateOAList(*heap, 0, 0);
    last->RawSetInt(1, LValue(next));
    last = next;
  }
  heap->Collect();
  EXPECT_EQ(heap->Objects(), static_cast<std::size_t>(kDepth) + 1);
  last->RawSetString("back", LValue(head));  // and a cycle through all of it
  heap->Collect();
  EXPECT_EQ(heap->Objects(), static_cast<std::size_t>(kDepth) + 2);
  heap.reset();  // destroys the chain with the root still registered
  EXPECT_EQ(root.heap(), nullptr);
}

TEST(Collector, MillionCyclicListsLeaveResidentMemoryFlat) {
  constexpr int kLists = 1000000;
  Heap heap;
  std::size_t warm = 0;
  for (int i = 0; i < kLists / 2; ++i) {
    LOAList* a = LOAList::NewOAList(heap);
    LOAList* b = LOAList::NewOAList(heap);
    a->Append(LValue(b));
    b->RawSetString("peer", LValue(a));
    heap.CollectIfDue();  // the safe point of the loop
    if (i == kLists / 20) warm = ResidentBytes();
  }
  const std::size_t after = ResidentBytes();
  EXPECT_GT(heap.Collections(), 10u);
  EXPECT_LT(after, warm + (std::size_t{8} << 20)) << "warm " << warm << " after " << after;
  EXPECT_LT(heap.Bytes(), 2 * Heap::kMinThreshold);
  heap.Collect();
  EXPECT_EQ(heap.Objects(), 0u);
  EXPECT_EQ(heap.Bytes(), 0u);
}

TEST(Collector, CountsContainerMemoryTowardsTheThreshold) {
  Heap heap;
  Rooted root(heap);
  LOAList* big = LOAList::NewOAList(heap);
  root.set(LValue(big));
  EXPECT_FALSE(heap.CollectIfDue());
  big->RawSetInt(1000000, LTrue);  // one store, a million slots
  EXPECT_GT(heap.Bytes(), 1000000 * sizeof(LValue));
  EXPECT_TRUE(heap.CollectIfDue());
  EXPECT_FALSE(heap.CollectIfDue());  // the threshold moved above what lives
  root.set(LNil);
  heap.Collect();
  EXPECT_EQ(heap.Bytes(), 0u);
}

// A full collection comes once the heap has grown past what the last one
// left by half of it (at least kMinThreshold), or by all of it when that
// one found under a quarter of the growth before it to be garbage: neither
// later nor sooner, while minor collections come in between and promote
// what lives.
TEST(Collector, NextFullCollectionComesAfterItsStep) {
  struct Row {
    std::size_t live;
    std::size_t garbage;  // old garbage the full collection finds
    std::size_t step;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const Row& row :
       {Row{1 * kMiB, 0, Heap::kMinThreshold}, Row{24 * kMiB, 0, 24 * kMiB}, Row{24 * kMiB, 24 * kMiB, 12 * kMiB}}) {
    Heap heap;
    Rooted root(heap);
    Rooted dropped(heap);
    LOAList* big = LOAList::NewOAList(heap);
    root.set(LValue(big));
    big->RawSetInt(static_cast<std::int64_t>(row.live / sizeof(LValue)), LTrue);
    if (row.garbage > 0) {
      LOAList* old = LOAList::NewOAList(heap);
      dropped.set(LValue(old));
      old->RawSetInt(static_cast<std::int64_t>(row.garbage / sizeof(LValue)), LTrue);
      heap.CollectYoung();
      heap.CollectYoung();  // old now, then garbage
      dropped.set(LNil);
    }
    heap.Collect();
    const std::size_t kept = heap.Bytes();
    const std::uint64_t full = heap.FullCollections();
    // Lists that live, so that minor collections keep them: the heap grows.
    RootedValues held(heap);
    std::size_t made = 0;
    while (heap.FullCollections() == full) {
      held.values.push_back(LValue(LOAList::NewOAList(heap)));
      made = heap.Bytes() - kept;
      heap.CollectIfDue();
      ASSERT_LT(made, row.step + 4096) << "live " << kept;
    }
    EXPECT_GE(made, row.step - 4096) << "live " << kept;
    EXPECT_GT(heap.Collections(), full + 1) << "minor collections came first";
    EXPECT_EQ(heap.Objects(), held.values.size() + 1);
  }
}

// A large heap that a full collection finds almost all alive is not
// marked again until it has grown by twice what lives; one that held much
// garbage is, after half of it. Its data in large strs, which cost the
// collections nothing to trace.
TEST(Collector, LargeHeapFoundAliveWaitsLongerForTheNextFullCollection) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kPiece = 64 << 10;
  const auto str = [](Heap& heap, std::size_t bytes) {
    return LValue(LString::MakeWith(heap, bytes, [bytes](char* out) { std::memset(out, 'x', bytes); }));
  };
  for (const bool garbage : {false, true}) {
    Heap heap;
    Rooted root(heap, str(heap, 40 * kMiB));
    if (garbage) {
      Rooted dropped(heap, str(heap, 40 * kMiB));
      heap.CollectYoung();
      heap.CollectYoung();  // old now, then garbage
    }
    heap.Collect();
    const std::size_t kept = heap.Bytes();
    const std::size_t step = garbage ? kept / 2 : 2 * kept;
    const std::uint64_t full = heap.FullCollections();
    RootedValues held(heap);
    std::size_t made = 0;
    while (heap.FullCollections() == full) {
      held.values.push_back(str(heap, kPiece));
      made = heap.Bytes() - kept;
      heap.CollectIfDue();
      ASSERT_LT(made, step + kPiece) << "garbage " << garbage;
    }
    EXPECT_GE(made, step - kPiece) << "garbage " << garbage;
  }
}

// A minor collection that finds most of what was made since the last one
// alive puts the next one off to twice the budget, and one that finds
// mostly garbage brings it back: data caught while it is being built is
// not made old for nothing, and garbage is still given back soon.
TEST(Collector, MinorCollectionsComeLaterWhileTheYoungLive) {
  Heap heap;
  Rooted root(heap);
  LOAList* big = LOAList::NewOAList(heap);
  root.set(LValue(big));
  big->RawSetInt(std::int64_t{1} << 20, LTrue);  // 16 MiB that live: no full collection for a while
  heap.Collect();
  const std::uint64_t full = heap.FullCollections();
  RootedValues held(heap);
  // The bytes made up to the next collection, of lists kept or dropped.
  auto gap = [&](bool keep) {
    const std::uint64_t collections = heap.Collections();
    std::size_t made = 0;
    while (heap.Collections() == collections) {
      const std::size_t before = heap.Bytes();
      LOAList* t = LOAList::NewOAList(heap);
      made += heap.Bytes() - before;
      if (keep) held.values.push_back(LValue(t));
      heap.CollectIfDue();
    }
    return made;
  };
  const std::size_t budget = gap(true);
  auto near = [](std::size_t got, std::size_t want) { return got + 1024 >= want && got <= want + 1024; };
  EXPECT_PRED2(near, gap(true), 2 * budget);
  EXPECT_PRED2(near, gap(true), 2 * budget) << "at most twice";
  EXPECT_PRED2(near, gap(false), 2 * budget);
  EXPECT_PRED2(near, gap(false), budget) << "back after garbage";
  EXPECT_EQ(heap.FullCollections(), full);
}

// A minor collection frees the young garbage, keeps the young objects the
// roots reach (aged by the first, old after the second) and leaves the old
// ones alone, also old garbage, which waits for a full collection; an aged
// object that dies before the second is freed by it.
TEST(Collector, MinorCollectionSweepsOnlyTheYoung) {
  int destroyed = 0;
  Heap heap;
  Rooted root(heap);
  Rooted oldGarbage(heap, LValue::Ref(LValueType::kUserData, heap.New<Box>(LNil, &destroyed)));
  LOAList* kept = LOAList::NewOAList(heap);
  root.set(LValue(kept));
  heap.CollectYoung();
  EXPECT_EQ(heap.OldObjects(), 0u);
  EXPECT_FALSE(kept->GcOld());
  heap.CollectYoung();
  EXPECT_EQ(heap.OldObjects(), 2u);
  EXPECT_TRUE(kept->GcOld());
  oldGarbage.set(LNil);

  for (int i = 0; i < 100; ++i) (void)heap.New<Box>(LNil, &destroyed);  // young garbage
  Rooted young(heap, LValue::Ref(LValueType::kUserData, heap.New<Box>(LNil, &destroyed)));
  Rooted agedGarbage(heap, LValue::Ref(LValueType::kUserData, heap.New<Box>(LNil, &destroyed)));
  heap.CollectYoung();
  EXPECT_EQ(destroyed, 100);
  EXPECT_EQ(heap.Objects(), 4u);
  EXPECT_EQ(heap.OldObjects(), 2u);
  agedGarbage.set(LNil);
  heap.CollectYoung();
  EXPECT_EQ(destroyed, 101);
  EXPECT_EQ(heap.Objects(), 3u);
  EXPECT_EQ(heap.OldObjects(), 3u);
  heap.Collect();
  EXPECT_EQ(destroyed, 102);
  EXPECT_EQ(heap.Objects(), 2u);
}

// An object made old by a minor collection may refer to young objects that
// were stored into it while it was young, without a record: they live on
// through the collections after, down a chain that grows by one young link
// at each.
TEST(Collector, ObjectsMadeOldKeepWhatTheyReferredToWhenYoung) {
  int destroyed = 0;
  Heap heap;
  heap.CheckGenerations(true);
  Rooted root(heap);
  LOAList* head = LOAList::NewOAList(heap);
  root.set(LValue(head));
  LOAList* tail = head;
  constexpr int kLinks = 6;
  for (int i = 0; i < kLinks; ++i) {
    // The last link is aged (new at the first): the stores need no record.
    ASSERT_FALSE(tail->GcOld()) << i;
    LOAList* next = LOAList::NewOAList(heap);
    tail->RawSetInt(1, LValue(next));
    tail->RawSetInt(2, LValue::Ref(LValueType::kUserData, heap.New<Box>(LNil, &destroyed)));
    tail->RawSetString("s", LValue(LString::Make(heap, "a str made young")));
    tail = next;
    heap.CollectYoung();
    for (int j = 0; j < 200; ++j) (void)LString::Make(heap, "garbage that takes freed cells");
  }
  heap.CollectYoung();
  heap.CollectYoung();
  EXPECT_EQ(heap.UnrecordedReferences(), 0u);
  EXPECT_EQ(destroyed, 0);
  int links = 0;
  for (LOAList* l = head; l != nullptr; l = l->RawGetInt(1).As<LOAList>()) {
    ++links;
    if (l->RawGetInt(1).IsNil()) break;
    EXPECT_EQ(l->RawGetString("s").String(), "a str made young") << links;
    EXPECT_NE(l->RawGetInt(2).Object(), nullptr) << links;
  }
  EXPECT_EQ(links, kLinks + 1);

  // An aged list given a young one without a record, then stored into an
  // old list (the barrier keeps it), becomes old at the next collection.
  ASSERT_TRUE(head->GcOld());
  LOAList* agedToo = LOAList::NewOAList(heap);
  Rooted hold(heap, LValue(agedToo));
  heap.CollectYoung();
  ASSERT_FALSE(agedToo->GcOld());
  agedToo->RawSetInt(1, LValue(LOAList::NewOAList(heap)));  // no record needed: young holder
  head->RawSetString("agedToo", LValue(agedToo));
  hold.set(LNil);
  heap.CollectYoung();
  heap.CollectYoung();
  EXPECT_EQ(heap.UnrecordedReferences(), 0u);
  EXPECT_NE(agedToo->RawGetInt(1).Object(), nullptr);
}

// An old object that comes to refer to a young one keeps it through minor
// collections, by every kind of store a list takes and by the barrier of a
// kind defined elsewhere; the check of the generations finds nothing it
// did not record. Without the barrier the young values would be freed.
TEST(Collector, BarrierKeepsYoungValuesOfOldObjects) {
  struct Row {
    const char* store;
    void (*fn)(Heap& heap, LOAList* old, Box* box, LValue young);
    LValue (*read)(const LOAList* old, const Box* box);
    bool str = false;  // the young value is a str, which the barrier marks at once
  };
  const Row rows[] = {
      {"slot in room", [](Heap&, LOAList* t, Box*, LValue v) { t->RawSetInt(1, v); },
       [](const LOAList* t, const Box*) { return t->RawGetInt(1); }},
      {"append", [](Heap&, LOAList* t, Box*, LValue v) { t->Append(v); },
       [](const LOAList* t, const Box*) { return t->RawGetInt(static_cast<std::int64_t>(t->SlotCount())); }},
      {"insert", [](Heap&, LOAList* t, Box*, LValue v) { t->Insert(1, v); },
       [](const LOAList* t, const Box*) { return t->RawGetInt(1); }},
      {"slot far out", [](Heap&, LOAList* t, Box*, LValue v) { t->RawSetInt(100, v); },
       [](const LOAList* t, const Box*) { return t->RawGetInt(100); }},
      {"new str key", [](Heap&, LOAList* t, Box*, LValue v) { t->RawSetString("new", v); },
       [](const LOAList* t, const Box*) { return t->RawGetString("new"); }},
      {"existing str key", [](Heap&, LOAList* t, Box*, LValue v) { t->RawSetString("had", v); },
       [](const LOAList* t, const Box*) { return t->RawGetString("had"); }},
      {"general key", [](Heap&, LOAList* t, Box*, LValue v) { t->RawSet(LValue::Number(0.5), v); },
       [](const LOAList* t, const Box*) { return t->RawGet(LValue::Number(0.5)); }},
      {"young key",
       [](Heap& heap, LOAList* t, Box*, LValue v) {
         LOAList* key = LOAList::NewOAList(heap);
         key->RawSetInt(1, v);
         t->RawSet(LValue(key), LTrue);
       },
       [](const LOAList* t, const Box*) {
         LValue found;
         const_cast<LOAList*>(t)->ForEachDict([&](const LValue& k, const LValue&) {
           if (k.Type() == LValueType::kList) found = k.As<LOAList>()->RawGetInt(1);
         });
         return found;
       }},
      {"young str key",
       [](Heap& heap, LOAList* t, Box*, LValue v) {
         LOAList* holder = LOAList::NewOAList(heap);
         holder->RawSetInt(1, v);
         t->RawSetString(LString::Make(heap, "made now"), LValue(holder));
       },
       [](const LOAList* t, const Box*) { return t->RawGetString("made now").As<LOAList>()->RawGetInt(1); }},
      {"metalist",
       [](Heap& heap, LOAList* t, Box*, LValue v) {
         LOAList* mt = LOAList::NewOAList(heap);
         mt->RawSetString("__index", v);
         t->SetMetalist(LValue(mt));
       },
       [](const LOAList* t, const Box*) { return t->Metalist().As<LOAList>()->RawGetString("__index"); }},
      {"kind elsewhere",
       [](Heap& heap, LOAList*, Box* b, LValue v) {
         b->value = v;
         heap.Barrier(b, v);
       },
       [](const LOAList*, const Box* b) { return b->value; }},
      {"str in a slot", [](Heap&, LOAList* t, Box*, LValue v) { t->RawSetInt(1, v); },
       [](const LOAList* t, const Box*) { return t->RawGetInt(1); }, true},
      {"str as a new key", [](Heap&, LOAList* t, Box*, LValue v) { t->RawSetString(v.As<LString>(), LTrue); },
       [](const LOAList* t, const Box*) {
         LValue found;
         const_cast<LOAList*>(t)->ForEachStrDict([&](const LValue& k, const LValue&) {
           if (k.String() == "a young str") found = k;
         });
         return found;
       },
       true},
  };
  for (const Row& row : rows) {
    int destroyed = 0;
    Heap heap;
    heap.CheckGenerations(true);
    Rooted root(heap);
    LOAList* old = LOAList::NewOAList(heap);
    old->RawSetInt(1, LNil);
    old->RawSetString("had", LTrue);
    Box* box = heap.New<Box>(LNil, &destroyed);
    old->RawSetString("box", LValue::Ref(LValueType::kUserData, box));
    root.set(LValue(old));
    heap.Collect();
    ASSERT_TRUE(old->GcOld());

    const LValue young = row.str ? LValue(LString::Make(heap, "a young str"))
                                 : LValue::Ref(LValueType::kUserData, heap.New<Box>(LNil, &destroyed));
    row.fn(heap, old, box, young);
    heap.CollectYoung();
    // Garbage that would take the freed cells; then the values, old now,
    // through another minor and a full collection.
    for (int i = 0; i < 1000; ++i) {
      (void)LOAList::NewOAList(heap);
      (void)LString::Make(heap, "garbage str");
    }
    heap.CollectYoung();
    EXPECT_EQ(heap.UnrecordedReferences(), 0u) << row.store;
    EXPECT_EQ(destroyed, 0) << row.store;
    EXPECT_EQ(row.read(old, box).Object(), young.Object()) << row.store;
    if (row.str) {
      EXPECT_EQ(young.String(), "a young str") << row.store;
    }
    heap.Collect();
    EXPECT_EQ(destroyed, 0) << row.store;
    EXPECT_EQ(row.read(old, box).Object(), young.Object()) << row.store;
  }
}

// The check of the generations finds a store that skipped the barrier.
TEST(Collector, CheckOfTheGenerationsFindsAStoreWithoutBarrier) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's builds abort at the first";
#endif
  int destroyed = 0;
  Heap heap;
  heap.CheckGenerations(true);
  Box* box = heap.New<Box>(LNil, &destroyed);
  Rooted root(heap, LValue::Ref(LValueType::kUserData, box));
  // Old after two minor collections, traced once more by the third.
  for (int i = 0; i < 3; ++i) heap.CollectYoung();
  box->value = LValue(LOAList::NewOAList(heap));  // no barrier
  heap.CollectYoung();
  EXPECT_EQ(heap.UnrecordedReferences(), 1u);
}

// An old list caches no young str key: the key may be freed at the next
// minor collection, which does not trace the list, and another str made at
// the same address must not find the old entry.
TEST(Collector, OldListsLookupCacheOutlivesYoungKeys) {
  Heap heap;
  Rooted root(heap);
  LOAList* old = LOAList::NewOAList(heap);
  root.set(LValue(old));
  old->RawSetString("key", LTrue);
  heap.Collect();
  for (int round = 0; round < 50; ++round) {
    LString* probe = LString::Make(heap, "key");
    ASSERT_NE(old->StrSlot(probe), nullptr);
    heap.CollectYoung();
    LString* other = LString::Make(heap, "kez");  // the probe's cell, mostly
    ASSERT_EQ(old->StrSlot(other), nullptr) << round;
    heap.CollectYoung();
  }
}

// Cells of every size, pooled and not, never overlap, keep their bytes
// while others come and go, and a freed cell serves the next request of
// its size class.
TEST(HeapPools, CellsAreDisjointAndReused) {
  Heap heap;
  struct Cell {
    unsigned char* p;
    std::size_t size;
  };
  std::vector<Cell> cells;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size = 1; size <= Heap::kPoolMax + 64; size += 7) {
      auto* p = static_cast<unsigned char*>(heap.Allocate(size));
      std::memset(p, static_cast<int>(cells.size() % 251), size);
      cells.push_back({p, size});
    }
    // Every other cell goes back, so the next round reuses them.
    for (std::size_t i = cells.size(); i-- > 0;) {
      if (i % 2 == 1) {
        heap.Free(cells[i].p, cells[i].size);
        cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
      for (std::size_t b = 0; b < cells[i].size; ++b) {
        ASSERT_EQ(cells[i].p[b], cells[i].p[0]) << "cell " << i << " of " << cells[i].size << " bytes";
      }
    }
  }
  for (const Cell& c : cells) heap.Free(c.p, c.size);
  // Chunks with nothing in use go back; the pools go on serving.
  heap.ReleaseFreeChunks();
  for (std::size_t size = 1; size <= Heap::kPoolMax; size += 5) {
    auto* p = static_cast<unsigned char*>(heap.Allocate(size));
    std::memset(p, 7, size);
    heap.Free(p, size);
  }
  void* a = heap.Allocate(40);
  heap.Free(a, 40);
  void* b = heap.Allocate(33);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's builds take every cell from the system
  EXPECT_EQ(b, a);
#endif
  heap.Free(b, 33);
}

// Each class carves its own span: cells of a line's multiple start on a
// line however the classes' requests interleave, and a span cut from a
// chunk that went back to the system is not carved again.
TEST(HeapPools, ClassesCarveSpansOfTheirOwn) {
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's builds take every cell from the system
  Heap heap;
  std::vector<std::pair<void*, std::size_t>> cells;
  for (int i = 0; i < 2000; ++i) {
    for (const std::size_t size : {std::size_t{96}, std::size_t{64}, std::size_t{48}, std::size_t{128}}) {
      void* const p = heap.Allocate(size);
      if (size % 64 == 0) {
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u) << size << " bytes, cell " << i;
      }
      cells.emplace_back(p, size);
    }
  }
  // The 64-byte class's span lies in the first chunk; cells of another
  // class fill that chunk and start the next. With all of them back, the
  // first chunk goes, and with it the span.
  for (std::size_t made = 0; made < 2 * Heap::kMappedBlock; made += 512) cells.emplace_back(heap.Allocate(512), 512);
  for (const auto& [p, size] : cells) heap.Free(p, size);
  heap.ReleaseFreeChunks();
  for (int i = 0; i < 100; ++i) {
    void* const p = heap.Allocate(64);
    std::memset(p, 1, 64);  // faults if the cell lay in the chunk given back
    heap.Free(p, 64);
  }
#endif
}

// A list made without a chance of failure takes a free cell or the next
// one of its class's span: none in a new heap, the cell of a freed list
// of its class afterwards. It is counted and collected as any other, its
// slots in its record.
TEST(HeapPools, ListsMadeWithoutFailureTakeFreeCells) {
  Heap heap;
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's builds take every cell from the system
  EXPECT_EQ(LOAList::TryCreateOAList(heap, 2, 0), nullptr);
  LOAList* const freed = LOAList::CreateOAList(heap, 2, 0);
  heap.Collect();
  EXPECT_EQ(heap.Objects(), 0u);
  EXPECT_EQ(LOAList::TryCreateOAList(heap, 5, 0), nullptr) << "slots past the record's";
  LOAList* const pair = LOAList::TryCreateOAList(heap, 2, 0);
  EXPECT_EQ(pair, freed);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(heap.Objects(), 1u);
  Rooted root(heap, LValue(pair));
  pair->RawSetInt(1, LValue::Number(1));
  pair->RawSetInt(3, LValue::Number(3));
  pair->RawSetString("k", LValue::Number(4));
  heap.Collect();
  EXPECT_EQ(heap.Objects(), 2u) << "the list and its key";
  EXPECT_EQ(pair->Len(), 3);
  EXPECT_EQ(pair->RawGetInt(3).num(), 3);
  EXPECT_EQ(pair->RawGetString("k").num(), 4);
  root.set(LNil);
  heap.Collect();
  EXPECT_EQ(heap.Objects(), 0u);
#else
  EXPECT_EQ(LOAList::TryCreateOAList(heap, 2, 0), nullptr);
#endif
}

// Once a cell of a class was carved, the next ones of its span are taken
// without a chance of failure too, each after the last.
TEST(HeapPools, ListsMadeWithoutFailureTakeTheSpansCells) {
  Heap heap;
#if !defined(__SANITIZE_ADDRESS__)
  RootedValues keep(heap);
  LOAList* last = LOAList::CreateOAList(heap, 2, 0);
  keep.values.push_back(LValue(last));
  for (int i = 0; i < 20; ++i) {
    LOAList* const next = LOAList::TryCreateOAList(heap, 2, 0);
    ASSERT_NE(next, nullptr) << i;
    EXPECT_GT(next, last);
    keep.values.push_back(LValue(next));
    last = next;
  }
  EXPECT_EQ(heap.Objects(), 21u);
  heap.Collect();
  EXPECT_EQ(heap.Objects(), 21u);
#endif
}

}  // namespace
}  // namespace oa
