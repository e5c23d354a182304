// The language's list: one associative container from any value to any
// value that also serves as array, record, module, environment and
// metalist. Integer positions live in a dense array part, str keys in a
// string map and every other key in a general map, so positional and
// by-name access never hash a general value.
//
// Every operation here is raw: none consults a metalist. No operation
// fails; out-of-range positions read nil and remove nothing.
//
// A pointer to a string-map field kept outside the list (the instruction
// loop's per-instruction caches keep them, also for a field found through
// the metalist's "__index" list) stays good, and finds what a lookup
// would, while the heap's field epoch (Heap::FieldEpochAddress) stays the same:
// the list changes the epoch when it removes a str key, when its string
// map moves to a larger block, when it takes a new str key while it has a
// metalist (the key may shadow the field "__index" gives), when it leaves
// a metalist it had, and, once
// WatchStores was called, when it stores into an existing str key (its
// "__index" may change).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oa/value/oaval.h"

namespace oa {

// Integer keys from 1 to MaxArrayIndex - 1 are array positions; 0, negative
// numbers, fractions and keys from MaxArrayIndex up go to the general map.
inline constexpr std::int64_t MaxArrayIndex = 67108864;

class LOAList final : public GcObject {
 public:
  static constexpr LValueType kType = LValueType::kList;

  // A list with an array part and a string map, both empty.
  static LOAList* NewOAList(Heap& heap);
  // A list whose array part exists when acap > 0 and whose string map
  // exists when hcap > 0, each with room for that many entries.
  static LOAList* CreateOAList(Heap& heap, int acap, int hcap);
  // CreateOAList where it cannot fail (see Heap::TryNewSized), for a list
  // whose slots go in its record or that has none: null otherwise.
  static LOAList* TryCreateOAList(Heap& heap, int acap, int hcap) noexcept {
    if (acap < 0 || acap >= kInlineSlots) return nullptr;
    if (acap == 0) {
      LOAList* const t = heap.TryNewSized<LOAList>(0, heap);
      if (t != nullptr) t->strRoom_ = strRoomOf(hcap);
      return t;
    }
    // One slot more than asked (see CreateOAList).
    const auto n = static_cast<std::uint32_t>(acap) + 1;
    LOAList* const t = heap.TryNewSized<LOAList>(n * sizeof(LValue), heap);
    if (t != nullptr) t->initRecordSlots(n, hcap);
    return t;
  }

  ~LOAList() override;

  // Nil or a list; read and written by the field rules of the machine.
  // Setting any other kind of value is refused before it gets here.
  LValue Metalist() const { return LValue(metalistPart()); }
  // Taking a metalist may fail for memory.
  void SetMetalist(LValue mt);
  // From now on every store into an existing str key changes the field
  // epoch: a cached field found through this list as a metalist relies on
  // its "__index".
  void WatchStores() const { flags_ |= kWatchStores; }
  bool StoresWatched() const { return (flags_ & kWatchStores) != 0; }

  // The position of the last non-nil slot of the array part (0 for none).
  std::int64_t Len() const { return static_cast<std::int64_t>(border_); }
  std::int64_t MaxN() const { return Len(); }
  // The number of slots of the array part, nil slots included.
  std::size_t SlotCount() const { return nslots_; }

  // Adds v (nil too) as a new slot after the last one.
  void Append(LValue v);
  // Inserts at a position: inside the array part the later slots move up;
  // beyond it as RawSetInt; below 1 under that number in the general map.
  void Insert(std::int64_t pos, LValue v);
  // Removes a slot: pos below 1 or equal to the slot count removes the last
  // slot; a position inside moves the later slots down; beyond the slot
  // count, or without slots, nothing changes and the result is nil.
  LValue Remove(std::int64_t pos);

  // Stores under any key. An array position p beyond the slot count fills
  // the slots before it with nil; a map entry set to nil is removed. Nil and
  // not-a-number keys store nothing (the host API refuses them before they
  // get here): a traversal cannot return a nil key, and no key equals
  // not-a-number, so neither entry could be visited, read or removed.
  void RawSet(const LValue& k, LValue v);
  void RawSetInt(std::int64_t n, LValue v) {
    if (!RawSetIntInRoom(n, v)) rawSetIntSlow(n, v);
  }
  // RawSetInt into a slot that exists, or as an append into room already
  // there; false, with nothing stored, for any other store.
  [[gnu::always_inline]] bool RawSetIntInRoom(std::int64_t n, LValue v) {
    const std::size_t slot = static_cast<std::size_t>(n) - 1;  // wraps for n <= 0
    if (n > 0 && slot < nslots_) {
      SetSlot(slot, v);
      return true;
    }
    if (n > 0 && slot == nslots_ && slot < cap_) {
      slots_[nslots_++] = v;
      if (!v.IsNil()) border_ = nslots_;
      heap_->Barrier(this, v);
      return true;
    }
    return false;
  }
  // RawSetInt of values[i] at from + 1 + i for each i below n, when all of
  // them are appends into room already there (a constructor's positional
  // items); false, with nothing stored, otherwise.
  bool AppendInRoom(std::int64_t from, const LValue* values, std::size_t n) {
    if (from != static_cast<std::int64_t>(nslots_) || n > cap_ - nslots_) return false;
    LValue* const to = slots_ + nslots_;
    std::uint32_t border = border_;
    for (std::size_t i = 0; i < n; ++i) {
      to[i] = values[i];
      if (!values[i].IsNil()) border = nslots_ + static_cast<std::uint32_t>(i) + 1;
    }
    nslots_ += static_cast<std::uint32_t>(n);
    border_ = border;
    // A list being made is young: no store needs the barrier.
    if (GcOld()) [[unlikely]] {
      for (std::size_t i = 0; i < n; ++i) heap_->Barrier(this, values[i]);
    }
    return true;
  }
  void RawSetString(std::string_view s, LValue v);
  void RawSetString(LString* s, LValue v);
  // The maps only: str keys in the string map, every other key (array
  // positions included) in the general map.
  void RawSetH(const LValue& k, LValue v);

  LValue RawGet(const LValue& k) const;
  LValue RawGetInt(std::int64_t n) const {
    const std::size_t slot = static_cast<std::size_t>(n) - 1;  // wraps for n <= 0
    if (n > 0 && slot < nslots_) return slots_[slot];
    if (n > 0 && n < MaxArrayIndex) return LNil;
    return RawGetH(LValue::Number(static_cast<double>(n)));
  }
  LValue RawGetString(std::string_view s) const;
  // The value of str key s (not null) in the string map, in place, or null
  // when the map lacks the key. A non-nil value stored through it is a raw
  // store, which the storer follows with Heap::Barrier(list, value); the
  // slot is good until the next store or collection.
  LValue* StrSlot(const LString* s) const { return findStr(s); }
  // StrSlot past the lookup cache, which it leaves as it is: for keys made
  // while the program runs, which seldom come again.
  LValue* StrSlotInMap(const LString* s) const { return strFind(s, s->Hash()); }
  // StrSlotInMap for a store: with no slot, `at` is where the probe for
  // the key ended, which RawSetNewString may take without probing again.
  LValue* StrSlotForStore(const LString* s, std::size_t& at) const { return strFind(s, s->Hash(), &at); }
  // RawSetString for a str key the string map lacks (StrSlotForStore found
  // no slot, giving `at`, and nothing was stored since).
  void RawSetNewString(LString* s, LValue v, std::size_t at) {
    if (v.IsNil()) {
      strpart();
      return;
    }
    strInsert(s, s->Hash(), v, at);
  }
  // StrSlot as far as the lookup cache answers it without looking into the
  // map: true with the slot (null when the map lacks the key), false when
  // only StrSlot can tell. Leaves the cache as it is. Kept inline: the
  // machine's named reads and global lookups run through it.
  [[gnu::always_inline]] bool CachedStrSlot(const LString* s, LValue*& slot) const {
    if (strpart_ == nullptr) {
      slot = nullptr;
      return true;
    }
    const std::size_t home = strCacheHome(s);
    const StrPart& part = *strpart_;
    if (part.keys[home] == s) {
      slot = part.values[home];
      return true;
    }
    for (std::size_t i = 0; i < kStrCacheSize; ++i) {
      if (part.keys[i] == s) {
        slot = part.values[i];
        return true;
      }
    }
    return false;
  }
  LValue RawGetH(const LValue& k) const {
    if (const LString* s = k.As<LString>()) {
      const LValue* v = findStr(s);
      return v != nullptr ? *v : LNil;
    }
    return rawGetDict(k);
  }

  // One step of a traversal: the key and value after k (nil: the first),
  // or nil and nil at the end. The array part is walked live; the maps are
  // walked over a snapshot of their keys taken when the traversal starts,
  // with values read when visited (removed keys are skipped, added ones not
  // visited). A traversal that reaches its end drops the snapshot;
  // starting one (k nil) retakes it.
  std::pair<LValue, LValue> Next(const LValue& k);

  // fn(key, value) for every non-nil entry: the array slots in order (up to
  // the slot count when the walk began), then the string map, then the
  // general map, each map in its own order. fn may store into the maps;
  // it must not insert or remove array slots.
  template <typename Fn>
  void ForEach(Fn&& fn) {
    ForEachArray(fn);
    ForEachStrDict(fn);
    ForEachDict(fn);
  }
  template <typename Fn>
  void ForEachArray(Fn&& fn) {
    const std::size_t n = nslots_;
    for (std::size_t i = 0; i < n && i < nslots_; ++i) {
      const LValue v = slots_[i];
      if (!v.IsNil()) fn(LValue::Number(static_cast<double>(i + 1)), v);
    }
  }
  template <typename Fn>
  void ForEachStrDict(Fn&& fn) {
    forEachMap(true, fn);
  }
  template <typename Fn>
  void ForEachDict(Fn&& fn) {
    forEachMap(false, fn);
  }

  // Whether each part exists (it may be empty).
  bool HasArray() const { return (flags_ & kHasArray) != 0; }
  bool HasStrDict() const { return strpart_ != nullptr || strRoom_ > 0; }
  bool HasDict() const { return dictPart() != nullptr; }

  // Slot i (from 0) of the array part; i must be below SlotCount().
  const LValue& GetSlot(std::size_t i) const { return slots_[i]; }
  void SetSlot(std::size_t i, LValue v) {
    slots_[i] = v;
    heap_->Barrier(this, v);
    if (!v.IsNil()) {
      if (i >= border_) border_ = i + 1;
    } else if (i + 1 == border_) {
      lowerBorder();
    }
  }

  void Trace(GcMarker& marker) const override;

 private:
  // Trace's part for the string map, the general map, the metalist and a
  // traversal's snapshot.
  [[gnu::noinline]] void traceParts(GcMarker& marker) const;
  friend class Heap;
  // Until it makes a part of its own a list releases nothing when freed.
  explicit LOAList(Heap& heap) noexcept : heap_(&heap) { SetNothingToRelease(true); }
  // A list made with at most this many slots keeps them in its record.
  static constexpr int kInlineSlots = 4;
  // The room a list keeps for its string map until its first str key.
  static std::uint16_t strRoomOf(int hcap) {
    return static_cast<std::uint16_t>(hcap < 0 ? 0 : hcap > 0xffff ? 0xffff : hcap);
  }
  // A new list's array part: n slots in the record, after it.
  void initRecordSlots(std::uint32_t n, int hcap) {
    flags_ |= kHasArray | kSlotsInRecord;
    slots_ = reinterpret_cast<LValue*>(this + 1);
    cap_ = n;
    strRoom_ = strRoomOf(hcap);
  }

  using Dict = std::unordered_map<LValue, LValue, LValueHash, LValueKeyEq,
                                  GcAllocator<std::pair<const LValue, LValue>>>;
  // The map keys of a traversal under way and the position of each.
  struct Snapshot {
    explicit Snapshot(Heap& heap);
    std::vector<LValue, GcAllocator<LValue>> keys;
    std::unordered_map<LValue, std::size_t, LValueHash, LValueKeyEq,
                       GcAllocator<std::pair<const LValue, std::size_t>>>
        k2i;
  };

  // Recent lookups of the string map by key object: the entry's value, or
  // null for a key the map lacks. Entries stay valid while the map only
  // assigns (a new key may move every entry); an insert or an erase
  // empties the cache, and so does every collection that traces the list
  // (see Trace), so a key address freed and reused never finds a stale
  // entry; an old list, which a minor collection need not trace, caches no
  // young key. Any entry may hold
  // any key (a new one takes its home entry, picked by its address, or
  // else a free one, or else the entries in turn), so up to kStrCacheSize
  // names used over and over never push each other out, and most are
  // found at the first look.
  static constexpr std::size_t kStrCacheSize = 8;
  struct StrPart;
  static std::size_t strCacheHome(const LString* s) {
    const auto a = reinterpret_cast<std::uintptr_t>(s);
    return (a >> 4) % kStrCacheSize;
  }
  LValue* findStr(const LString* s) const {
    LValue* slot;
    return CachedStrSlot(s, slot) ? slot : findStrSlow(s);
  }
  LValue* findStrSlow(const LString* s) const;
  LValue rawGetDict(const LValue& k) const;
  void clearStrCache() const {
    if (strpart_ != nullptr) strpart_->keys = {};
  }
  // After a change of the string map (see the field epoch above).
  void strKeyRemoved() {
    clearStrCache();
    heap_->ChangeFieldEpoch();
  }
  void strKeyAdded() {
    clearStrCache();
    if (metalistPart() != nullptr) heap_->ChangeFieldEpoch();
  }
  void strValueReplaced() {
    if (StoresWatched()) heap_->ChangeFieldEpoch();
  }

  // The metalist, the general map and a traversal's snapshot, which few
  // lists have, share one part of their own, so that the record stays small.
  struct Rare {
    LOAList* metalist = nullptr;
    Dict* dict = nullptr;
    Snapshot* snap = nullptr;
  };
  LOAList* metalistPart() const { return rare_ != nullptr ? rare_->metalist : nullptr; }
  Dict* dictPart() const { return rare_ != nullptr ? rare_->dict : nullptr; }
  Snapshot* snapPart() const { return rare_ != nullptr ? rare_->snap : nullptr; }
  Rare& rare();
  // Gives the shared part back once none of its members is left.
  void dropRareIfEmpty();
  // Makes the array part exist, with no slots when it is new.
  void makeArray() { flags_ |= kHasArray; }
  bool inlineSlots() const { return (flags_ & kSlotsInRecord) != 0; }
  // Room for at least n slots: the capacity doubles, so appends cost
  // amortised constant time.
  void reserveSlots(std::size_t n);
  void resizeSlots(std::size_t n);  // new slots are nil
  void rawSetIntSlow(std::int64_t n, LValue v);
  // Moves the border down past the nil slots below it.
  void lowerBorder() {
    while (border_ > 0 && slots_[border_ - 1].IsNil()) --border_;
  }
  Dict& dict();
  StrPart& strpart();
  // The entry of str key s, whose hash is h, and null when the map lacks it.
  // With `at`, a miss also gives the entry where the probe ended.
  LValue* strFind(const LString* s, std::size_t h, std::size_t* at = nullptr) const;
  LValue* strFind(std::string_view s, std::size_t h) const;
  // strFind of a key longer than kTagBytes, whose tag is `tag`.
  [[gnu::noinline]] LValue* strFindLong(const LString* s, std::size_t h, std::uint64_t tag, std::size_t* at) const;
  // Adds str key s, which the map lacks, with value v. `at`, where a probe
  // for the key ended with nothing changed since, spares the probe while the
  // map needs no growth and holds no removed entries (then the probe's
  // first free entry is the one a new key takes).
  void strInsert(const LString* s, std::size_t h, LValue v, std::size_t at = kNoEntry);
  // strInsert into a string map made or grown first.
  [[gnu::noinline]] void strInsertGrowing(const LString* s, std::size_t h, LValue v);
  static constexpr std::size_t kNoEntry = ~std::size_t{0};
  void strErase(LValue* slot);
  // Room for n keys in the entry block: a new block of a power of two
  // entries, at most three quarters of them in use or removed.
  void strRehash(std::size_t n);
  // strRehash to twice the entries in the same block, grown; false, with
  // nothing changed, where that cannot be done.
  bool strGrowInPlace();
  void setSlotAt(std::int64_t p, LValue v);
  void dropSnapshot();
  void takeSnapshot();
  void mapKeys(bool str, std::vector<LValue>& out) const;
  // Walks one map over a copy of its keys that the collector sees, so fn
  // may store into the list (and collect) while the walk goes on.
  template <typename Fn>
  void forEachMap(bool str, Fn& fn) {
    RootedValues keys(*heap_);
    mapKeys(str, keys.values);
    for (const LValue& k : keys.values) {
      const LValue v = RawGetH(k);
      if (!v.IsNil()) fn(k, v);
    }
  }

  // An entry of the string map: a key, or null for a free entry, or
  // removedKey() for a removed one that lookups pass over; and the key's
  // tag (keyTag), so that a probe past other keys, a lookup by another str
  // of a short key's bytes, and a move to a larger block never read the
  // key's own record, which is mostly far away in memory.
  struct StrEntry {
    const LString* key;
    std::uint64_t tag;
    LValue value;
  };
  // A key of up to kTagBytes bytes is its tag: its bytes, its length in the
  // top byte and the top bit set, so that equal tags are equal keys; a
  // longer key's tag is its hash h with the top bit clear.
  static constexpr std::size_t kTagBytes = 7;
  static std::uint64_t keyTag(std::string_view bytes, std::size_t h) {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
    const std::size_t n = bytes.size();
    if (n > kTagBytes) return h & ~kTop;
    // The bytes in place, read as HashBytes reads a short tail: two loads
    // that may overlap, or three single bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::uint64_t w = 0;
    if (n >= 4) {
      std::uint32_t lo, hi;
      __builtin_memcpy(&lo, p, 4);
      __builtin_memcpy(&hi, p + n - 4, 4);
      w = std::uint64_t{lo} | std::uint64_t{hi} << (8 * (n - 4));
    } else if (n > 0) {
      w = std::uint64_t{p[0]} | std::uint64_t{p[n / 2]} << (8 * (n / 2)) | std::uint64_t{p[n - 1]} << (8 * (n - 1));
    }
    return w | (kTop | std::uint64_t{n} << 56);
  }
  // The hash of the key of an entry's tag.
  static std::size_t tagHash(std::uint64_t tag);
  static const LString* removedKey() { return reinterpret_cast<const LString*>(std::uintptr_t{alignof(LString)}); }
  // The string map: one block of entries found by open addressing (linear
  // probing from the key's hash), so that a key costs no record of its
  // own; and its lookup cache.
  struct StrPart {
    StrEntry* entries = nullptr;
    std::uint32_t mask = 0;   // entries - 1, a power of two less one; 0 without a block
    std::uint32_t count = 0;  // keys
    std::uint32_t used = 0;   // keys and removed entries
    std::uint8_t next = 0;    // the cache entry the next new key takes
    std::array<const LString*, kStrCacheSize> keys{};
    std::array<LValue*, kStrCacheSize> values{};
  };
  template <typename Fn>
  void forEachStrEntry(Fn&& fn) const {
    if (strpart_ == nullptr || strpart_->entries == nullptr) return;
    const StrEntry* e = strpart_->entries;
    for (std::size_t i = 0, n = std::size_t{strpart_->mask} + 1; i < n; ++i) {
      if (e[i].key != nullptr && e[i].key != removedKey()) fn(e[i].key, e[i].value);
    }
  }

  Heap* heap_;
  // The array part: slots_[0, nslots_) in a block of cap_ slots, and
  // border_, the position of the last non-nil slot, kept up to date by every
  // store so the length costs nothing to read. A list made with a few slots
  // keeps them in its own record (kSlotsInRecord) until it outgrows them.
  LValue* slots_ = nullptr;
  std::uint32_t nslots_ = 0;
  std::uint32_t cap_ = 0;
  std::uint32_t border_ = 0;
  // A string map asked for when the list was made and not made yet: it is
  // made, with this much room, by the first str key (a constructor's call
  // may leave room for keys that never come). Room is a hint: a larger ask
  // is cut to what fits.
  std::uint16_t strRoom_ = 0;
  // The array part exists, its slots lie in the record, stores are watched
  // (WatchStores). A byte of flags, not bit-fields: the constructor stores
  // it whole instead of reading the new record's old byte to change bits.
  static constexpr std::uint8_t kHasArray = 1;
  static constexpr std::uint8_t kSlotsInRecord = 2;
  static constexpr std::uint8_t kWatchStores = 4;
  mutable std::uint8_t flags_ = 0;
  Rare* rare_ = nullptr;
  // Made with the first str key, so that a list without one (an array, a
  // tree node) stays small.
  StrPart* strpart_ = nullptr;
};

}  // namespace oa
