#include "oa/lib/oalibtab.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/core/shortcopy.h"
#include "oa/value/oasort.h"
#include "oa/vm/oaarith.h"

namespace oa {

namespace {


int listGetN(LState& L) {
  Push(L, LValue::Number(static_cast<double>(CheckOAList(L, 1)->Len())));
  return 1;
}

int listMaxN(LState& L) {
  Push(L, LValue::Number(static_cast<double>(CheckOAList(L, 1)->MaxN())));
  return 1;
}

int listInsert(LState& L) {
  LOAList* list = CheckOAList(L, 1);
  const std::int64_t top = GetTop(L);
  if (top < 2) L.RaiseError("wrong number of arguments");
  if (top == 2) {
    list->Append(Get(L, 2));
    return 0;
  }
  list->Insert(CheckInt(L, 2), Get(L, 3));
  return 0;
}

int listErase(LState& L) {
  LOAList* list = CheckOAList(L, 1);
  Push(L, list->Remove(OptInt(L, 2, -1)));
  return 1;
}

// Joins slots first .. last (inside the array part) with the separator as
// the language's concatenation does, from the right, a bounded number of
// values on the stack at a time. The caller has pushed a slot for the
// accumulated value, which stays on the stack, so a "__concat" proc may
// collect; slots are read afresh, since such a proc may change the list.
LValue concatThroughMachine(LState& L, const LOAList* list, const LValue& sep, std::int64_t first,
                            std::int64_t last) {
  constexpr std::int64_t kBatch = 64;
  const std::int64_t base = L.reg.top;  // the accumulator is at base - 1
  auto item = [&](std::int64_t k) { return k % 2 == 1 ? sep : RawGetInt(list, first + k / 2); };
  bool haveAcc = false;
  // Items are the slots at even and the separators at odd numbers; those
  // from `end` on are already folded into the accumulator.
  for (std::int64_t end = 2 * (last - first) + 1; end > 0;) {
    const std::int64_t begin = end > kBatch ? end - kBatch : 0;
    for (std::int64_t k = begin; k < end; ++k) Push(L, item(k));
    if (haveAcc) Push(L, L.reg.Get(base - 1));
    // A lone value still goes through the concatenation, with the empty
    // str, so it raises or calls "__concat" as a longer join would.
    if (L.reg.top - base == 1) Push(L, NewString(L, ""));
    const LValue acc = stringConcat(L, L.reg.top - base, L.reg.top - 1);
    L.reg.SetTop(base);
    L.reg.Set(base - 1, acc);
    haveAcc = true;
    end = begin;
  }
  return L.reg.Get(base - 1);
}

// The bytes of a str item at out; the end of them. Inlined with its short
// copy into concat's loop, where a call would cost as much as the copy.
[[gnu::always_inline]] inline char* copyPart(char* out, const LValue& item) {
  const LString* const part = static_cast<const LString*>(item.Object());
  core::CopyShort(out, part->data(), part->size());
  return out + part->size();
}

// The n str items with sep between them, at out. Flattened: the short
// copies inline, where a call of each would cost as much as the copy.
[[gnu::flatten]] void joinStrItems(char* out, const LValue* items, std::size_t n, std::string_view sepText) {
  constexpr std::size_t kAhead = 8;
  const char* const sep = sepText.data();
  const std::size_t sepSize = sepText.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (j + kAhead < n) __builtin_prefetch(items[j + kAhead].Object());
    if (j > 0) {
      if (sepSize == 1) {
        *out = *sep;
      } else {
        core::CopyShort(out, sep, sepSize);
      }
      out += sepSize;
    }
    out = copyPart(out, items[j]);
  }
}

int listConcat(LState& L) {
  LOAList* list = CheckOAList(L, 1);
  const std::string_view sepText = OptString(L, 2, "");
  const std::int64_t len = list->Len();
  const std::int64_t first = OptInt(L, 3, 1);
  const std::int64_t last = OptInt(L, 4, len);
  if (GetTop(L) == 3 && (first < 1 || first > len)) {
    Push(L, NewString(L, ""));
    return 1;
  }
  const std::int64_t start = std::max<std::int64_t>(std::min(first, len), 1);
  const std::int64_t end = std::min(last, len);
  if (start > end) {
    Push(L, NewString(L, ""));
    return 1;
  }
  // Strs and nums only: the text is measured, then written into the new
  // str.
  // Positions in the array part are read in place.
  const auto item = [list](std::int64_t i) -> LValue {
    return static_cast<std::size_t>(i) <= list->SlotCount() ? list->GetSlot(static_cast<std::size_t>(i - 1))
                                                             : RawGetInt(list, i);
  };
  std::size_t size = static_cast<std::size_t>(end - start) * sepText.size();
  // The usual list, strs only in the array part: one tight pass to size
  // and one to copy, each fetching the records a few slots ahead, since a
  // long list's strs are mostly not in the cache.
  if (static_cast<std::size_t>(end) <= list->SlotCount()) {
    const LValue* const items = &list->GetSlot(static_cast<std::size_t>(start - 1));
    const std::size_t n = static_cast<std::size_t>(end - start + 1);
    constexpr std::size_t kAhead = 8;
    std::size_t i = 0;
    std::size_t sized = size;
    for (; i < n && items[i].Type() == LValueType::kString; ++i) {
      if (i + kAhead < n) __builtin_prefetch(items[i + kAhead].Object());
      sized += items[i].As<LString>()->size();
    }
    if (i == n) {
      Push(L, LValue(LString::MakeWith(L.heap(), sized, [&](char* out) { joinStrItems(out, items, n, sepText); })));
      return 1;
    }
  }
  bool plain = true;
  char number[kNumberTextMax];
  std::string_view text;
  for (std::int64_t i = start; i <= end && plain; ++i) {
    plain = LVText(item(i), number, text);
    if (plain) size += text.size();
  }
  if (plain) {
    Push(L, LValue(LString::MakeWith(L.heap(), size, [&](char* out) {
      const char* const sep = sepText.data();
      const std::size_t sepSize = sepText.size();
      LVText(item(start), number, text);
      core::CopyShort(out, text.data(), text.size());
      out += text.size();
      for (std::int64_t i = start + 1; i <= end; ++i) {
        if (sepSize == 1) {
          *out = *sep;
        } else {
          core::CopyShort(out, sep, sepSize);
        }
        out += sepSize;
        LVText(item(i), number, text);
        core::CopyShort(out, text.data(), text.size());
        out += text.size();
      }
    })));
    return 1;
  }
  const LValue sep = NewString(L, sepText);
  Push(L, sep);
  Push(L, LNil);  // the accumulator's slot
  // What "__concat" answered last is the result, as for the operator.
  Push(L, concatThroughMachine(L, list, sep, start, end));
  return 1;
}

int listSort(LState& L) {
  LOAList* list = CheckOAList(L, 1);
  LProc* fn = GetTop(L) >= 2 ? CheckProc(L, 2) : nullptr;
  // The two slots are pushed before anything runs that may collect; a
  // compare proc may also change the list, which the sorter notices.
  lValueArraySorter::Compare less;
  if (fn != nullptr) {
    less = [&L, fn](const LValue& a, const LValue& b) -> core::Result<bool> {
      Push(L, LValue(fn));
      Push(L, a);
      Push(L, b);
      Call(L, 2, 1);
      const bool before = LVAsBool(Get(L, -1));
      Pop(L, 1);
      return before;
    };
  } else {
    less = [&L](const LValue& a, const LValue& b) -> core::Result<bool> {
      Push(L, a);
      Push(L, b);
      const bool before = LessThan(L, a, b);
      Pop(L, 2);
      return before;
    };
  }
  lValueArraySorter sorter(*list, std::move(less));
  if (auto sorted = Sort(sorter); !sorted) L.RaiseError(sorted.error().text());
  return 0;
}

// The rendering of one marshal call.
class Marshaller {
 public:
  explicit Marshaller(LState& L) : L_(L) {}

  void List(LOAList* list) {
    if (!onPath_.insert(list).second) L_.RaiseError("marshal: a list contains itself");
    if (onPath_.size() > kMaxDepth) L_.RaiseError("marshal: lists nested too deep");
    ++depth_;
    const std::string ind(static_cast<std::size_t>(depth_), ' ');
    const bool hasMap = list->HasStrDict() || list->HasDict();
    if (list->HasArray()) {
      out_ += "\n" + ind + "[";
      list->ForEachArray([&](const LValue& k, const LValue& v) { Item(k, v, false); });
      out_ += "]\n" + ind;
      if (hasMap) out_ += "$\n" + ind;
    }
    if (hasMap) {
      out_ += "\n" + ind + "{";
      list->ForEachStrDict([&](const LValue& k, const LValue& v) { Item(k, v, true); });
      list->ForEachDict([&](const LValue& k, const LValue& v) { Item(k, v, true); });
      out_ += "}\n" + ind;
    }
    --depth_;
    onPath_.erase(list);
  }

  std::string& Text() { return out_; }

 private:
  // Nesting deeper than this is refused rather than risking the host stack.
  static constexpr std::size_t kMaxDepth = 200;

  void Item(const LValue& key, const LValue& v, bool inMap) {
    const std::string ind(static_cast<std::size_t>(depth_), ' ');
    if (lastDepth_ == depth_) out_ += ",\n" + ind;
    switch (v.Type()) {
      case LValueType::kNumber:
        if (inMap) out_ += "\"" + key.String() + "\": ";
        out_ += LNumberString(v.num());
        break;
      case LValueType::kString:
        if (inMap) out_ += "\"" + key.String() + "\": ";
        out_ += "\"" + v.String() + "\"";
        break;
      case LValueType::kList:
        if (key.Type() == LValueType::kString) out_ += ind + "\"" + key.String() + "\": ";
        List(v.As<LOAList>());
        break;
      default:
        break;
    }
    lastDepth_ = depth_;
  }

  LState& L_;
  std::string out_;
  int depth_ = 0;
  int lastDepth_ = 0;
  std::unordered_set<const LOAList*> onPath_;
};

int listMarshal(LState& L) {
  if (GetTop(L) != 1) L.RaiseError("wrong number of arguments");
  Marshaller m(L);
  m.List(CheckOAList(L, 1));
  Push(L, NewString(L, m.Text()));
  return 1;
}

constexpr LibProc kListProcs[] = {
    {"concat", listConcat}, {"erase", listErase}, {"getn", listGetN},  {"insert", listInsert},
    {"marshal", listMarshal}, {"maxn", listMaxN},   {"sort", listSort},
};

}  // namespace

LibProcs listLibProcs() { return kListProcs; }

}  // namespace oa
