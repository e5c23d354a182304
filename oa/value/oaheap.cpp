#include "oa/value/oaheap.h"

#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // mremap
#endif
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace oa {

namespace {

// Entries of the marking stack kept from one collection to the next.
constexpr std::size_t kKeptGray = 1024;

// Under the sanitizer minor collections come often and check the
// generations first (see Heap::CheckGenerations), so that every test that
// runs there also proves the write barrier.
constexpr std::size_t kYoungBudget = Heap::kPooled ? Heap::kYoungBytes : std::size_t{64} << 10;
constexpr std::size_t kMaxYoungGrowth = 2;

// A heap that keeps this much after a full collection is large (see
// Heap::settleAfter).
constexpr std::size_t kLargeLive = std::size_t{32} << 20;

// The pools' chunks before this many are left in small pages (16 MiB).
constexpr std::size_t kSmallPagedChunks = 8;

// Records of this size up (a long str, such as a large join's result) are
// mapped blocks (Heap::MapBlock): faulted in 2 MiB at a time but for their
// last part, which stays in small pages so that no more is resident than
// is used, and given back to the system whole when freed.
bool mappedRecord(std::size_t size) { return Heap::kPooled && size >= Heap::kMappedBlock; }
std::size_t mappedBytes(std::size_t size) {
  constexpr std::size_t kPage = 4096;
  return (size + kPage - 1) & ~(kPage - 1);
}

}  // namespace

void* Heap::allocateLarge(std::size_t size) {
  const auto allocate = [this, size] {
    return mappedRecord(size) ? MapBookedBlock(mappedBytes(size)) : ::operator new(size);
  };
  try {
    return allocate();
  } catch (const std::bad_alloc&) {
    // The pools may hold whole chunks no cell of which is in use.
    ReleaseFreeChunks();
    return allocate();
  }
}

void Heap::freeLarge(void* p, std::size_t size) noexcept {
  if (mappedRecord(size)) {
    UnmapBookedBlock(p, mappedBytes(size));
  } else {
    ::operator delete(p);
  }
}

void* Heap::MapBlock(std::size_t bytes, bool hugePages) {
  // The size and the alignment are mapped and the aligned block cut out.
  void* const raw = ::mmap(nullptr, bytes + kMappedBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t block = (start + kMappedBlock - 1) & ~(std::uintptr_t{kMappedBlock} - 1);
  if (block > start) ::munmap(raw, block - start);
  if (const std::uintptr_t tail = start + bytes + kMappedBlock - (block + bytes); tail > 0) {
    ::munmap(reinterpret_cast<void*>(block + bytes), tail);
  }
  // Advice only: without huge pages the block is faulted in small pages.
  if (hugePages) (void)::madvise(reinterpret_cast<void*>(block), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(block);
}

void* Heap::GrowMappedBlock(void* block, std::size_t bytes, std::size_t larger) {
  void* const grown = MapBlock(larger);
  // The old pages move to the start of the new block as they are, huge
  // ones whole (both blocks are aligned to them); the rest stays zero.
  if (::mremap(block, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, grown) == MAP_FAILED) {
    UnmapBlock(grown, larger);
    throw std::bad_alloc();
  }
  return grown;
}

void Heap::UnmapBlock(void* block, std::size_t bytes) { ::munmap(block, bytes); }

namespace {
std::atomic<std::size_t> bookedMapped{0};
}  // namespace

std::size_t Heap::MappedBytes() { return bookedMapped.load(std::memory_order_relaxed); }

void Heap::BookMapped(std::ptrdiff_t bytes) {
  bookedMapped.fetch_add(static_cast<std::size_t>(bytes), std::memory_order_relaxed);
}

void* Heap::MapBookedBlock(std::size_t bytes, bool hugePages) {
  void* const block = MapBlock(bytes, hugePages);
  BookMapped(static_cast<std::ptrdiff_t>(bytes));
  return block;
}

void Heap::UnmapBookedBlock(void* block, std::size_t bytes) {
  UnmapBlock(block, bytes);
  BookMapped(-static_cast<std::ptrdiff_t>(bytes));
}

void Heap::freeRest(char* from, const char* to) noexcept {
  while (from != nullptr && to - from >= static_cast<std::ptrdiff_t>(kGrain)) {
    const std::size_t left = std::min(static_cast<std::size_t>(to - from), kPoolMax);
    pushFree(from, classOf(left - left % kGrain));
    from += left - left % kGrain;
  }
}

void Heap::newSpan(std::size_t cls) {
  Span& span = spans_[cls];
  freeRest(span.next, span.end);
  span = {};
  if (static_cast<std::size_t>(bumpEnd_ - bump_) < kSpan) newChunk();
  span.next = bump_;
  span.end = bump_ + kSpan;
  bump_ += kSpan;
}

void Heap::newChunk() {
  // What is left of the old chunk goes to the free lists.
  freeRest(bump_, bumpEnd_);
  bump_ = bumpEnd_ = nullptr;
  chunks_.reserve(chunks_.size() + 1);
  // The first chunks in small pages: a program whose objects fit in
  // them does not pay whole huge pages of memory it partly uses.
  void* chunk = MapBookedBlock(kChunk, chunks_.size() >= kSmallPagedChunks);
  chunks_.push_back(chunk);
  static_cast<ChunkHead*>(chunk)->live = 0;
  bump_ = static_cast<char*>(chunk) + kChunkHead;
  bumpEnd_ = static_cast<char*>(chunk) + kChunk;
}

void GcMarker::grow(const GcObject* object) {
  try {
    gray_.push_back(object);
  } catch (const std::bad_alloc&) {
    overflowed_ = true;
  }
}

Heap::Heap() : due_(kYoungBudget), youngBudget_(kYoungBudget), checkGenerations_(!kPooled) {
  gray_.reserve(kKeptGray);
}

GcRootSet::GcRootSet(Heap& heap) : heap_(&heap) { heap.Link(this); }

GcRootSet::GcRootSet(const GcRootSet& other) : heap_(other.heap_) {
  if (heap_ != nullptr) heap_->Link(this);
}

GcRootSet::~GcRootSet() {
  if (heap_ != nullptr) heap_->Unlink(this);
}

void Heap::Link(GcRootSet* set) {
  set->prev_ = nullptr;
  set->next_ = roots_;
  if (roots_ != nullptr) roots_->prev_ = set;
  roots_ = set;
}

void Heap::Unlink(GcRootSet* set) {
  if (set->prev_ != nullptr) {
    set->prev_->next_ = set->next_;
  } else {
    roots_ = set->next_;
  }
  if (set->next_ != nullptr) set->next_->prev_ = set->prev_;
  set->prev_ = set->next_ = nullptr;
}

GcObject** Heap::newTableBlock(std::size_t index) {
  if (index < kSmallTableBlocks) return static_cast<GcObject**>(::operator new(kTableBlock * sizeof(GcObject*)));
  // Past those, blocks lie in turn in mapped slabs of huge pages: a table
  // of millions of objects then costs a page fault each 2 MiB.
  if ((index - kSmallTableBlocks) % kSlabTableBlocks == 0) return static_cast<GcObject**>(MapBookedBlock(kMappedBlock));
  return table_[index - 1] + kTableBlock;
}

void Heap::freeTableBlock(std::size_t index) noexcept {
  // A slab goes with its first block, the last of it to be given back.
  if (index < kSmallTableBlocks) {
    ::operator delete(table_[index]);
  } else if ((index - kSmallTableBlocks) % kSlabTableBlocks == 0) {
    UnmapBookedBlock(table_[index], kMappedBlock);
  }
}

void Heap::growTable() {
  const std::size_t block = objects_ / kTableBlock;
  if (block == table_.size()) {
    table_.reserve(block + 1);
    table_.push_back(newTableBlock(block));
  }
  tableNext_ = table_[block] + objects_ % kTableBlock;
  tableEnd_ = table_[block] + kTableBlock;
}

void Heap::settleTable() {
  const std::size_t block = objects_ / kTableBlock;
  // The block the next entry goes to stays, and one more, so that a heap
  // whose count goes up and down across a block's end does not make and
  // give back a block each time.
  while (table_.size() > block + 2) {
    freeTableBlock(table_.size() - 1);
    table_.pop_back();
  }
  if (block < table_.size()) {
    tableNext_ = table_[block] + objects_ % kTableBlock;
    tableEnd_ = table_[block] + kTableBlock;
  } else {
    tableNext_ = tableEnd_ = nullptr;
  }
}

Heap::~Heap() {
  for (GcRootSet* set = roots_; set != nullptr;) {
    GcRootSet* next = set->next_;
    set->heap_ = nullptr;
    set->prev_ = set->next_ = nullptr;
    set = next;
  }
  roots_ = nullptr;
  // One object at a time: no destructor reaches another heap object. A
  // pooled record that has nothing to release goes with its chunk, and at
  // the process's end so does every object but those scanned always (the
  // threads, channels and userdata, whose destructors may do more than give
  // memory back).
  const auto destroyAtEnd = [this](GcObject* object) {
    const std::size_t size = object->gcSize();
    if (!object->gcPlain()) object->~GcObject();
    if (size > kPoolMax || !kPooled) freeLarge(object, size);
  };
  if (leaveMemory_ && !needFull_) {
    // The old ones are listed (each once, dead or alive), the young ones
    // are the table's last entries: the rest of the table is not read.
    for (const GcObject* object : scanned_) destroyAtEnd(const_cast<GcObject*>(object));
    for (std::size_t i = oldObjects_; i < objects_; ++i) {
      if (GcObject* const object = objectAt(i); object->gcScanned()) destroyAtEnd(object);
    }
    return;
  }
  forEachEntry([this, &destroyAtEnd](GcObject* entry) {
    if ((reinterpret_cast<std::uintptr_t>(entry) & kLeftAtEnd) != 0) return;
    if (leaveMemory_ && !entry->gcScanned()) return;
    destroyAtEnd(entry);
  });
  if (leaveMemory_) return;
  for (std::size_t i = table_.size(); i-- > 0;) freeTableBlock(i);
  for (void* chunk : chunks_) UnmapBookedBlock(chunk, kChunk);
}

void Heap::ReleaseFreeChunks() {
  if (emptyChunks_ == 0) return;
  emptyChunks_ = 0;
  // The chunk being carved stays, empty or not.
  const ChunkHead* current = bump_ != nullptr ? chunkOf(bump_ - 1) : nullptr;
  auto empty = [current](const void* p) {
    const ChunkHead* c = chunkOf(p);
    return c->live == 0 && c != current;
  };
  // A span cut from a chunk that goes goes with it: none of its cells is
  // in use, and those not carved yet are on no free list.
  for (Span& span : spans_) {
    if (span.next != nullptr && empty(span.end - 1)) span = {};
  }
  for (FreeCell*& head : free_) {
    FreeCell** link = &head;
    while (FreeCell* cell = *link) {
      if (empty(cell)) {
        *link = cell->next;
      } else {
        link = &cell->next;
      }
    }
  }
  std::size_t kept = 0;
  for (void* chunk : chunks_) {
    if (empty(chunk)) {
      UnmapBookedBlock(chunk, kChunk);
    } else {
      chunks_[kept++] = chunk;
    }
  }
  chunks_.resize(kept);
}

void Heap::drain(GcMarker& marker) {
  do {
    while (!marker.gray_.empty()) {
      const GcObject* object = marker.gray_.back();
      marker.gray_.pop_back();
      object->Trace(marker);
    }
  } while (marker.flush());
}

void Heap::remember(const GcObject* object) {
  object->setGcOld();
  try {
    remembered_.push_back(object);
  } catch (const std::bad_alloc&) {
    needFull_ = true;
  }
}

void Heap::markRoots(GcMarker& marker) {
  for (const GcRootSet* set = roots_; set != nullptr; set = set->next_) set->TraceRoots(marker);
}

void Heap::finishMarking(GcMarker& marker) {
  drain(marker);
  // Objects marked while the stack had no room are traced again with
  // everything else marked (tracing a marked object twice changes nothing).
  while (marker.overflowed_) {
    marker.overflowed_ = false;
    forEachObject([&marker, this](const GcObject* object) {
      if (object->gcMark() != sense_) return;
      object->Trace(marker);
      drain(marker);
    });
  }
}

std::size_t Heap::markedYoung() const {
  std::size_t n = 0;
  for (std::size_t i = oldObjects_; i < objects_; ++i) {
    n += objectAt(i)->gcMark() == sense_;
  }
  return n;
}

void Heap::checkOld(GcMarker& marker) {
  // What the old objects reach that the minor marking did not is what the
  // barrier missed.
  const std::size_t before = markedYoung();
  for (std::size_t i = 0; i < objects_; ++i) {
    const GcObject* object = objectAt(i);
    if (object->GcOld() && !object->gcScanned()) object->Trace(marker);
  }
  finishMarking(marker);
  const std::size_t missed = markedYoung() - before;
  unrecorded_ += missed;
  if (missed != 0 && !kPooled) {
    std::fprintf(stderr, "heap: %zu young objects that old ones refer to were not recorded\n", missed);
    std::abort();
  }
}

template <typename Keep>
std::size_t Heap::sweepRange(std::size_t from, std::size_t to, std::size_t kept, Keep&& keep) {
  // The survivors move down the table in their order, where keep does not
  // take them; the records a few entries ahead are fetched while this one
  // is looked at.
  constexpr std::size_t kAhead = 8;
  // Where the next survivor goes, and the end of its block; the next block
  // is opened when it is full (it exists: no survivor passes the entry
  // read).
  GcObject** out = nullptr;
  GcObject** outEnd = nullptr;
  if (kept % kTableBlock != 0) {
    out = table_[kept / kTableBlock] + kept % kTableBlock;
    outEnd = table_[kept / kTableBlock] + kTableBlock;
  }
  for (std::size_t i = from; i < to;) {
    GcObject** const block = table_[i / kTableBlock];
    const std::size_t base = i - i % kTableBlock;
    const std::size_t n = std::min(to, base + kTableBlock) - base;
    for (std::size_t j = i - base; j < n; ++j) {
      // A marked entry points a byte into its record: the same line.
      if (j + kAhead < n) __builtin_prefetch(block[j + kAhead], 1);
      GcObject* const entry = block[j];
      GcObject* const object = entryObject(entry);
      if (object->gcMark() == sense_) {
        if (keep(entry, object)) {
          if (out == outEnd) {
            out = table_[kept / kTableBlock];
            outEnd = out + kTableBlock;
          }
          *out++ = entry;
          ++kept;
        }
        continue;
      }
      bytes_ -= object->gcSize();
      destroy(object);  // gives back what its containers held through Account
    }
    i = base + n;
  }
  return kept;
}

void Heap::keepScanned(const GcObject* object) {
  if (!object->GcOld()) object->setGcOld();
  try {
    scanned_.push_back(object);
  } catch (const std::bad_alloc&) {
    needFull_ = true;  // the full collection lists them anew
  }
}

void Heap::makeOld(const GcObject* object) {
  object->setGcOld();
  if (object->gcLeaf()) return;
  try {
    promoted_.push_back(object);
  } catch (const std::bad_alloc&) {
    needFull_ = true;  // a full collection needs no such list
  }
}

void Heap::sweepFull() {
  const std::size_t kept = sweepRange(0, objects_, 0, [this](GcObject*, const GcObject* object) {
    if (object->gcScanned()) {
      keepScanned(object);
    } else if (!object->GcOld()) {
      object->setGcOld();
    }
    return true;
  });
  objects_ = oldObjects_ = agedEnd_ = kept;
  settleTable();
}

void Heap::sweepYoung() {
  // Every object made old here is traced again by the next minor
  // collection: the young objects it referred to when it became old were
  // stored while it was young, without a record.
  promoted_.clear();
  // The aged survivors become old.
  std::size_t kept = sweepRange(oldObjects_, agedEnd_, oldObjects_, [this](GcObject*, const GcObject* object) {
    if (object->gcScanned()) {
      keepScanned(object);
    } else {
      makeOld(object);  // also one the barrier kept since it aged
    }
    return true;
  });
  // Those made since become aged, unmarked again so that the next minor
  // collection traces them, and follow the old; one the barrier kept, or
  // one scanned always, is old at once and stays with the old.
  aged_.clear();
  kept = sweepRange(agedEnd_, objects_, kept, [this](GcObject* entry, const GcObject* object) {
    // Most often a str stored into an old list: old already, nothing to do.
    constexpr std::uint64_t kKind = GcObject::kOldBit | GcObject::kScannedBit | GcObject::kLeafBit;
    if ((object->gc_word_ & kKind) == (GcObject::kOldBit | GcObject::kLeafBit)) return true;
    if (object->gcScanned()) {
      keepScanned(object);
      return true;
    }
    if (!object->GcOld()) {
      try {
        aged_.push_back(entry);
        object->setGcMark(sense_ ^ 1);
        return false;
      } catch (const std::bad_alloc&) {  // no room to age it: old at once
      }
    }
    makeOld(object);
    return true;
  });
  oldObjects_ = kept;
  for (GcObject* entry : aged_) {
    table_[kept / kTableBlock][kept % kTableBlock] = entry;
    ++kept;
  }
  objects_ = agedEnd_ = kept;
  if (aged_.capacity() > kKeptGray) std::vector<GcObject*>().swap(aged_);
  settleTable();
}

void Heap::settleAfter(bool full, std::size_t before) {
  if (gray_.capacity() > kKeptGray) {
    std::vector<const GcObject*>().swap(gray_);
    try {
      gray_.reserve(kKeptGray);
    } catch (const std::bad_alloc&) {  // the next collection grows it as it can
    }
  }
  remembered_.clear();
  if (full) {
    // Half of what lives may pile up as garbage before the next full
    // collection (at least kMinThreshold): the peak stays near the live
    // data, and a program that keeps little still collects seldom. When
    // this one found little of the growth to be garbage, the data mostly
    // lives and the step is all of it; twice all of it when a large heap
    // (kLargeLive) was found to be almost all alive: marking it is the
    // costliest collection there is, and it would find nothing again.
    const std::size_t grown = before > fullLive_ ? before - fullLive_ : 0;
    const std::size_t freed = before - bytes_;
    std::size_t step = bytes_ / 2;
    if (freed < grown / 16 && bytes_ >= kLargeLive) {
      step = 2 * bytes_;
    } else if (freed < grown / 4) {
      step = bytes_;
    }
    fullThreshold_ = bytes_ + std::max(kMinThreshold, step);
    fullLive_ = bytes_;
    ++fullCollections_;
  }
  if (!full) {
    // A minor collection that finds most of what was made since the last
    // one alive came too early: it caught data in the middle of its life
    // (a structure being built), which it makes old, to be freed only by a
    // full collection. The next one comes later, up to kMaxYoungGrowth
    // times the budget; one that finds mostly garbage brings it back. Data
    // that lives costs the memory anyway, so a later collection adds
    // little to the peak.
    const std::size_t made = before > lastLive_ ? before - lastLive_ : 0;
    const std::size_t kept = bytes_ > lastLive_ ? bytes_ - lastLive_ : 0;
    if (kept > made / 4) {
      youngBudget_ = std::min(2 * youngBudget_, kMaxYoungGrowth * kYoungBudget);
    } else if (kept < made / 8) {
      youngBudget_ = std::max(youngBudget_ / 2, kYoungBudget);
    }
  }
  lastLive_ = bytes_;
  due_ = std::min(fullThreshold_, bytes_ + youngBudget_);
  ++collections_;
  ++fieldEpoch_;
  collecting_ = false;
}

void Heap::collectDue() {
  if (bytes_ >= fullThreshold_) {
    Collect();
  } else {
    CollectYoung();
  }
}

void Heap::CollectYoung() {
  assert(!collecting_ && "a collection started from inside Trace");
  if (collecting_) return;
  if (needFull_) {
    Collect();
    return;
  }
  collecting_ = true;
  const std::size_t before = bytes_;

  // The old objects count as marked; the young ones reached from the roots,
  // from what the barrier recorded and from the old objects scanned always
  // are marked now.
  GcMarker marker(gray_, sense_);
  markRoots(marker);
  for (const GcObject* object : remembered_) marker.Mark(object);
  for (const GcObject* object : scanned_) object->Trace(marker);
  for (const GcObject* object : promoted_) object->Trace(marker);
  finishMarking(marker);
  if (checkGenerations_) checkOld(marker);
  sweepYoung();
  settleAfter(false, before);
}

void Heap::Collect() {
  assert(!collecting_ && "a collection started from inside Trace");
  if (collecting_) return;
  collecting_ = true;
  const std::size_t before = bytes_;
  needFull_ = false;

  // With the sense flipped every old object is unmarked; the young ones,
  // made unmarked under the old sense, are made so under the new one.
  sense_ ^= 1;
  // The records are mostly out of the cache by now: those a few entries
  // ahead are fetched meanwhile, as the sweep does.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = oldObjects_; i < objects_; ++i) {
    if (i + kAhead < objects_) __builtin_prefetch(objectAt(i + kAhead), 1);
    objectAt(i)->setGcMark(sense_ ^ 1);
  }
  // Every survivor is old afterwards; the list of those scanned always is
  // made anew by the sweep.
  remembered_.clear();
  scanned_.clear();
  promoted_.clear();

  GcMarker marker(gray_, sense_);
  markRoots(marker);
  finishMarking(marker);
  sweepFull();
  settleAfter(true, before);
}

}  // namespace oa
