// The collector under a stream of stores and collections, shared by the
// heap fuzzer and its corpus replay: each byte picks an operation on a few
// lists held by four roots (a new list, a store of a number, a new str, a
// new or held list under a slot, a name, a made key, a general key or as
// the metalist, a dropped root, a minor or a full collection). A model of
// what each list holds follows along; after every collection each list the
// roots reach must hold what the model says, and no old list may refer to
// a young object the write barrier did not record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "oa/value/oalist.h"
#include "oa/value/oaval.h"

namespace oa::fuzz {

namespace heapcheck {

// A value as the model keeps it: a number, the text of a str, or a list by
// its model number.
struct Val {
  enum Kind { kNum, kStr, kList } kind = kNum;
  double num = 0;
  std::string str;
  int list = -1;
};

struct ModelList {
  std::map<std::string, Val> byKey;  // "#n" slot n, "s:name" str key, "g:x" general key x
  int metalist = -1;
};

class Run {
 public:
  Run() : roots_(heap_) {
    heap_.CheckGenerations(true);
    roots_.values.assign(4, LNil);
  }

  bool Step(unsigned char op, unsigned char arg) {
    const int root = arg % 4;
    switch (op % 9) {
      case 0:  // a new list into a root
        roots_.values[root] = LValue(newList());
        rootIds_[root] = static_cast<int>(lists_.size()) - 1;
        return true;
      case 1:
        rootIds_[root] = -1;
        roots_.values[root] = LNil;
        return true;
      case 2:
        heap_.CollectYoung();
        return check();
      case 3:
        heap_.Collect();
        return check();
      default:
        return store(op, arg);
    }
  }

  bool Finish() {
    heap_.CollectYoung();
    if (!check()) return false;
    heap_.Collect();
    return check();
  }

 private:
  LOAList* newList() {
    // Now with room for slots, now without, as constructors make them: from
    // a free cell where there is one, as the instruction loop makes them.
    const int acap = static_cast<int>(lists_.size() % 3);
    const int hcap = static_cast<int>(lists_.size() % 2);
    LOAList* t = LOAList::TryCreateOAList(heap_, acap, hcap);
    if (t == nullptr) t = LOAList::CreateOAList(heap_, acap, hcap);
    lists_.push_back(t);
    model_.emplace_back();
    return t;
  }

  // A list the roots reach, picked by n, or -1.
  int reachable(unsigned n) {
    const std::vector<int> live = reach();
    return live.empty() ? -1 : live[n % live.size()];
  }

  std::vector<int> reach() const {
    std::vector<int> out;
    std::set<int> seen;
    std::vector<int> todo;
    for (int id : rootIds_) {
      if (id >= 0) todo.push_back(id);
    }
    while (!todo.empty()) {
      const int id = todo.back();
      todo.pop_back();
      if (!seen.insert(id).second) continue;
      out.push_back(id);
      const ModelList& m = model_[static_cast<std::size_t>(id)];
      for (const auto& [k, v] : m.byKey) {
        if (v.kind == Val::kList) todo.push_back(v.list);
      }
      if (m.metalist >= 0) todo.push_back(m.metalist);
    }
    return out;
  }

  bool store(unsigned char op, unsigned char arg) {
    const int target = reachable(arg);
    if (target < 0) return true;
    // The value: a number, a new str, a held list or a new one.
    Val val;
    LValue v;
    switch ((arg >> 2) % 4) {
      case 0:
        val.num = arg;
        v = LValue::Number(arg);
        break;
      case 1:
        val.kind = Val::kStr;
        val.str = "str " + std::to_string(made_++);
        v = LStringValue(heap_, val.str);
        break;
      case 2:
        val.kind = Val::kList;
        val.list = reachable(arg >> 1);
        if (val.list < 0) return true;
        v = LValue(lists_[static_cast<std::size_t>(val.list)]);
        break;
      default:
        val.kind = Val::kList;
        v = LValue(newList());
        val.list = static_cast<int>(lists_.size()) - 1;
        break;
    }
    LOAList* t = lists_[static_cast<std::size_t>(target)];
    ModelList& m = model_[static_cast<std::size_t>(target)];  // after newList, which may move it
    const int k = (arg >> 4) % 6 + 1;
    switch (op % 9) {
      case 4:  // a slot: in room, appended or far out
        t->RawSetInt(k, v);
        m.byKey["#" + std::to_string(k)] = val;
        break;
      case 5: {  // a name from a few, made anew each time
        const std::string name = "n" + std::to_string(k);
        t->RawSetString(LString::Make(heap_, name), v);
        m.byKey["s:" + name] = val;
        break;
      }
      case 6:  // a name stored by its text
        t->RawSetString("n" + std::to_string(k), v);
        m.byKey["s:n" + std::to_string(k)] = val;
        break;
      case 7:  // a general key
        t->RawSet(LValue::Number(k + 0.5), v);
        m.byKey["g:" + std::to_string(k)] = val;
        break;
      default:  // the metalist: a list, or none
        if (val.kind == Val::kList) {
          t->SetMetalist(v);
          m.metalist = val.list;
        } else {
          t->SetMetalist(LNil);
          m.metalist = -1;
        }
        break;
    }
    return true;
  }

  bool same(const LValue& got, const Val& want) const {
    switch (want.kind) {
      case Val::kNum:
        return got.Type() == LValueType::kNumber && got.num() == want.num;
      case Val::kStr:
        return got.Type() == LValueType::kString && got.assertString().first == want.str;
      default:
        return got.Object() == lists_[static_cast<std::size_t>(want.list)];
    }
  }

  bool check() {
    if (heap_.UnrecordedReferences() != 0) return false;
    for (int id : reach()) {
      const LOAList* t = lists_[static_cast<std::size_t>(id)];
      const ModelList& m = model_[static_cast<std::size_t>(id)];
      for (const auto& [key, want] : m.byKey) {
        LValue got;
        const std::string rest = key.substr(key[0] == '#' ? 1 : 2);
        if (key[0] == '#') {
          got = t->RawGetInt(std::stoi(rest));
        } else if (key[0] == 's') {
          got = t->RawGetString(rest);
        } else {
          got = t->RawGet(LValue::Number(std::stoi(rest) + 0.5));
        }
        if (!same(got, want)) return false;
      }
      const LOAList* mt = t->Metalist().As<LOAList>();
      if (mt != (m.metalist >= 0 ? lists_[static_cast<std::size_t>(m.metalist)] : nullptr)) return false;
    }
    return true;
  }

  Heap heap_;
  RootedValues roots_;
  std::array<int, 4> rootIds_{-1, -1, -1, -1};
  // Every list made, by model number; only those the roots reach are read.
  std::vector<LOAList*> lists_;
  std::vector<ModelList> model_;
  int made_ = 0;
};

}  // namespace heapcheck

// False when a list the roots reach lost or changed a value, or the check of
// the generations found a store the barrier missed.
inline bool CheckHeapOps(std::string_view in) {
  heapcheck::Run run;
  for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
    if (!run.Step(static_cast<unsigned char>(in[i]), static_cast<unsigned char>(in[i + 1]))) return false;
  }
  return run.Finish();
}

}  // namespace oa::fuzz
