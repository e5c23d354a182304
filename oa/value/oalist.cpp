#include "oa/value/oalist.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace oa {

namespace {

// The array part's block grows in place where the allocator can (a large
// block is remapped, not copied), so slots are moved as bytes.
static_assert(std::is_trivially_copyable_v<LValue>);

// The parts of a list are records of their own, booked on the heap like the
// memory their containers hold.
template <typename T, typename... Args>
T* NewPart(Heap& heap, Args&&... args) {
  T* part = new T(std::forward<Args>(args)...);
  heap.Account(static_cast<std::ptrdiff_t>(sizeof(T)));
  return part;
}

template <typename T>
void DeletePart(Heap& heap, T*& part) {
  if (part == nullptr) return;
  delete part;
  part = nullptr;
  heap.Account(-static_cast<std::ptrdiff_t>(sizeof(T)));
}

// The array position of a key, or 0 when the key is none.
std::int64_t ArrayPosition(const LValue& k) {
  auto [n, ok] = k.assertFloat64();
  if (!ok || !(n > 0 && n < static_cast<double>(MaxArrayIndex)) || n != std::trunc(n)) return 0;
  return static_cast<std::int64_t>(n);
}

bool IsNaN(const LValue& k) {
  auto [n, ok] = k.assertFloat64();
  return ok && std::isnan(n);
}

// Blocks of up to the heap's pool size come from its pools; larger ones
// from the system allocator, where an array part can grow in place, up to
// the size from which blocks are mapped (see mappedSlots, mappedEntries).
bool pooledBlock(std::size_t bytes) { return bytes <= Heap::kPoolMax; }
bool pooledSlots(std::size_t cap) { return pooledBlock(cap * sizeof(LValue)); }

void* systemBlock(Heap& heap, void* old, std::size_t bytes) {
  void* block = std::realloc(old, bytes);
  if (block == nullptr) {
    // The pools may hold whole chunks no cell of which is in use.
    heap.ReleaseFreeChunks();
    block = std::realloc(old, bytes);
  }
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocBlock(Heap& heap, std::size_t bytes) {
  return pooledBlock(bytes) ? heap.Allocate(bytes) : systemBlock(heap, nullptr, bytes);
}

void freeBlock(Heap& heap, void* block, std::size_t bytes) {
  if (pooledBlock(bytes)) {
    heap.Free(block, bytes);
  } else {
    std::free(block);
  }
}

// An array part from this size up is a mapped block (see Heap::MapBlock)
// of its bytes rounded up to whole blocks: it grows by moving its pages
// (copied only once, from the system allocator's block it outgrew), and
// huge pages fault it in 512 times fewer steps.
bool mappedSlots(std::size_t cap) { return cap * sizeof(LValue) >= Heap::kMappedBlock; }
std::size_t mappedSlotBytes(std::size_t cap) {
  return (cap * sizeof(LValue) + Heap::kMappedBlock - 1) & ~(Heap::kMappedBlock - 1);
}

// Heap::MapBlock, or GrowMappedBlock when `old` is a block, once more after
// the pools gave back what they could; the bytes it adds booked (see
// Heap::MappedBytes).
void* mapRetrying(Heap& heap, void* old, std::size_t oldBytes, std::size_t bytes) {
  const auto map = [&] { return old != nullptr ? Heap::GrowMappedBlock(old, oldBytes, bytes) : Heap::MapBlock(bytes); };
  void* block;
  try {
    block = map();
  } catch (const std::bad_alloc&) {
    heap.ReleaseFreeChunks();
    block = map();
  }
  Heap::BookMapped(static_cast<std::ptrdiff_t>(bytes - (old != nullptr ? oldBytes : 0)));
  return block;
}

void* mapSlots(Heap& heap, LValue* old, std::size_t oldCap, std::size_t cap) {
  const std::size_t bytes = mappedSlotBytes(cap);
  // A block of slots that was mapped grows; any other is copied by the
  // caller into a fresh one.
  const std::size_t oldBytes = old != nullptr && mappedSlots(oldCap) ? mappedSlotBytes(oldCap) : 0;
  if (oldBytes == bytes) return old;
  return mapRetrying(heap, oldBytes != 0 ? old : nullptr, oldBytes, bytes);
}

void freeSlots(Heap& heap, LValue* slots, std::size_t cap) {
  if (mappedSlots(cap)) {
    Heap::UnmapBookedBlock(slots, mappedSlotBytes(cap));
  } else {
    freeBlock(heap, slots, cap * sizeof(LValue));
  }
}

// A string map's block of entries from this size up is mapped (see
// Heap::MapBlock): it comes zero, which is a block of free entries, and
// doubles without a copy. The size tells how a block was made.
bool mappedEntries(std::size_t bytes) { return bytes >= Heap::kMappedBlock; }

void freeEntryBlock(Heap& heap, void* block, std::size_t bytes) {
  if (mappedEntries(bytes)) {
    Heap::UnmapBookedBlock(block, bytes);
  } else {
    freeBlock(heap, block, bytes);
  }
}

// The record stays within its pool class: a leaf of a tree costs 64 bytes,
// and a pair with its slots 96.
static_assert(sizeof(LOAList) <= 64);

}  // namespace

LOAList::Snapshot::Snapshot(Heap& heap)
    : keys(GcAllocator<LValue>(heap)),
      k2i(0, LValueHash(), LValueKeyEq(), GcAllocator<std::pair<const LValue, std::size_t>>(heap)) {}

LOAList* LOAList::NewOAList(Heap& heap) {
  LOAList* t = heap.New<LOAList>(heap);
  t->makeArray();
  t->strpart();
  return t;
}

LOAList* LOAList::CreateOAList(Heap& heap, int acap, int hcap) {
  if (acap > 0 && acap < kInlineSlots) {
    // The slots come with the record, in one allocation: a constructor's
    // small list (a pair, a tree node) is the commonest kind made. One slot
    // more than asked: a constructor's last item, when it is a call, is
    // left out of the count, and it mostly gives one value.
    const auto n = static_cast<std::uint32_t>(acap) + 1;
    LOAList* t = heap.NewSized<LOAList>(n * sizeof(LValue), heap);
    t->initRecordSlots(n, hcap);
    return t;
  }
  LOAList* t = heap.New<LOAList>(heap);
  if (acap > 0) {
    t->makeArray();
    t->reserveSlots(static_cast<std::size_t>(acap));
  }
  t->strRoom_ = strRoomOf(hcap);
  return t;
}

LOAList::~LOAList() {
  if (slots_ != nullptr && !inlineSlots()) {
    freeSlots(*heap_, slots_, cap_);
    heap_->Account(-static_cast<std::ptrdiff_t>(cap_ * sizeof(LValue)));
  }
  // Most lists have none of these parts: the tests stay here, inline.
  if (rare_ != nullptr) {
    DeletePart(*heap_, rare_->dict);
    DeletePart(*heap_, rare_->snap);
    DeletePart(*heap_, rare_);
  }
  if (strpart_ != nullptr) {
    if (strpart_->entries != nullptr) {
      const std::size_t bytes = (std::size_t{strpart_->mask} + 1) * sizeof(StrEntry);
      freeEntryBlock(*heap_, strpart_->entries, bytes);
      heap_->Account(-static_cast<std::ptrdiff_t>(bytes));
    }
    DeletePart(*heap_, strpart_);
  }
}

void LOAList::reserveSlots(std::size_t n) {
  if (n <= cap_) return;
  // A list made with room for n gets exactly that; one that grows doubles.
  const std::size_t cap = cap_ == 0 ? std::max(n, std::size_t{1}) : std::max({n, std::size_t{2} * cap_, std::size_t{4}});
  void* block;
  const bool inRecord = inlineSlots();
  // A block of the list's own grows where it can: a mapped one by moving
  // its pages, one of the system allocator's in place. Any other is copied.
  const bool ownBlock = slots_ != nullptr && !inRecord;
  if (ownBlock && mappedSlots(cap) && mappedSlots(cap_)) {
    block = mapSlots(*heap_, slots_, cap_, cap);
  } else if (ownBlock && !mappedSlots(cap) && !pooledSlots(cap_)) {
    block = systemBlock(*heap_, slots_, cap * sizeof(LValue));
  } else {
    block = mappedSlots(cap) ? mapSlots(*heap_, nullptr, 0, cap) : allocBlock(*heap_, cap * sizeof(LValue));
    if (slots_ != nullptr) {
      std::memcpy(block, slots_, nslots_ * sizeof(LValue));
      // Slots in the record stay there, unused, with the record.
      if (!inRecord) freeSlots(*heap_, slots_, cap_);
    }
  }
  const std::size_t booked = inRecord ? 0 : cap_;
  SetNothingToRelease(false);
  slots_ = static_cast<LValue*>(block);
  flags_ &= static_cast<std::uint8_t>(~kSlotsInRecord);
  heap_->Account(static_cast<std::ptrdiff_t>((cap - booked) * sizeof(LValue)));
  cap_ = static_cast<std::uint32_t>(cap);
}

void LOAList::resizeSlots(std::size_t n) {
  if (n > nslots_) {
    reserveSlots(n);
    std::uninitialized_fill(slots_ + nslots_, slots_ + n, LNil);
  }
  nslots_ = n;
  if (border_ > n) {
    border_ = n;
    lowerBorder();
  }
}

LOAList::Rare& LOAList::rare() {
  if (rare_ == nullptr) {
    rare_ = NewPart<Rare>(*heap_);
    SetNothingToRelease(false);
  }
  return *rare_;
}

void LOAList::dropRareIfEmpty() {
  if (rare_ != nullptr && rare_->metalist == nullptr && rare_->dict == nullptr && rare_->snap == nullptr) {
    DeletePart(*heap_, rare_);
  }
}

void LOAList::SetMetalist(LValue mt) {
  LOAList* const next = mt.As<LOAList>();
  if (metalistPart() != nullptr) heap_->ChangeFieldEpoch();
  if (next != nullptr) {
    rare().metalist = next;
    heap_->Barrier(this, next);
  } else if (rare_ != nullptr) {
    rare_->metalist = nullptr;
    dropRareIfEmpty();
  }
}

LOAList::Dict& LOAList::dict() {
  Rare& r = rare();
  if (r.dict == nullptr) {
    r.dict = NewPart<Dict>(*heap_, 0, LValueHash(), LValueKeyEq(),
                           GcAllocator<std::pair<const LValue, LValue>>(*heap_));
  }
  return *r.dict;
}

LOAList::StrPart& LOAList::strpart() {
  if (strpart_ == nullptr) {
    strpart_ = NewPart<StrPart>(*heap_);
    SetNothingToRelease(false);
    if (strRoom_ > 0) strRehash(strRoom_);
    strRoom_ = 0;
  }
  return *strpart_;
}

void LOAList::strRehash(std::size_t n) {
  StrPart& part = *strpart_;
  std::size_t cap = 8;
  while (cap / 4 * 3 < n + 1) cap *= 2;
  if (cap > (std::size_t{1} << 31)) throw std::bad_alloc();
  const std::size_t oldCap = part.entries != nullptr ? std::size_t{part.mask} + 1 : 0;
  if (cap != 2 * oldCap || !strGrowInPlace()) {
    const std::size_t bytes = cap * sizeof(StrEntry);
    StrEntry* fresh;
    if (mappedEntries(bytes)) {
      fresh = static_cast<StrEntry*>(mapRetrying(*heap_, nullptr, 0, bytes));
    } else {
      fresh = static_cast<StrEntry*>(allocBlock(*heap_, bytes));
      for (std::size_t i = 0; i < cap; ++i) fresh[i] = StrEntry{nullptr, 0, LNil};
    }
    const std::size_t mask = cap - 1;
    if (StrEntry* old = part.entries) {
      for (std::size_t i = 0; i < oldCap; ++i) {
        const LString* k = old[i].key;
        if (k == nullptr || k == removedKey()) continue;
        std::size_t j = tagHash(old[i].tag) & mask;
        while (fresh[j].key != nullptr) j = (j + 1) & mask;
        fresh[j] = old[i];
      }
      freeEntryBlock(*heap_, old, oldCap * sizeof(StrEntry));
    }
    part.entries = fresh;
    part.mask = static_cast<std::uint32_t>(mask);
  }
  heap_->Account(static_cast<std::ptrdiff_t>((cap - oldCap) * sizeof(StrEntry)));
  part.used = part.count;
  // Every entry may have moved.
  clearStrCache();
  heap_->ChangeFieldEpoch();
}

bool LOAList::strGrowInPlace() {
  StrPart& part = *strpart_;
  const std::size_t oldCap = std::size_t{part.mask} + 1;
  const std::size_t cap = 2 * oldCap;
  const std::size_t oldBytes = oldCap * sizeof(StrEntry);
  const std::size_t bytes = cap * sizeof(StrEntry);
  if (pooledBlock(oldBytes)) return false;
  // The keys before the first free entry may have run on from the end of
  // the block: they are taken out first and put back last. A long run
  // (rare below three quarters in use) takes the way through a new block.
  constexpr std::size_t kLead = 64;
  std::size_t first = 0;
  while (part.entries[first].key != nullptr) {
    if (++first == kLead) return false;
  }
  StrEntry* e;
  if (mappedEntries(bytes)) {
    e = static_cast<StrEntry*>(
        mapRetrying(*heap_, mappedEntries(oldBytes) ? part.entries : nullptr, oldBytes, bytes));
    if (!mappedEntries(oldBytes)) {
      std::memcpy(static_cast<void*>(e), part.entries, oldBytes);
      freeBlock(*heap_, part.entries, oldBytes);
    }
  } else {
    e = static_cast<StrEntry*>(systemBlock(*heap_, part.entries, bytes));
    for (std::size_t i = oldCap; i < cap; ++i) e[i] = StrEntry{nullptr, 0, LNil};
  }
  part.entries = e;
  const std::size_t mask = cap - 1;
  part.mask = static_cast<std::uint32_t>(mask);
  // Each key moves to the first free entry from its home in the larger
  // block, taken in order from just after the first free one. Its probe
  // from home then passes only entries already placed (or free), never one
  // still to be taken out: keys from the same run of the old block were
  // taken out before it, the larger block's upper half holds only placed
  // keys, and its own old entry is free by then.
  StrEntry lead[kLead];
  std::size_t leads = 0;
  const auto place = [e, mask](const StrEntry& x) {
    std::size_t j = tagHash(x.tag) & mask;
    while (e[j].key != nullptr) j = (j + 1) & mask;
    e[j] = x;
  };
  for (std::size_t i = 0; i < first; ++i) {
    if (e[i].key != removedKey()) lead[leads++] = e[i];
    e[i] = StrEntry{nullptr, 0, LNil};
  }
  for (std::size_t i = first + 1; i < oldCap; ++i) {
    if (e[i].key == nullptr) continue;
    const StrEntry x = e[i];
    e[i] = StrEntry{nullptr, 0, LNil};
    if (x.key != removedKey()) place(x);
  }
  for (std::size_t i = 0; i < leads; ++i) place(lead[i]);
  return true;
}

// A short key's bytes lie in its tag in memory order.
static_assert(std::endian::native == std::endian::little);

std::size_t LOAList::tagHash(std::uint64_t tag) {
  if ((tag >> 63) == 0) return tag;
  return HashShortWord(tag, static_cast<std::size_t>((tag >> 56) & 0x7f));
}

LValue* LOAList::strFind(const LString* s, std::size_t h, std::size_t* at) const {
  const StrPart* part = strpart_;
  if (part == nullptr || part->entries == nullptr) {
    if (at != nullptr) *at = kNoEntry;
    return nullptr;
  }
  const std::size_t mask = part->mask;
  StrEntry* const e = part->entries;
  const std::string_view bytes = s->view();
  const std::uint64_t tag = keyTag(bytes, h);
  // A longer key's bytes are compared out of line, so that this loop
  // saves no registers for a call.
  if (bytes.size() > kTagBytes) return strFindLong(s, h, tag, at);
  // The tag is the key: a free entry's tag is 0, which no key's is, and a
  // removed one keeps its key's.
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    if (e[i].tag == tag) {
      if (e[i].key != removedKey()) return &e[i].value;
    } else if (e[i].key == nullptr) {
      if (at != nullptr) *at = i;
      return nullptr;
    }
  }
}

LValue* LOAList::strFindLong(const LString* s, std::size_t h, std::uint64_t tag, std::size_t* at) const {
  const std::size_t mask = strpart_->mask;
  StrEntry* const e = strpart_->entries;
  const std::string_view bytes = s->view();
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const LString* k = e[i].key;
    if (k == s) return &e[i].value;
    if (k == nullptr) {
      if (at != nullptr) *at = i;
      return nullptr;
    }
    if (e[i].tag == tag && k != removedKey() && k->view() == bytes) return &e[i].value;
  }
}

LValue* LOAList::strFind(std::string_view s, std::size_t h) const {
  const StrPart* part = strpart_;
  if (part == nullptr || part->entries == nullptr) return nullptr;
  const std::size_t mask = part->mask;
  StrEntry* const e = part->entries;
  const std::uint64_t tag = keyTag(s, h);
  const bool whole = s.size() <= kTagBytes;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const LString* k = e[i].key;
    if (k == nullptr) return nullptr;
    if (e[i].tag == tag && k != removedKey() && (whole || k->view() == s)) return &e[i].value;
  }
}

void LOAList::strInsert(const LString* s, std::size_t h, LValue v, std::size_t at) {
  // A map to make or grow first goes out of line: the usual insert then
  // calls nothing before its stores and saves no registers.
  if (strpart_ == nullptr || strpart_->entries == nullptr ||
      (std::size_t{strpart_->used} + 1) > (std::size_t{strpart_->mask} + 1) / 4 * 3) [[unlikely]] {
    strInsertGrowing(s, h, v);
    return;
  }
  StrPart& part = *strpart_;
  const std::size_t mask = part.mask;
  StrEntry* const e = part.entries;
  std::size_t i = at;
  if (i == kNoEntry || part.used != part.count) {
    i = h & mask;
    while (e[i].key != nullptr && e[i].key != removedKey()) i = (i + 1) & mask;
  }
  if (e[i].key == nullptr) ++part.used;
  e[i] = StrEntry{s, keyTag(s->view(), h), v};
  ++part.count;
  strKeyAdded();
  heap_->BarrierLeaf(this, s);
  heap_->Barrier(this, v);
}

void LOAList::strInsertGrowing(const LString* s, std::size_t h, LValue v) {
  StrPart& part = strpart();
  if (part.entries == nullptr || (std::size_t{part.used} + 1) > (std::size_t{part.mask} + 1) / 4 * 3) {
    strRehash(std::size_t{part.count} + 1);
  }
  strInsert(s, h, v, kNoEntry);  // room for it now
}

void LOAList::strErase(LValue* slot) {
  StrEntry* entry = reinterpret_cast<StrEntry*>(reinterpret_cast<char*>(slot) - offsetof(StrEntry, value));
  entry->key = removedKey();
  entry->value = LNil;
  --strpart_->count;
  strKeyRemoved();
}

void LOAList::Append(LValue v) {
  makeArray();
  reserveSlots(nslots_ + 1);
  slots_[nslots_++] = v;
  if (!v.IsNil()) border_ = nslots_;
  heap_->Barrier(this, v);
}

void LOAList::setSlotAt(std::int64_t p, LValue v) {
  makeArray();
  const auto slot = static_cast<std::size_t>(p - 1);
  if (slot >= nslots_) resizeSlots(slot + 1);  // nil slots up to p
  SetSlot(slot, v);
}

void LOAList::Insert(std::int64_t pos, LValue v) {
  makeArray();
  const auto count = static_cast<std::int64_t>(nslots_);
  if (pos > count) {
    RawSetInt(pos, v);
  } else if (pos < 1) {
    RawSet(LValue::Number(static_cast<double>(pos)), v);
  } else {
    const auto slot = static_cast<std::size_t>(pos - 1);
    reserveSlots(nslots_ + 1);
    std::memmove(static_cast<void*>(slots_ + slot + 1), slots_ + slot, (nslots_ - slot) * sizeof(LValue));
    slots_[slot] = v;
    heap_->Barrier(this, v);
    ++nslots_;
    // The last non-nil slot moved up with the rest, or is the new one.
    if (slot < border_) {
      ++border_;
    } else if (!v.IsNil()) {
      border_ = slot + 1;
    }
  }
}

LValue LOAList::Remove(std::int64_t pos) {
  if (nslots_ == 0) return LNil;
  const auto count = static_cast<std::int64_t>(nslots_);
  if (pos < 1 || pos == count) pos = count;
  if (pos > count) return LNil;
  const auto slot = static_cast<std::size_t>(pos - 1);
  const LValue v = slots_[slot];
  std::memmove(static_cast<void*>(slots_ + slot), slots_ + slot + 1, (nslots_ - slot - 1) * sizeof(LValue));
  --nslots_;
  if (slot + 1 < border_) {
    --border_;
  } else if (slot + 1 == border_) {
    --border_;
    lowerBorder();
  }
  return v;
}

void LOAList::RawSet(const LValue& k, LValue v) {
  if (const std::int64_t p = ArrayPosition(k); p > 0) {
    setSlotAt(p, v);
    return;
  }
  RawSetH(k, v);
}

void LOAList::rawSetIntSlow(std::int64_t n, LValue v) {
  if (n > 0 && n < MaxArrayIndex) {
    setSlotAt(n, v);
    return;
  }
  RawSetH(LValue::Number(static_cast<double>(n)), v);
}

void LOAList::RawSetString(std::string_view s, LValue v) {
  strpart();  // a store makes the map, as it makes the other parts
  const std::size_t h = HashBytes(s);
  if (LValue* slot = strFind(s, h)) {
    if (v.IsNil()) {
      strErase(slot);
    } else {
      *slot = v;
      heap_->Barrier(this, v);
      strValueReplaced();
    }
    return;
  }
  if (!v.IsNil()) {
    LString* key = LString::Make(*heap_, s);
    strInsert(key, key->Hash(), v);
  }
}

void LOAList::RawSetString(LString* s, LValue v) {
  strpart();
  if (LValue* slot = findStr(s)) {
    if (v.IsNil()) {
      strErase(slot);
    } else {
      *slot = v;
      heap_->Barrier(this, v);
      strValueReplaced();
    }
    return;
  }
  if (!v.IsNil()) strInsert(s, s->Hash(), v);
}

LValue* LOAList::findStrSlow(const LString* s) const {
  if (strpart_ == nullptr) return nullptr;
  LValue* value = strFind(s, s->Hash());
  if (GcOld() && !s->GcOld()) return value;  // see kStrCacheSize
  StrPart& part = *strpart_;
  std::size_t i = strCacheHome(s);
  if (part.keys[i] != nullptr) {
    std::size_t j = 0;
    while (j < kStrCacheSize && part.keys[j] != nullptr) ++j;
    i = j < kStrCacheSize ? j : part.next++ % kStrCacheSize;
  }
  part.keys[i] = s;
  part.values[i] = value;
  return value;
}

void LOAList::RawSetH(const LValue& k, LValue v) {
  if (LString* s = k.As<LString>()) {
    RawSetString(s, v);
    return;
  }
  Dict& d = dict();
  if (k.IsNil() || IsNaN(k)) return;
  if (v.IsNil()) {
    d.erase(k);
  } else {
    d.insert_or_assign(k, v);
    heap_->Barrier(this, k);
    heap_->Barrier(this, v);
  }
}

LValue LOAList::RawGet(const LValue& k) const {
  if (const std::int64_t p = ArrayPosition(k); p > 0) {
    const auto slot = static_cast<std::size_t>(p - 1);
    return slot < nslots_ ? slots_[slot] : LNil;
  }
  return RawGetH(k);
}

LValue LOAList::RawGetString(std::string_view s) const {
  const LValue* v = strFind(s, HashBytes(s));
  return v != nullptr ? *v : LNil;
}

LValue LOAList::rawGetDict(const LValue& k) const {
  const Dict* d = dictPart();
  if (d == nullptr) return LNil;
  auto it = d->find(k);
  return it != d->end() ? it->second : LNil;
}

void LOAList::dropSnapshot() {
  if (rare_ == nullptr) return;
  DeletePart(*heap_, rare_->snap);
  dropRareIfEmpty();
}

void LOAList::takeSnapshot() {
  Rare& r = rare();
  r.snap = NewPart<Snapshot>(*heap_, *heap_);
  Snapshot* const snap = r.snap;
  auto add = [snap](const LValue& key) {
    snap->k2i.emplace(key, snap->keys.size());
    snap->keys.push_back(key);
  };
  if (const Dict* d = dictPart()) {
    for (const auto& [k, v] : *d) add(k);
  }
  forEachStrEntry([&](const LString* k, const LValue&) { add(LValue(const_cast<LString*>(k))); });
}

void LOAList::mapKeys(bool str, std::vector<LValue>& out) const {
  if (str) {
    if (strpart_ == nullptr) return;
    out.reserve(out.size() + strpart_->count);
    forEachStrEntry([&](const LString* k, const LValue&) { out.push_back(LValue(const_cast<LString*>(k))); });
    return;
  }
  const Dict* d = dictPart();
  if (d == nullptr) return;
  out.reserve(out.size() + d->size());
  for (const auto& [k, v] : *d) out.push_back(k);
}

std::pair<LValue, LValue> LOAList::Next(const LValue& k) {
  LValue key = k;
  bool start = false;
  if (key.IsNil()) {
    dropSnapshot();
    key = LValue::Number(0);
    start = true;
  }
  if (snapPart() == nullptr) takeSnapshot();
  Snapshot* const snap = rare_->snap;
  auto [n, isnum] = key.assertFloat64();
  const std::size_t count = SlotCount();
  if ((start || !(isnum && n == 0)) && isnum && n == std::trunc(n) && n >= 0 &&
      n <= static_cast<double>(count)) {
    for (auto i = static_cast<std::size_t>(n); i < count; ++i) {
      const LValue v = slots_[i];
      if (!v.IsNil()) return {LValue::Number(static_cast<double>(i + 1)), v};
    }
    if (snap->keys.empty()) {
      dropSnapshot();
      return {LNil, LNil};
    }
    const LValue first = snap->keys.front();
    const LValue v = RawGetH(first);
    if (!v.IsNil()) return {first, v};
    key = first;
  }
  // A key the snapshot does not hold counts as its first key.
  std::size_t pos = 0;
  if (auto it = snap->k2i.find(key); it != snap->k2i.end()) pos = it->second;
  for (std::size_t i = pos + 1; i < snap->keys.size(); ++i) {
    const LValue next = snap->keys[i];
    const LValue v = RawGetH(next);
    if (!v.IsNil()) return {next, v};
  }
  dropSnapshot();
  return {LNil, LNil};
}

void LOAList::Trace(GcMarker& marker) const {
  // A str is marked at once, where the marker would fetch any other object
  // first (see GcMarker): the strs a few places ahead are fetched here, so
  // that a long run of them does not wait on each record in turn.
  constexpr std::size_t kAhead = 8;
  // The last few slots, and all of a small list's, with no fetch to test.
  const std::size_t n = nslots_;
  std::size_t i = 0;
  for (; i + kAhead < n; ++i) {
    if (const LString* ahead = slots_[i + kAhead].As<LString>()) __builtin_prefetch(ahead, 1);
    marker.Mark(slots_[i]);
  }
  for (; i < n; ++i) marker.Mark(slots_[i]);
  // Most lists (an array, a tree node) have no other part: the rest is out
  // of line, so that their trace saves no registers it does not use.
  if (rare_ != nullptr || strpart_ != nullptr) traceParts(marker);
}

void LOAList::traceParts(GcMarker& marker) const {
  // The one change a trace makes: the lookup cache forgets its key
  // addresses, which the sweep after it may free.
  clearStrCache();
  marker.Mark(metalistPart());
  constexpr std::size_t kAhead = 8;
  if (rare_ != nullptr && rare_->dict != nullptr) {
    for (const auto& [k, v] : *rare_->dict) {
      marker.Mark(k);
      marker.Mark(v);
    }
  }
  if (strpart_ != nullptr && strpart_->entries != nullptr) {
    const StrEntry* e = strpart_->entries;
    for (std::size_t i = 0, n = std::size_t{strpart_->mask} + 1; i < n; ++i) {
      // A free or removed entry's key is no address; a fetch of it is
      // harmless.
      if (i + kAhead < n) __builtin_prefetch(e[i + kAhead].key, 1);
      if (e[i].key == nullptr || e[i].key == removedKey()) continue;
      marker.MarkLeaf(e[i].key);
      marker.Mark(e[i].value);
    }
  }
  if (rare_ != nullptr && rare_->snap != nullptr) {
    for (const LValue& v : rare_->snap->keys) marker.Mark(v);
  }
}

}  // namespace oa
