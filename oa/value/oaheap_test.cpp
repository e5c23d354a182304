#include "oa/value/oaheap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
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

// Cells of every size, pooled and not, never overlap, keep their bytes
// while others come and go, and a freed cell serves the next request of
// its size class.
// Garbage made after a collection is collected once it amounts to half of
// what lived, or kMinThreshold for a small heap: neither later nor
// sooner.
TEST(Collector, NextCollectionComesAfterHalfTheLiveBytes) {
  for (const std::size_t live : {std::size_t{1} << 20, std::size_t{24} << 20}) {
    Heap heap;
    Rooted root(heap);
    LOAList* big = LOAList::NewOAList(heap);
    root.set(LValue(big));
    big->RawSetInt(static_cast<std::int64_t>(live / sizeof(LValue)), LTrue);
    heap.Collect();
    const std::size_t kept = heap.Bytes();
    const std::size_t step = std::max(Heap::kMinThreshold, kept / 2);
    std::size_t made = 0;
    while (!heap.CollectIfDue()) {
      LOAList::NewOAList(heap);
      made = heap.Bytes() - kept;
      ASSERT_LT(made, step + 4096) << "live " << kept;
    }
    EXPECT_GE(made, step - 4096) << "live " << kept;
    EXPECT_EQ(heap.Bytes(), kept);
  }
}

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

}  // namespace
}  // namespace oa
