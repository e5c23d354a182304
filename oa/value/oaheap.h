// The script heap: every object a script value refers to (strings, lists,
// and the kinds the machine adds: procs, upvalues, prototypes, threads,
// channels, userdata) lives here and is reclaimed by a tracing
// mark-and-sweep collector.
//
//   Heap heap;
//   LOAList* t = LOAList::NewOAList(heap);   // allocation never collects
//   Rooted keep(heap, LValue(t));            // host code holds values through roots
//   heap.CollectIfDue();                     // at a safe point
//
// Roots are what the owner registers: a GcRootSet (an interpreter state's
// stacks and open upvalues, the registry and globals of the shared record)
// or a Rooted handle. An object that is reachable from no root at a
// collection is destroyed. Marking and destruction are iterative: deep or
// cyclic data never deepens the C++ stack.
//
// The heap has two generations, and objects never move. An object is young
// until it survives two minor collections (aged after the first: a
// structure caught while it is being built is mostly garbage by the next)
// or a full one; then it is old. A minor collection marks
// from the roots, from the young objects stored into old ones since the
// last collection (the write barrier records them) and from the objects
// that are always scanned (see SetScannedAlways), and sweeps only the young:
// its cost is what was made since the last one, not what lives. A full
// collection (Collect) marks and sweeps everything. Code that stores a
// reference into an object after making it calls Heap::Barrier, unless the
// object is always scanned:
//
//   list->slots[i] = v;
//   heap.Barrier(list, v);                   // v may be young, list old
//
// A heap and everything on it is used by one host thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace oa {

class Heap;
class GcMarker;
class LValue;

// The base of every heap object. A new kind of object derives from it,
// reports in Trace every heap object it refers to, and releases what it
// owns outside the heap in its destructor.
class GcObject {
 public:
  GcObject(const GcObject&) = delete;
  GcObject& operator=(const GcObject&) = delete;
  virtual ~GcObject() = default;

  // Hands every heap object this one refers to to the marker. Runs during a
  // collection: it must not allocate on the heap or change any object.
  virtual void Trace(GcMarker& marker) const = 0;

 protected:
  GcObject() = default;
  // Destructors run while other unreachable objects are being destroyed in
  // the same sweep: a destructor must not read the heap objects it refers to.

  // Whether the destructor has nothing to release: the sweep then gives the
  // record back without running it, which is most of the cost of freeing
  // a small object. An object that comes to own memory outside its record
  // clears it.
  void SetNothingToRelease(bool none) { gc_word_ = (gc_word_ & ~kPlainBit) | (none ? kPlainBit : 0); }
  // A kind whose objects never own memory outside their records (and so
  // never clear SetNothingToRelease) says so, and the heap's destruction
  // gives its pooled records back with their chunks without reading them.
  static constexpr bool kNeverReleases = false;
  // Makes every minor collection trace this object once it is old, so that
  // its stores need no barrier: for kinds written often and outside the
  // machine's store paths, of which a program has few (a thread's stacks, a
  // channel's queue, a userdata's host value). Called from the constructor.
  void SetScannedAlways() { gc_word_ |= kScannedBit; }
  // Says that Trace reports nothing (a str): such an object made old needs
  // no trace at the next minor collection. Called from the constructor.
  void SetLeaf() { gc_word_ |= kLeafBit; }

 public:
  // Whether the write barrier treats the object as old: it survived a
  // collection, or it is young and already kept for the next minor one.
  bool GcOld() const { return (gc_word_ & kOldBit) != 0; }

 private:
  friend class Heap;
  friend class GcMarker;
  // Bytes of the record, trailing storage included, and the collector's
  // bits, in one word: the many small objects are a word smaller. The
  // mark counts when it equals the heap's sense (see Heap::sense_). A
  // plain word, not bit-fields: the constructor stores it whole, so that
  // making an object in a cell not yet in the cache never waits to read
  // the cell's old bytes.
  static constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << 59) - 1;
  static constexpr std::uint64_t kLeafBit = std::uint64_t{1} << 59;
  static constexpr int kMarkShift = 60;
  static constexpr std::uint64_t kMarkBit = std::uint64_t{1} << kMarkShift;
  static constexpr std::uint64_t kPlainBit = std::uint64_t{1} << 61;
  static constexpr std::uint64_t kOldBit = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kScannedBit = std::uint64_t{1} << 63;
  std::size_t gcSize() const { return static_cast<std::size_t>(gc_word_ & kSizeMask); }
  std::uint64_t gcMark() const { return (gc_word_ >> kMarkShift) & 1; }
  void setGcMark(std::uint64_t mark) const { gc_word_ = (gc_word_ & ~kMarkBit) | mark << kMarkShift; }
  bool gcPlain() const { return (gc_word_ & kPlainBit) != 0; }
  void setGcOld() const { gc_word_ |= kOldBit; }
  bool gcScanned() const { return (gc_word_ & kScannedBit) != 0; }
  bool gcLeaf() const { return (gc_word_ & kLeafBit) != 0; }
  mutable std::uint64_t gc_word_ = 0;
};

// Collects the reachable objects of one collection on a stack of its own.
// When memory runs out the stack stops growing: an object that finds no
// room stays marked but untraced, and the collection then traces every
// marked object again until none is left over, so marking never fails.
//
// An object handed to Mark is looked at a few marks later: its record is
// fetched at once and waits in a short queue, so that the misses of the
// objects a trace reports overlap instead of stalling one after another.
class GcMarker {
 public:
  void Mark(const GcObject* object) {
    if (object == nullptr) return;
    // The record's first two cache lines: a small list's slots lie past
    // the first.
    __builtin_prefetch(object, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(object) + 64);
    const GcObject* const due = queue_[next_];
    queue_[next_] = object;
    next_ = (next_ + 1) % kQueue;
    if (due != nullptr) markNow(due);
  }
  // Marks an object whose Trace reports nothing (a str): it never goes on
  // the stack, which saves a push, a pop and a call for each.
  void MarkLeaf(const GcObject* object) {
    if (object == nullptr) return;
    // An old str is marked already in a minor collection: its line stays
    // clean.
    if (object->gcMark() != sense_) object->setGcMark(sense_);
  }
  // Marks the object a value refers to; numbers, bools and nil refer to none.
  inline void Mark(const LValue& value);  // defined with LValue

 private:
  friend class Heap;
  static constexpr std::size_t kQueue = 8;
  GcMarker(std::vector<const GcObject*>& gray, std::uint64_t sense) : gray_(gray), sense_(sense) {}
  void markNow(const GcObject* object) {
    if (object->gcMark() != sense_) {
      object->setGcMark(sense_);
      if (gray_.size() < gray_.capacity()) {
        gray_.push_back(object);
      } else {
        grow(object);
      }
    }
  }
  // Marks what waits in the queue; false when it was empty.
  bool flush() {
    bool any = false;
    for (const GcObject*& object : queue_) {
      if (object == nullptr) continue;
      const GcObject* const due = object;
      object = nullptr;
      markNow(due);
      any = true;
    }
    return any;
  }
  void grow(const GcObject* object);
  std::vector<const GcObject*>& gray_;
  std::array<const GcObject*, kQueue> queue_{};
  std::size_t next_ = 0;
  std::uint64_t sense_;
  bool overflowed_ = false;
};

// Values the owner holds outside the heap, reported at every collection.
// Registers with the heap on construction and leaves it on destruction.
class GcRootSet {
 public:
  explicit GcRootSet(Heap& heap);
  virtual ~GcRootSet();
  GcRootSet& operator=(const GcRootSet&) = delete;

  // Marks every value and object this root set holds.
  virtual void TraceRoots(GcMarker& marker) const = 0;

  // The heap this root set belongs to; null once that heap is gone.
  Heap* heap() const { return heap_; }

 protected:
  // A copy registers itself as a root set of its own.
  GcRootSet(const GcRootSet& other);

 private:
  friend class Heap;
  Heap* heap_;
  GcRootSet* prev_ = nullptr;
  GcRootSet* next_ = nullptr;
};

class Heap {
 public:
  // Whether records and small blocks come from the heap's pools (see
  // Allocate): not under the address sanitizer, where every one comes from
  // the system allocator, so that the sanitizer sees each use after free.
  // Known when compiling, so that the pooled paths test nothing for it.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kPooled = false;
#else
  static constexpr bool kPooled = true;
#endif
#else
  static constexpr bool kPooled = true;
#endif
  // A full collection comes once this many bytes are held, and afterwards
  // when the heap has grown by half of what the last full collection left
  // alive, or by this many bytes when that is more; by all of what it left
  // when that collection found less than a quarter of the growth before it
  // to be garbage (a heap that grows with live data is not marked over and
  // over for nothing), and by twice that when a heap of 32 MiB or more was
  // found almost all alive.
  static constexpr std::size_t kMinThreshold = std::size_t{4} << 20;
  // A minor collection comes after this many bytes more, when no full one
  // is due: young garbage is given back while it is still in the cache.
  // After a minor collection that found most of the young data alive the
  // next one comes later (up to four times as much later), and sooner
  // again after one that found mostly garbage.
  static constexpr std::size_t kYoungBytes = std::size_t{1} << 20;

  Heap();
  // Destroys every object still on the heap; root sets still registered are
  // detached and report a null heap.
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // Makes an object of type T (derived from GcObject) on the heap. Never
  // collects: the new object is safe in a C++ local until the next safe point.
  template <typename T, typename... Args>
  T* New(Args&&... args) {
    return NewSized<T>(0, std::forward<Args>(args)...);
  }
  // As New, with `extra` bytes of trailing storage right after the record.
  template <typename T, typename... Args>
  T* NewSized(std::size_t extra, Args&&... args) {
    const std::size_t size = sizeof(T) + extra;
    // The object's entry in the table is made first: a failure then leaves
    // nothing half made.
    if (tableNext_ == tableEnd_) growTable();
    void* raw = Allocate(size);
    T* object;
    try {
      object = ::new (raw) T(std::forward<Args>(args)...);
    } catch (...) {
      Free(raw, size);
      throw;
    }
    Adopt(object, size, T::kNeverReleases && size <= kPoolMax && kPooled);
    return object;
  }

  // As NewSized where that cannot fail: from a pooled cell already free or
  // left in its class's span, with an entry in the table already there;
  // null otherwise (NewSized then makes it). T's constructor must not throw.
  template <typename T, typename... Args>
  T* TryNewSized(std::size_t extra, Args&&... args) noexcept {
    static_assert(noexcept(::new (static_cast<void*>(nullptr)) T(std::forward<Args>(args)...)));
    const std::size_t size = sizeof(T) + extra;
    if (tableNext_ == tableEnd_ || size > kPoolMax || !kPooled) return nullptr;
    const std::size_t cls = recordClass(size);
    void* cell = takeFreeOf(cls);
    if (cell == nullptr) cell = takeSpanCell(cls);
    if (cell == nullptr) return nullptr;
    T* const object = ::new (static_cast<void*>(cell)) T(std::forward<Args>(args)...);
    Adopt(object, size, T::kNeverReleases);
    return object;
  }

  // Memory for records and small blocks: sizes up to kPoolMax come from
  // pools of one size class each, carved from large chunks and reused
  // through free lists, so the many small objects of a program cost no call
  // of the system allocator and lie close together; larger ones come from
  // the system allocator. Free takes the size Allocate was given. A failure
  // throws std::bad_alloc. Nothing here is booked (see Account).
  static constexpr std::size_t kPoolMax = 512;
  // Gives the chunks of the pools none of whose cells is in use back to the
  // system, so that memory freed in one size class can serve others and
  // large blocks. The pools keep them otherwise: a program that makes
  // garbage at a steady rate reuses them at once.
  void ReleaseFreeChunks();
  // Blocks mapped from the system directly, aligned to its huge pages and
  // advised to be backed by them (a block read at random places, such as a
  // large string map, then costs no miss of the address translation on
  // each read): a multiple of kMappedBlock bytes, zero when made, and grown
  // by GrowMappedBlock without a copy, the system moving the pages to the
  // start of a larger block. A failure throws std::bad_alloc and leaves the
  // block as it was. Nothing here is booked.
  static constexpr std::size_t kMappedBlock = std::size_t{2} << 20;
  static void* MapBlock(std::size_t bytes, bool hugePages = true);
  static void* GrowMappedBlock(void* block, std::size_t bytes, std::size_t larger);
  static void UnmapBlock(void* block, std::size_t bytes);
  // Bytes of the mapped blocks that hold a program's objects or stand where
  // the system allocator's would (the pools' chunks, array parts, string
  // maps and strs of megabytes, the table of objects past its first
  // blocks), in every heap of the process: the memory limit counts them
  // with the allocator's. BookMapped adds (or takes off) a block's;
  // MapBookedBlock and UnmapBookedBlock map and unmap one and book it.
  static std::size_t MappedBytes();
  static void BookMapped(std::ptrdiff_t bytes);
  static void* MapBookedBlock(std::size_t bytes, bool hugePages = true);
  static void UnmapBookedBlock(void* block, std::size_t bytes);
  void* Allocate(std::size_t size) {
    if (size > kPoolMax || !kPooled) return allocateLarge(size);
    const std::size_t cls = classOf(size);
    if (void* const cell = takeFreeOf(cls)) return cell;
    // Else the next cell of the class's span being carved, of a new one
    // when it has no room.
    if (void* const cell = takeSpanCell(cls)) return cell;
    newSpan(cls);
    return takeSpanCell(cls);
  }
  void Free(void* p, std::size_t size) noexcept {
    if (size > kPoolMax || !kPooled) {
      freeLarge(p, size);
      return;
    }
    freeCell(p, classOf(size));
  }

  // A full collection now: marks from every root set and destroys every
  // object that was not reached.
  void Collect();
  // A minor collection now (a full one when the barrier could not record a
  // store): destroys the young objects that were not reached.
  void CollectYoung();
  // A safe point: collects when the heap has grown past its threshold since
  // the last collection, fully when the full threshold is passed too.
  // Returns whether it collected.
  bool CollectIfDue() {
    if (!CollectionDue()) return false;
    collectDue();
    return true;
  }
  // Whether CollectIfDue would collect now.
  bool CollectionDue() const { return bytes_ >= due_; }

  // The write barrier: `holder` has come to refer to `object` (or to the
  // object `value` refers to). An old holder that takes a young object not
  // yet recorded records it, and the next minor collection marks from it.
  // Costs a test of the holder's bit for a young holder and a plain value.
  void Barrier(const GcObject* holder, const GcObject* object) {
    if (holder->GcOld() && object != nullptr && !object->GcOld()) [[unlikely]]
      remember(object);
  }
  // Always inline: the machine's store paths test the value's kind in place.
  [[gnu::always_inline]] inline void Barrier(const GcObject* holder, const LValue& value);  // defined with LValue
  // Barrier for an object whose Trace reports nothing (a str): it is marked
  // at once instead of recorded, and the next minor collection keeps it.
  void BarrierLeaf(const GcObject* holder, const GcObject* leaf) {
    if (holder->GcOld() && !leaf->GcOld()) [[unlikely]]
      keepLeaf(leaf);
  }

  // For a heap that lives until its process ends: its destruction then
  // leaves the memory of its objects and pools to the system, which takes
  // it back at the exit anyway, and destroys only the objects scanned
  // always. The address sanitizer's builds give everything back.
  void LeaveMemoryAtEnd() { leaveMemory_ = kPooled; }

  // With `on`, every minor collection checks that each young object an old
  // one refers to was reached through what the barrier recorded, and counts
  // those that were not (UnrecordedReferences; they are kept); the address
  // sanitizer's builds check always and abort on the first. For tests: the
  // check traces every old object.
  void CheckGenerations(bool on) { checkGenerations_ = on; }
  std::uint64_t UnrecordedReferences() const { return unrecorded_; }

  // Bytes held by the objects and the containers they own.
  std::size_t Bytes() const { return bytes_; }
  std::size_t Objects() const { return objects_; }
  // Objects that survived a collection.
  std::size_t OldObjects() const { return oldObjects_; }
  // Collections of either kind, and the full ones among them.
  std::uint64_t Collections() const { return collections_; }
  std::uint64_t FullCollections() const { return fullCollections_; }

  // Bookkeeping of the memory objects own outside their records (see
  // GcAllocator); a negative count gives bytes back.
  void Account(std::ptrdiff_t bytes) { bytes_ += static_cast<std::size_t>(bytes); }

  // A number that changes whenever a pointer kept to a field of a list's
  // string map may have gone stale, or the field it found through a
  // metalist's "__index" may no longer be the one a lookup finds (see
  // LOAList); every collection changes it too, since the objects a cache
  // names may have been freed and their memory reused.
  const std::uint64_t* FieldEpochAddress() const { return &fieldEpoch_; }
  void ChangeFieldEpoch() { ++fieldEpoch_; }

 private:
  friend class GcRootSet;
  void Adopt(GcObject* object, std::size_t size, bool leftAtEnd) {
    // Young and unmarked, with the bits its constructor set; one store.
    object->gc_word_ = (object->gc_word_ & (GcObject::kPlainBit | GcObject::kScannedBit | GcObject::kLeafBit)) | size |
                       (sense_ ^ 1) << GcObject::kMarkShift;
    *tableNext_++ =
        reinterpret_cast<GcObject*>(reinterpret_cast<std::uintptr_t>(object) | (leftAtEnd ? kLeftAtEnd : 0));
    bytes_ += size;
    ++objects_;
  }
  void Link(GcRootSet* set);
  void Unlink(GcRootSet* set);
  void collectDue();
  void markRoots(GcMarker& marker);
  // Marks what the marker's stack holds, and what overflowed it.
  void finishMarking(GcMarker& marker);
  // Gives back the marking stack's memory past what is kept, and sets the
  // next thresholds from what lives.
  void settleAfter(bool full, std::size_t before);
  // Keeps a young object for the next minor collection (the barrier's slow
  // path); a record that finds no memory makes the next collection full.
  [[gnu::noinline, gnu::cold]] void remember(const GcObject* object);
  // The same for a leaf: marked now, it stays through the next minor
  // collection (a full one unmarks the young first).
  void keepLeaf(const GcObject* leaf) {
    leaf->gc_word_ = (leaf->gc_word_ & ~GcObject::kMarkBit) | GcObject::kOldBit | sense_ << GcObject::kMarkShift;
  }
  // Destroys the unmarked objects of table entries [from, to), and moves
  // each survivor down to the next entry from `kept` on unless keep(entry,
  // object) takes it elsewhere (returns false); returns the entries kept.
  template <typename Keep>
  std::size_t sweepRange(std::size_t from, std::size_t to, std::size_t kept, Keep&& keep);
  // Destroys every unmarked object and makes the survivors old.
  void sweepFull();
  // Destroys the unmarked young objects: the aged survivors become old,
  // the others aged (old at once when the barrier kept them).
  void sweepYoung();
  // A survivor scanned always: old, and listed.
  void keepScanned(const GcObject* object);
  // A young survivor made old by a minor collection, listed for the next
  // one to trace unless it is a leaf.
  void makeOld(const GcObject* object);
  // The check of CheckGenerations, after a minor collection's marking.
  void checkOld(GcMarker& marker);
  std::size_t markedYoung() const;

  // Drains the marker's stack and queue, tracing what they hold.
  static void drain(GcMarker& marker);

  struct FreeCell {
    FreeCell* next;
  };
  // The head of a chunk (chunks are aligned to their size): its cells in
  // use (see ReleaseFreeChunks).
  struct ChunkHead {
    std::size_t live;
  };
  static constexpr std::size_t kChunkHead = 64;
  static ChunkHead* chunkOf(const void* p) {
    return reinterpret_cast<ChunkHead*>(reinterpret_cast<std::uintptr_t>(p) & ~(std::uintptr_t{kChunk} - 1));
  }
  void pushFree(void* p, std::size_t cls) noexcept {
    auto* cell = static_cast<FreeCell*>(p);
    cell->next = free_[cls];
    free_[cls] = cell;
  }
  void* allocateLarge(std::size_t size);
  [[gnu::cold]] void freeLarge(void* p, std::size_t size) noexcept;
  static constexpr std::size_t kGrain = 16;
  static constexpr std::size_t kClasses = kPoolMax / kGrain;
  // A chunk is a mapped block of one huge page (but the first few): the
  // cells of a program that makes many objects cost a page fault each
  // 2 MiB instead of each 4 KiB.
  static constexpr std::size_t kChunk = kMappedBlock;
  static std::size_t classOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }
  // classOf for the size of a record, which is never 0.
  static std::size_t recordClass(std::size_t size) { return (size - 1) / kGrain; }
  // A free cell of class cls, counted in use; null when its list is empty.
  void* takeFreeOf(std::size_t cls) noexcept {
    FreeCell*& head = free_[cls];
    FreeCell* const cell = head;
    if (cell == nullptr) return nullptr;
    head = cell->next;
    // The cells were freed long ago and far apart: the next one is fetched
    // now, so that taking it does not wait on its memory.
    __builtin_prefetch(head, 1);
    ++chunkOf(cell)->live;
    return cell;
  }
  // The next cell of class cls's span, counted in use; null when the span
  // has no room left.
  void* takeSpanCell(std::size_t cls) noexcept {
    const std::size_t cellSize = (cls + 1) * kGrain;
    Span& span = spans_[cls];
    if (static_cast<std::size_t>(span.end - span.next) < cellSize) return nullptr;
    ++chunkOf(span.next)->live;
    void* const cell = span.next;
    span.next += cellSize;
    return cell;
  }
  // Gives a pooled cell of class cls back to its free list.
  void freeCell(void* p, std::size_t cls) noexcept {
    if (--chunkOf(p)->live == 0) ++emptyChunks_;
    pushFree(p, cls);
  }
  // Gives what is left of [from, to) to the free lists, largest cells
  // first (free cells, not counted in use).
  void freeRest(char* from, const char* to) noexcept;
  // Gives what is left of the chunk being carved to the free lists and
  // carves a new one.
  void newChunk();
  // Gives what is left of class cls's span to the free lists and cuts it a
  // new one from the chunk being carved.
  void newSpan(std::size_t cls);
  void destroy(GcObject* object) {
    const std::size_t size = object->gcSize();
    if (!object->gcPlain()) object->~GcObject();
    if (size > kPoolMax || !kPooled) {
      freeLarge(object, size);
      return;
    }
    freeCell(object, recordClass(size));
  }

  // The pools: the free cells of each class, and the chunks they are cut
  // from, given back when the heap goes.
  std::array<FreeCell*, kClasses> free_{};
  // Each class carves its new cells from a span of its own, cut from the
  // chunk being carved: cells of a class lie together, and those of a size
  // that is a multiple of a cache line start on one (a 64-byte list is one
  // line, not two, wherever it lies).
  static constexpr std::size_t kSpan = 4096;
  struct Span {
    char* next = nullptr;
    char* end = nullptr;
  };
  std::array<Span, kClasses> spans_{};
  char* bump_ = nullptr;
  char* bumpEnd_ = nullptr;
  std::vector<void*> chunks_;
  std::size_t emptyChunks_ = 0;  // chunks whose count fell to 0 since the last release
  bool leaveMemory_ = false;

  // Every object, in blocks of kTableBlock entries in the order they were
  // made: the sweep reads them in turn and can fetch the records it will
  // reach a few entries ahead, where a list linked through the records
  // would wait for each one's memory before it knew the next. The first
  // objects_ entries are in use; tableNext_ is the next free one, in the
  // block that ends at tableEnd_ (both null when every block is full).
  static constexpr std::size_t kTableBlock = 4096;
  // The first blocks come from the system allocator, the rest from mapped
  // slabs of kSlabTableBlocks each (see newTableBlock).
  static constexpr std::size_t kSmallTableBlocks = 64;
  static constexpr std::size_t kSlabTableBlocks = kMappedBlock / (kTableBlock * sizeof(GcObject*));
  GcObject** newTableBlock(std::size_t index);
  // Gives back block `index` of the table, the last one there.
  void freeTableBlock(std::size_t index) noexcept;
  void growTable();
  // Places tableNext_ after the first objects_ entries and gives back the
  // blocks past the one it lies in.
  void settleTable();
  // An entry is the object's address, its lowest bit set for a pooled
  // record of a kind that never releases anything (kNeverReleases): the
  // heap's destruction passes it by without a read of its memory.
  static constexpr std::uintptr_t kLeftAtEnd = 1;
  static GcObject* entryObject(GcObject* entry) {
    return reinterpret_cast<GcObject*>(reinterpret_cast<std::uintptr_t>(entry) & ~kLeftAtEnd);
  }
  GcObject* objectAt(std::size_t i) const { return entryObject(table_[i / kTableBlock][i % kTableBlock]); }
  // Calls fn with each table entry as it is.
  template <typename Fn>
  void forEachEntry(Fn&& fn) const {
    for (std::size_t i = 0, left = objects_; left > 0; ++i) {
      const std::size_t n = std::min(left, kTableBlock);
      for (std::size_t j = 0; j < n; ++j) fn(table_[i][j]);
      left -= n;
    }
  }
  template <typename Fn>
  void forEachObject(Fn&& fn) const {
    forEachEntry([&fn](GcObject* entry) { fn(entryObject(entry)); });
  }
  std::vector<GcObject**> table_;
  GcObject** tableNext_ = nullptr;
  GcObject** tableEnd_ = nullptr;
  GcRootSet* roots_ = nullptr;
  // The marking stack, kept between collections with room to start with.
  std::vector<const GcObject*> gray_;
  // The young objects the barrier recorded since the last collection.
  std::vector<const GcObject*> remembered_;
  // The old objects that are scanned always (SetScannedAlways); dead ones
  // stay until a full collection.
  std::vector<const GcObject*> scanned_;
  // The objects the last minor collection made old, but leaves: the next
  // one traces them.
  std::vector<const GcObject*> promoted_;
  // The sweep's room for the entries of the objects it ages, which follow
  // those it makes old.
  std::vector<GcObject*> aged_;
  std::size_t bytes_ = 0;
  std::size_t objects_ = 0;
  // The first oldObjects_ entries of the table are the old objects, those
  // up to agedEnd_ the aged ones (young survivors of one minor collection,
  // among them any the barrier kept since), the rest made since: every
  // object made after a collection comes after every survivor of it.
  std::size_t oldObjects_ = 0;
  std::size_t agedEnd_ = 0;
  // CollectIfDue collects from due_ bytes on, fully from fullThreshold_ on.
  std::size_t due_ = kMinThreshold;
  std::size_t fullThreshold_ = kMinThreshold;
  std::size_t fullLive_ = 0;  // bytes the last full collection left
  std::size_t lastLive_ = 0;  // bytes the last collection of either kind left
  std::size_t youngBudget_;   // bytes made between minor collections
  std::uint64_t collections_ = 0;
  std::uint64_t fullCollections_ = 0;
  std::uint64_t fieldEpoch_ = 1;
  std::uint64_t unrecorded_ = 0;
  // A mark counts when it equals the sense; a full collection flips it, so
  // that every old object is unmarked at once, and an object is made
  // unmarked. Between collections every old object is marked.
  std::uint64_t sense_ = 1;
  bool collecting_ = false;
  bool needFull_ = false;  // the barrier or the sweep lost a record
  bool checkGenerations_;
};

// A standard allocator that books what it hands out on a heap, so that the
// containers inside heap objects count towards the collection threshold.
template <typename T>
class GcAllocator {
 public:
  using value_type = T;

  explicit GcAllocator(Heap& heap) noexcept : heap_(&heap) {}
  template <typename U>
  GcAllocator(const GcAllocator<U>& other) noexcept : heap_(other.heap()) {}  // rebinding

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    heap_->Account(static_cast<std::ptrdiff_t>(n * sizeof(T)));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    std::allocator<T>().deallocate(p, n);
    heap_->Account(-static_cast<std::ptrdiff_t>(n * sizeof(T)));
  }
  Heap* heap() const noexcept { return heap_; }

  template <typename U>
  bool operator==(const GcAllocator<U>& other) const noexcept {
    return heap_ == other.heap();
  }

 private:
  Heap* heap_;
};

}  // namespace oa
