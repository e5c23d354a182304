// The comparison sort behind the list library's sort and the statistics
// procedures, and the adapters it orders in place: the array part of a list
// and an array of floats.
//
// The sort reaches the data only through an adapter's Len, Less and Swap
// with positions below Len, so it never reads or writes outside the data,
// and it ends after O(n log n) comparisons whatever Less answers. An order
// that contradicts itself is reported as the invalid-order error when the
// sort notices it (a scan that would run past its range); otherwise the
// data ends in some order. An error of Less or Swap ends the sort at once,
// with the data in whatever order it had reached (always a permutation of
// what it held).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.h"
#include "oa/value/oalist.h"
#include "oa/value/oaval.h"

namespace oa {

// The error text of an order function the sort found inconsistent, or of a
// compare proc that shrank the list being sorted.
inline constexpr std::string_view kInvalidOrderFunction = "invalid order function for sorting";

// What the sort orders: positions 0 to Len() - 1.
class SortAdapter {
 public:
  virtual ~SortAdapter() = default;
  virtual std::size_t Len() const = 0;
  // Whether the element at i belongs before the element at j.
  virtual core::Result<bool> Less(std::size_t i, std::size_t j) = 0;
  virtual core::Result<void> Swap(std::size_t i, std::size_t j) = 0;
};

// Sorts in place (not stable).
core::Result<void> Sort(SortAdapter& data);

// The language's less-than of the kinds that need no metalist: nums by
// value, strs by bytes; any other pair raises "attempt to compare %v with
// %v" with the two type names.
core::Result<bool> primitiveLessThan(const LValue& a, const LValue& b);

// Orders the array part of a list, nil slots included. `Fn` answers whether
// a comes before b; it may fail (a script error of a compare proc), and it
// may change the list: slots are read afresh at every comparison, and a
// list that no longer holds Len() slots ends the sort with the
// invalid-order error. The list must be kept alive by the caller.
class lValueArraySorter final : public SortAdapter {
 public:
  using Compare = std::function<core::Result<bool>(const LValue& a, const LValue& b)>;

  // Without a compare function, primitiveLessThan orders the slots. The
  // function gets copies of two slots that the collector does not see: it
  // must root them (push them on a state's stack) before it runs anything
  // that may collect.
  lValueArraySorter(LOAList& list, Compare fn);

  std::size_t Len() const override { return len_; }
  core::Result<bool> Less(std::size_t i, std::size_t j) override;
  core::Result<void> Swap(std::size_t i, std::size_t j) override;

 private:
  LOAList& list_;
  Compare fn_;
  std::size_t len_;
};

// Orders a growable array of floats, ascending or descending.
class ByNumber final : public SortAdapter {
 public:
  explicit ByNumber(std::vector<double>& values, bool descending = false)
      : values_(values), descending_(descending) {}

  std::size_t Len() const override { return values_.size(); }
  core::Result<bool> Less(std::size_t i, std::size_t j) override {
    return descending_ ? values_[j] < values_[i] : values_[i] < values_[j];
  }
  core::Result<void> Swap(std::size_t i, std::size_t j) override {
    std::swap(values_[i], values_[j]);
    return core::Ok();
  }

 private:
  std::vector<double>& values_;
  bool descending_;
};

}  // namespace oa
