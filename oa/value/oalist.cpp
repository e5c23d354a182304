#include "oa/value/oalist.h"

#include <cmath>
#include <functional>

namespace oa {

namespace {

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

}  // namespace

std::size_t LOAList::StrKeyHash::operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }

LOAList::Snapshot::Snapshot(Heap& heap)
    : keys(GcAllocator<LValue>(heap)),
      k2i(0, LValueHash(), LValueKeyEq(), GcAllocator<std::pair<const LValue, std::size_t>>(heap)) {}

LOAList* LOAList::NewOAList(Heap& heap) {
  LOAList* t = heap.New<LOAList>(heap);
  t->array();
  t->strdict();
  return t;
}

LOAList* LOAList::CreateOAList(Heap& heap, int acap, int hcap) {
  LOAList* t = heap.New<LOAList>(heap);
  if (acap > 0) t->array().reserve(static_cast<std::size_t>(acap));
  if (hcap > 0) t->strdict().reserve(static_cast<std::size_t>(hcap));
  return t;
}

LOAList::~LOAList() {
  DeletePart(*heap_, array_);
  DeletePart(*heap_, dict_);
  DeletePart(*heap_, strdict_);
  DeletePart(*heap_, snap_);
}

LOAList::Array& LOAList::array() {
  if (array_ == nullptr) array_ = NewPart<Array>(*heap_, GcAllocator<LValue>(*heap_));
  return *array_;
}

LOAList::Dict& LOAList::dict() {
  if (dict_ == nullptr) {
    dict_ = NewPart<Dict>(*heap_, 0, LValueHash(), LValueKeyEq(),
                          GcAllocator<std::pair<const LValue, LValue>>(*heap_));
  }
  return *dict_;
}

LOAList::StrDict& LOAList::strdict() {
  if (strdict_ == nullptr) {
    strdict_ = NewPart<StrDict>(*heap_, 0, StrKeyHash(), StrKeyEq(),
                                GcAllocator<std::pair<const LString* const, LValue>>(*heap_));
  }
  return *strdict_;
}

std::int64_t LOAList::Len() const {
  if (array_ == nullptr) return 0;
  std::size_t n = array_->size();
  while (n > 0 && (*array_)[n - 1].IsNil()) --n;
  return static_cast<std::int64_t>(n);
}

void LOAList::Append(LValue v) { array().push_back(v); }

void LOAList::setSlotAt(std::int64_t p, LValue v) {
  Array& a = array();
  const auto slot = static_cast<std::size_t>(p - 1);
  if (slot < a.size()) {
    a[slot] = v;
    return;
  }
  a.resize(slot);  // nil slots up to the one before p
  a.push_back(v);
}

void LOAList::Insert(std::int64_t pos, LValue v) {
  Array& a = array();
  const auto count = static_cast<std::int64_t>(a.size());
  if (pos > count) {
    RawSetInt(pos, v);
  } else if (pos < 1) {
    RawSet(LValue::Number(static_cast<double>(pos)), v);
  } else {
    a.insert(a.begin() + (pos - 1), v);
  }
}

LValue LOAList::Remove(std::int64_t pos) {
  if (array_ == nullptr || array_->empty()) return LNil;
  Array& a = *array_;
  const auto count = static_cast<std::int64_t>(a.size());
  if (pos < 1 || pos == count) {
    const LValue v = a.back();
    a.pop_back();
    return v;
  }
  if (pos < count) {
    const LValue v = a[static_cast<std::size_t>(pos - 1)];
    a.erase(a.begin() + (pos - 1));
    return v;
  }
  return LNil;
}

void LOAList::RawSet(const LValue& k, LValue v) {
  if (const std::int64_t p = ArrayPosition(k); p > 0) {
    setSlotAt(p, v);
    return;
  }
  RawSetH(k, v);
}

void LOAList::RawSetInt(std::int64_t n, LValue v) {
  if (n > 0 && n < MaxArrayIndex) {
    setSlotAt(n, v);
    return;
  }
  RawSetH(LValue::Number(static_cast<double>(n)), v);
}

void LOAList::RawSetString(std::string_view s, LValue v) {
  StrDict& d = strdict();
  auto it = d.find(s);
  if (it != d.end()) {
    if (v.IsNil()) {
      d.erase(it);
      clearStrCache();
    } else {
      it->second = v;
    }
    return;
  }
  if (!v.IsNil()) {
    d.emplace(LString::Make(*heap_, s), v);
    clearStrCache();
  }
}

void LOAList::RawSetString(LString* s, LValue v) {
  StrDict& d = strdict();
  if (v.IsNil()) {
    if (d.erase(s) != 0) clearStrCache();
    return;
  }
  if (LValue* slot = findStr(s)) {
    *slot = v;
    return;
  }
  d.emplace(s, v);
  clearStrCache();
}

LValue* LOAList::findStrSlow(const LString* s) const {
  if (strdict_ == nullptr) return nullptr;
  StrCacheEntry& e = strCache_[strCacheSlot(s)];
  auto it = strdict_->find(s);
  e.key = s;
  e.value = it != strdict_->end() ? &it->second : nullptr;
  return e.value;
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
  }
}

LValue LOAList::RawGet(const LValue& k) const {
  if (const std::int64_t p = ArrayPosition(k); p > 0) {
    const auto slot = static_cast<std::size_t>(p - 1);
    return array_ != nullptr && slot < array_->size() ? (*array_)[slot] : LNil;
  }
  return RawGetH(k);
}

LValue LOAList::RawGetInt(std::int64_t n) const {
  if (n > 0 && n < MaxArrayIndex) {
    const auto slot = static_cast<std::size_t>(n - 1);
    return array_ != nullptr && slot < array_->size() ? (*array_)[slot] : LNil;
  }
  return RawGetH(LValue::Number(static_cast<double>(n)));
}

LValue LOAList::RawGetString(std::string_view s) const {
  if (strdict_ == nullptr) return LNil;
  auto it = strdict_->find(s);
  return it != strdict_->end() ? it->second : LNil;
}

LValue LOAList::rawGetDict(const LValue& k) const {
  if (dict_ == nullptr) return LNil;
  auto it = dict_->find(k);
  return it != dict_->end() ? it->second : LNil;
}

void LOAList::dropSnapshot() { DeletePart(*heap_, snap_); }

void LOAList::takeSnapshot() {
  snap_ = NewPart<Snapshot>(*heap_, *heap_);
  auto add = [this](const LValue& key) {
    snap_->k2i.emplace(key, snap_->keys.size());
    snap_->keys.push_back(key);
  };
  if (dict_ != nullptr) {
    for (const auto& [k, v] : *dict_) add(k);
  }
  if (strdict_ != nullptr) {
    for (const auto& [k, v] : *strdict_) add(LValue(const_cast<LString*>(k)));
  }
}

void LOAList::mapKeys(bool str, std::vector<LValue>& out) const {
  if (str) {
    if (strdict_ == nullptr) return;
    out.reserve(out.size() + strdict_->size());
    for (const auto& [k, v] : *strdict_) out.push_back(LValue(const_cast<LString*>(k)));
    return;
  }
  if (dict_ == nullptr) return;
  out.reserve(out.size() + dict_->size());
  for (const auto& [k, v] : *dict_) out.push_back(k);
}

std::pair<LValue, LValue> LOAList::Next(const LValue& k) {
  LValue key = k;
  bool start = false;
  if (key.IsNil()) {
    dropSnapshot();
    key = LValue::Number(0);
    start = true;
  }
  if (snap_ == nullptr) takeSnapshot();
  auto [n, isnum] = key.assertFloat64();
  const std::size_t count = SlotCount();
  if ((start || !(isnum && n == 0)) && isnum && n == std::trunc(n) && n >= 0 &&
      n <= static_cast<double>(count)) {
    for (auto i = static_cast<std::size_t>(n); i < count; ++i) {
      const LValue v = (*array_)[i];
      if (!v.IsNil()) return {LValue::Number(static_cast<double>(i + 1)), v};
    }
    if (snap_->keys.empty()) {
      dropSnapshot();
      return {LNil, LNil};
    }
    const LValue first = snap_->keys.front();
    const LValue v = RawGetH(first);
    if (!v.IsNil()) return {first, v};
    key = first;
  }
  // A key the snapshot does not hold counts as its first key.
  std::size_t pos = 0;
  if (auto it = snap_->k2i.find(key); it != snap_->k2i.end()) pos = it->second;
  for (std::size_t i = pos + 1; i < snap_->keys.size(); ++i) {
    const LValue next = snap_->keys[i];
    const LValue v = RawGetH(next);
    if (!v.IsNil()) return {next, v};
  }
  dropSnapshot();
  return {LNil, LNil};
}

void LOAList::Trace(GcMarker& marker) const {
  // The one change a trace makes: the lookup cache forgets its key
  // addresses, which the sweep after it may free.
  clearStrCache();
  marker.Mark(Metalist);
  if (array_ != nullptr) {
    for (const LValue& v : *array_) marker.Mark(v);
  }
  if (dict_ != nullptr) {
    for (const auto& [k, v] : *dict_) {
      marker.Mark(k);
      marker.Mark(v);
    }
  }
  if (strdict_ != nullptr) {
    for (const auto& [k, v] : *strdict_) {
      marker.Mark(k);
      marker.Mark(v);
    }
  }
  if (snap_ != nullptr) {
    for (const LValue& v : snap_->keys) marker.Mark(v);
  }
}

}  // namespace oa
