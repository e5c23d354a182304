#include "oa/value/oasort.h"

#include <bit>
#include <string>

#include "common/core/text.h"
#include "oa/value/oautil.h"

namespace oa {

namespace {

// Ranges up to this size are finished by insertion.
constexpr std::size_t kSmallRange = 12;

core::Error InvalidOrder() { return core::Error::New(std::string(kInvalidOrderFunction)); }

// Introsort over positions: quicksort with a median-of-three pivot, a
// heapsort once the partitions have gone too deep, and insertion for short
// ranges. Every loop is bounded by positions, never by what Less answers.
class Sorter {
 public:
  explicit Sorter(SortAdapter& data) : d_(data) {}

  core::Result<void> Quick(std::size_t lo, std::size_t hi, int depth) {
    // [lo, hi] inclusive; an empty range has hi + 1 == lo.
    while (hi + 1 - lo > kSmallRange) {
      if (depth-- == 0) return Heap(lo, hi);
      auto p = Partition(lo, hi);
      if (!p) return p.error();
      // The shorter side first keeps the C++ stack at O(log n).
      if (*p - lo < hi - *p) {
        if (auto r = Quick(lo, *p - 1, depth); !r) return r;
        lo = *p + 1;
      } else {
        if (auto r = Quick(*p + 1, hi, depth); !r) return r;
        hi = *p - 1;
      }
    }
    return Insertion(lo, hi);
  }

 private:
  // Moves the pivot to its place and returns it; lo < result < hi.
  core::Result<std::size_t> Partition(std::size_t lo, std::size_t hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (auto r = SwapIfLess(mid, lo); !r) return r.error();
    auto hm = d_.Less(hi, mid);
    if (!hm) return hm.error();
    if (*hm) {
      if (auto r = d_.Swap(hi, mid); !r) return r.error();
      if (auto r = SwapIfLess(mid, lo); !r) return r.error();
    }
    // With a consistent order a[lo] <= pivot <= a[hi] now, so neither scan
    // can leave [lo, hi]: one that would has met a contradiction.
    const std::size_t p = hi - 1;
    if (auto r = d_.Swap(mid, p); !r) return r.error();
    std::size_t i = lo, j = p;
    for (;;) {
      for (;;) {
        if (++i == hi) return InvalidOrder();
        auto less = d_.Less(i, p);
        if (!less) return less.error();
        if (!*less) break;
      }
      for (;;) {
        if (j == lo) return InvalidOrder();
        auto less = d_.Less(p, --j);
        if (!less) return less.error();
        if (!*less) break;
      }
      if (i >= j) break;
      if (auto r = d_.Swap(i, j); !r) return r.error();
    }
    if (auto r = d_.Swap(i, p); !r) return r.error();
    return i;
  }

  // Swaps i and j when the element at i belongs before the one at j.
  core::Result<void> SwapIfLess(std::size_t i, std::size_t j) {
    auto less = d_.Less(i, j);
    if (!less) return less.error();
    if (*less) return d_.Swap(i, j);
    return core::Ok();
  }

  core::Result<void> Insertion(std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo + 1; i <= hi && i > lo; ++i) {
      for (std::size_t j = i; j > lo; --j) {
        auto less = d_.Less(j, j - 1);
        if (!less) return less.error();
        if (!*less) break;
        if (auto r = d_.Swap(j, j - 1); !r) return r;
      }
    }
    return core::Ok();
  }

  core::Result<void> Heap(std::size_t lo, std::size_t hi) {
    const std::size_t n = hi - lo + 1;
    for (std::size_t start = n / 2; start-- > 0;) {
      if (auto r = SiftDown(lo, start, n); !r) return r;
    }
    for (std::size_t end = n - 1; end > 0; --end) {
      if (auto r = d_.Swap(lo, lo + end); !r) return r;
      if (auto r = SiftDown(lo, 0, end); !r) return r;
    }
    return core::Ok();
  }

  // Restores the heap below root within the first n positions from lo.
  core::Result<void> SiftDown(std::size_t lo, std::size_t root, std::size_t n) {
    for (;;) {
      std::size_t child = 2 * root + 1;
      if (child >= n) return core::Ok();
      if (child + 1 < n) {
        auto less = d_.Less(lo + child, lo + child + 1);
        if (!less) return less.error();
        if (*less) ++child;
      }
      auto less = d_.Less(lo + root, lo + child);
      if (!less) return less.error();
      if (!*less) return core::Ok();
      if (auto r = d_.Swap(lo + root, lo + child); !r) return r;
      root = child;
    }
  }

  SortAdapter& d_;
};

}  // namespace

core::Result<void> Sort(SortAdapter& data) {
  const std::size_t n = data.Len();
  if (n < 2) return core::Ok();
  const int depth = 2 * std::bit_width(n);
  return Sorter(data).Quick(0, n - 1, depth);
}

core::Result<bool> primitiveLessThan(const LValue& a, const LValue& b) {
  if (a.Type() == LValueType::kNumber && b.Type() == LValueType::kNumber) return a.num() < b.num();
  if (a.Type() == LValueType::kString && b.Type() == LValueType::kString) {
    return strCmp(a.assertString().first, b.assertString().first) < 0;
  }
  return core::Error::New(core::Sprintf("attempt to compare %v with %v", String(a.Type()), String(b.Type())));
}

lValueArraySorter::lValueArraySorter(LOAList& list, Compare fn)
    : list_(list), fn_(std::move(fn)), len_(list.SlotCount()) {}

core::Result<bool> lValueArraySorter::Less(std::size_t i, std::size_t j) {
  if (i >= list_.SlotCount() || j >= list_.SlotCount()) return InvalidOrder();
  const LValue a = list_.GetSlot(i);
  const LValue b = list_.GetSlot(j);
  return fn_ ? fn_(a, b) : primitiveLessThan(a, b);
}

core::Result<void> lValueArraySorter::Swap(std::size_t i, std::size_t j) {
  if (i >= list_.SlotCount() || j >= list_.SlotCount()) return InvalidOrder();
  const LValue a = list_.GetSlot(i);
  list_.SetSlot(i, list_.GetSlot(j));
  list_.SetSlot(j, a);
  return core::Ok();
}

}  // namespace oa
