#include "oa/value/oalist.h"
#include "oa/value/oavalue_testenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace oa {
namespace {

using valuetest::N;

// The entries a whole traversal returns, as texts "key=value" in order.
std::vector<std::string> Walk(LOAList& t) {
  std::vector<std::string> out;
  LValue k = LNil;
  for (int guard = 0; guard < 100000; ++guard) {
    auto [key, value] = t.Next(k);
    if (key.IsNil()) return out;
    out.push_back(key.String() + "=" + value.String());
    k = key;
  }
  ADD_FAILURE() << "traversal did not end";
  return out;
}

TEST(Lists, ArrayPartSlotsAndLength) {
  Heap heap;
  LOAList* t = LOAList::CreateOAList(heap, 0, 0);
  EXPECT_FALSE(t->HasArray());
  EXPECT_EQ(t->Len(), 0);
  for (int i = 1; i <= 3; ++i) t->RawSetInt(i, N(i * 10));
  t->RawSetInt(3, LNil);
  EXPECT_EQ(t->SlotCount(), 3u);
  EXPECT_EQ(t->Len(), 2);
  EXPECT_EQ(t->MaxN(), 2);
  t->Append(N(40));
  EXPECT_EQ(t->RawGetInt(4).String(), "40");
  EXPECT_TRUE(t->RawGetInt(3).IsNil());

  LOAList* far = LOAList::CreateOAList(heap, 0, 0);
  far->RawSet(N(5), LTrue);
  EXPECT_EQ(far->SlotCount(), 5u);
  EXPECT_EQ(far->Len(), 5);
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(far->RawGetInt(i).IsNil());
  far->RawSetInt(8, LNil);  // nil fills like any value
  EXPECT_EQ(far->SlotCount(), 8u);
  EXPECT_EQ(far->Len(), 5);
}

TEST(Lists, WhereEachKeyLives) {
  Heap heap;
  LOAList* t = LOAList::CreateOAList(heap, 0, 0);
  for (double k : {0.0, -1.0, 2.5, 67108864.0}) t->RawSet(N(k), LTrue);
  EXPECT_FALSE(t->HasArray());
  EXPECT_TRUE(t->HasDict());
  // The last array position reads only the array part; the next one is a map key.
  t->RawSetH(N(67108863), LTrue);
  t->RawSetH(N(67108864), LFalse);
  EXPECT_TRUE(t->RawGet(N(67108863)).IsNil());
  EXPECT_EQ(t->RawGet(N(67108864)).String(), "false");
  EXPECT_FALSE(t->HasArray());
  t->RawSetH(N(2), LFalse);                     // the maps only
  EXPECT_TRUE(t->RawGetInt(2).IsNil());
  EXPECT_EQ(t->RawGetH(N(2)).String(), "false");
  t->RawSetInt(0, N(7));
  EXPECT_EQ(t->RawGetInt(0).String(), "7");
  EXPECT_EQ(t->RawGet(N(-0.0)).String(), "7");  // -0 is the key 0
  t->RawSetInt(-5, N(8));
  EXPECT_EQ(t->RawGet(N(-5)).String(), "8");

  LOAList* s = LOAList::CreateOAList(heap, 0, 0);
  s->RawSetString("k", LNil);
  EXPECT_TRUE(s->HasStrDict());
  EXPECT_TRUE(s->RawGetString("k").IsNil());
  s->RawSet(LStringValue(heap, "k"), N(1));
  EXPECT_EQ(s->RawGetString("k").String(), "1");
  s->RawSetString("k", LNil);
  EXPECT_TRUE(s->RawGet(LStringValue(heap, "k")).IsNil());
  // Keys of every other kind, by identity or value.
  LOAList* key = LOAList::NewOAList(heap);
  s->RawSet(LValue(key), N(2));
  s->RawSet(LTrue, N(3));
  // Nil and not-a-number keys store nothing: no traversal could return a
  // nil key, and no key equals not-a-number.
  s->RawSet(LNil, N(4));
  EXPECT_EQ(s->RawGet(LValue(key)).String(), "2");
  EXPECT_TRUE(s->RawGet(LValue(LOAList::NewOAList(heap))).IsNil());
  EXPECT_EQ(s->RawGet(LTrue).String(), "3");
  EXPECT_TRUE(s->RawGet(LFalse).IsNil());
  EXPECT_TRUE(s->RawGet(LNil).IsNil());
  s->RawSet(N(std::nan("")), N(5));
  EXPECT_TRUE(s->RawGet(N(std::nan(""))).IsNil());
  EXPECT_EQ(Walk(*s).size(), 2u);
}

TEST(Lists, InsertAndRemove) {
  Heap heap;
  auto three = [&] {
    LOAList* t = LOAList::CreateOAList(heap, 0, 0);
    for (int i = 1; i <= 3; ++i) t->Append(N(i));
    return t;
  };
  auto slots = [](LOAList* t) {
    std::string out;
    for (std::size_t i = 0; i < t->SlotCount(); ++i) out += t->GetSlot(i).String() + " ";
    return out;
  };
  LOAList* t = three();
  t->Insert(0, LTrue);
  EXPECT_EQ(slots(t), "1 2 3 ");
  EXPECT_EQ(t->RawGet(N(0)).String(), "true");
  t->Insert(2, N(9));
  EXPECT_EQ(slots(t), "1 9 2 3 ");
  t->Insert(5, N(5));  // slot count + 1: an append
  EXPECT_EQ(slots(t), "1 9 2 3 5 ");
  t->Insert(8, N(8));
  EXPECT_EQ(slots(t), "1 9 2 3 5 nil nil 8 ");
  t->Insert(1, LNil);
  EXPECT_EQ(slots(t), "nil 1 9 2 3 5 nil nil 8 ");

  const struct {
    std::int64_t pos;
    const char* removed;
    const char* left;
  } removes[] = {{0, "3", "1 2 "}, {-1, "3", "1 2 "}, {3, "3", "1 2 "}, {1, "1", "2 3 "},
                 {2, "2", "1 3 "}, {4, "nil", "1 2 3 "}, {7, "nil", "1 2 3 "}};
  for (const auto& r : removes) {
    LOAList* u = three();
    EXPECT_EQ(u->Remove(r.pos).String(), r.removed) << r.pos;
    EXPECT_EQ(slots(u), r.left) << r.pos;
  }
  LOAList* empty = LOAList::NewOAList(heap);
  EXPECT_TRUE(empty->Remove(1).IsNil());
  EXPECT_TRUE(LOAList::CreateOAList(heap, 0, 0)->Remove(-1).IsNil());
  EXPECT_EQ(empty->SlotCount(), 0u);
}

TEST(Lists, PartsExistOnceMade) {
  Heap heap;
  LOAList* made = LOAList::NewOAList(heap);
  EXPECT_TRUE(made->HasArray());
  EXPECT_TRUE(made->HasStrDict());
  EXPECT_FALSE(made->HasDict());
  LOAList* created = LOAList::CreateOAList(heap, 0, 4);
  EXPECT_FALSE(created->HasArray());
  EXPECT_TRUE(created->HasStrDict());
  created->RawSet(LTrue, N(1));
  created->RawSet(LTrue, LNil);
  EXPECT_TRUE(created->HasDict());  // empty, but there
}

// The string map's open addressing: keys found by their bytes whatever
// the object, removed entries passed over and reused, growth that moves
// entries announced through the field epoch, and nothing booked left over.
TEST(Lists, ManyStrKeysInTheStringMap) {
  Heap heap;
  const std::size_t empty = heap.Bytes();
  {
    Rooted keep(heap, LValue(LOAList::NewOAList(heap)));
    LOAList* t = keep.get().As<LOAList>();
    constexpr int kKeys = 3000;
    auto name = [](int i) { return "k" + std::to_string(i); };
    for (int i = 0; i < kKeys; ++i) t->RawSet(LStringValue(heap, name(i)), N(i));
    for (int i = 0; i < kKeys; i += 2) t->RawSetString(name(i), LNil);
    for (int round = 0; round < 3; ++round) {
      // Removing and adding the same keys again reuses removed entries: the
      // keys stay single and the block does not fill with removals.
      for (int i = 1; i < kKeys; i += 4) t->RawSet(LStringValue(heap, name(i)), LNil);
      for (int i = 1; i < kKeys; i += 4) t->RawSetString(name(i), N(-i));
    }
    int count = 0;
    t->ForEachStrDict([&](const LValue& k, const LValue&) {
      ++count;
      EXPECT_EQ(k.Type(), LValueType::kString);
    });
    EXPECT_EQ(count, kKeys / 2);
    EXPECT_EQ(Walk(*t).size(), static_cast<std::size_t>(kKeys / 2));
    for (int i = 0; i < kKeys; ++i) {
      const std::string want = i % 2 == 0 ? "nil" : i % 4 == 1 ? std::to_string(-i) : std::to_string(i);
      ASSERT_EQ(t->RawGet(LStringValue(heap, name(i))).String(), want) << i;
      ASSERT_EQ(t->RawGetString(name(i)).String(), want) << i;
    }

    LOAList* small = LOAList::CreateOAList(heap, 0, 1);
    LString* first = LString::Make(heap, "first");
    small->RawSetString(first, N(1));
    const std::uint64_t before = *heap.FieldEpochAddress();
    for (int i = 0; i < 64; ++i) small->RawSetString(name(i), N(i));
    EXPECT_NE(*heap.FieldEpochAddress(), before);  // the block grew: kept slots are stale
    ASSERT_NE(small->StrSlot(first), nullptr);
    EXPECT_EQ(small->StrSlot(first)->String(), "1");
    heap.Collect();
    EXPECT_EQ(t->RawGetString(name(3)).String(), "3");
  }
  heap.Collect();
  EXPECT_EQ(heap.Bytes(), empty);
}

// A new key stored where the lookup's probe ended lands where a probing
// store puts it, through growths and with removed entries about: both
// lists walk in the same order.
TEST(Lists, NewKeysAtTheLookupsEndLandAsProbingStoresPutThem) {
  Heap heap;
  Rooted keepA(heap, LValue(LOAList::NewOAList(heap)));
  Rooted keepB(heap, LValue(LOAList::NewOAList(heap)));
  LOAList* probing = keepA.get().As<LOAList>();
  LOAList* atEnd = keepB.get().As<LOAList>();
  std::deque<Rooted> keys;  // roots stay where they were made
  auto key = [&](int i) -> LString* {
    keys.emplace_back(heap, LStringValue(heap, (i % 3 == 0 ? "a long key number " : "k") + std::to_string(i)));
    return keys.back().get().As<LString>();
  };
  auto store = [&](LString* s, LValue v) {
    probing->RawSetString(s, v);
    std::size_t at = 0;
    if (atEnd->StrSlotForStore(s, at) != nullptr) {
      atEnd->RawSetString(s, v);
    } else {
      atEnd->RawSetNewString(s, v, at);
    }
  };
  for (int i = 0; i < 600; ++i) {
    LString* s = key(i);
    store(s, N(i));
    // Every fifth key removed again a little later, leaving removed
    // entries for the next keys' probes to pass.
    if (i % 5 == 4) store(key(i - 2), LNil);
  }
  EXPECT_EQ(Walk(*atEnd), Walk(*probing));
  EXPECT_FALSE(Walk(*atEnd).empty());
}

// The string map keeps every key as it grows: from the pools' blocks
// through the allocator's, grown in place, to mapped ones, whose pages move,
// with removed entries in the block at each growth, and with runs of keys
// that wrap round the block's end (keys homed at its last entry), short
// enough to be taken out first or so long that the growth goes through a
// new block.
TEST(Lists, StringMapKeepsItsKeysThroughEveryGrowth) {
  struct Row {
    std::size_t wrapBlock;  // entries of the blocks up to which the wrapped keys share a home
    std::size_t wrapped;
    int keys;
  };
  for (const Row& row : {Row{32, 10, 100}, Row{128, 70, 300}, Row{std::size_t{1} << 16, 4, 300000}}) {
    SCOPED_TRACE(row.keys);
    Heap heap;
    const std::size_t empty = heap.Bytes();
    {
      Rooted keep(heap, LValue(LOAList::NewOAList(heap)));
      LOAList* t = keep.get().As<LOAList>();
      std::vector<std::string> names;
      for (int i = 0; names.size() < row.wrapped; ++i) {
        std::string name = "w" + std::to_string(i);
        if ((HashBytes(name) & (row.wrapBlock - 1)) == row.wrapBlock - 1) names.push_back(std::move(name));
      }
      for (int i = 0; names.size() < static_cast<std::size_t>(row.keys); ++i) {
        names.push_back(i % 3 == 0 ? "a longer key " + std::to_string(i) : "k" + std::to_string(i));
      }
      std::vector<bool> present(names.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        t->RawSet(LStringValue(heap, names[i]), N(static_cast<double>(i)));
        present[i] = true;
        if (i % 7 == 3) {  // a removed entry now and then
          t->RawSetString(names[i - 3], LNil);
          present[i - 3] = false;
        }
      }
      std::size_t count = 0;
      t->ForEachStrDict([&](const LValue&, const LValue&) { ++count; });
      EXPECT_EQ(count, static_cast<std::size_t>(std::count(present.begin(), present.end(), true)));
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string want = present[i] ? std::to_string(i) : "nil";
        ASSERT_EQ(t->RawGetString(names[i]).String(), want) << names[i];
        const LValue* slot = t->StrSlotInMap(LString::Make(heap, names[i]));
        ASSERT_EQ(slot != nullptr ? slot->String() : "nil", want) << names[i];
      }
    }
    heap.Collect();
    EXPECT_EQ(heap.Bytes(), empty);  // what the growth booked, the list gave back
  }
}

// A key of up to seven bytes is told from others by its entry alone: keys
// that differ in one byte, or only in their length (a NUL more), stay
// apart, also across the block's growth, and a str made anew or a text
// finds each.
TEST(Lists, ShortAndLongStrKeysStayApart) {
  using namespace std::string_literals;
  Heap heap;
  Rooted keep(heap, LValue(LOAList::NewOAList(heap)));
  LOAList* t = keep.get().As<LOAList>();
  const std::string keys[] = {""s,        "\0"s,       "\0\0"s,     "a"s,
                              "a\0"s,     "ab"s,       "abc"s,      "abcd"s,
                              "abcde"s,   "abcdef"s,   "abcdefg"s,  "abcdefh"s,
                              "bbcdefg"s, "abcdefgh"s, "abcdefgi"s, "\xff\xff\xff\xff\xff\xff\xff"s};
  for (std::size_t i = 0; i < std::size(keys); ++i) t->RawSetString(keys[i], N(static_cast<double>(i)));
  for (int i = 0; i < 200; ++i) t->RawSetString("pad" + std::to_string(i), LTrue);
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const std::string want = std::to_string(i);
    EXPECT_EQ(t->RawGetString(keys[i]).String(), want) << i;
    EXPECT_EQ(t->RawGet(LStringValue(heap, keys[i])).String(), want) << i;
    const LValue* slot = t->StrSlotInMap(LString::Make(heap, keys[i]));
    ASSERT_NE(slot, nullptr) << i;
    EXPECT_EQ(slot->String(), want) << i;
  }
  for (const std::string& miss : {"abcdeg"s, "\0\0\0"s, "abcdefgj"s, "b"s, "\xff\xff\xff\xff\xff\xff"s}) {
    EXPECT_TRUE(t->RawGetString(miss).IsNil());
    EXPECT_EQ(t->StrSlotInMap(LString::Make(heap, miss)), nullptr);
  }
}

// A constructor's small list keeps its slots in its record until it
// outgrows them, and books only what it holds outside.
TEST(Lists, SmallListsOutgrowTheirRecord) {
  Heap heap;
  const std::size_t empty = heap.Bytes();
  {
    RootedValues keep(heap);
    for (int acap = 1; acap <= 5; ++acap) {
      LOAList* t = LOAList::CreateOAList(heap, acap, 0);
      keep.values.push_back(LValue(t));
      EXPECT_TRUE(t->HasArray());
      EXPECT_EQ(t->SlotCount(), 0u);
      for (int i = 1; i <= 20; ++i) {
        t->RawSetInt(i, N(i * acap));
        if (i == 2) heap.Collect();  // a collection with the slots still in the record
      }
      t->Insert(1, N(0));
      EXPECT_EQ(t->Remove(1).String(), "0");
      for (int i = 1; i <= 20; ++i) ASSERT_EQ(t->RawGetInt(i).String(), std::to_string(i * acap)) << acap;
      EXPECT_EQ(t->Len(), 20);
    }
    heap.Collect();
    EXPECT_EQ(keep.values[2].As<LOAList>()->RawGetInt(20).String(), "60");
  }
  heap.Collect();
  EXPECT_EQ(heap.Bytes(), empty);
}

// Array parts of megabytes are mapped blocks that grow by moving their
// pages: the items stay through every way of growing into and within them,
// and the memory is booked and given back.
TEST(Lists, LargeArrayPartsKeepTheirItemsAsTheyGrow) {
  constexpr int kItems = 600000;  // past 2 MiB of slots, and 8 MiB
  struct Case {
    const char* name;
    int acap;  // the room the list is made with
  };
  for (const Case c : {Case{"grown from empty", 0}, Case{"grown from its record", 2}, Case{"made large", kItems / 3},
                       Case{"made mapped", kItems}}) {
    Heap heap;
    const std::size_t empty = heap.Bytes();
    {
      Rooted root(heap);
      LOAList* t = LOAList::CreateOAList(heap, c.acap, 0);
      root.set(LValue(t));
      for (int i = 1; i <= kItems; ++i) {
        t->Append(N(i));
        if (i == 1000 || i == kItems / 2) heap.Collect();
      }
      t->Insert(1, N(0));  // moves every slot within the block
      heap.Collect();
      ASSERT_EQ(t->Len(), kItems + 1) << c.name;
      for (int i = 0; i <= kItems; ++i) ASSERT_EQ(t->RawGetInt(i + 1).num(), i) << c.name << " " << i;
    }
    heap.Collect();
    EXPECT_EQ(heap.Bytes(), empty) << c.name;
  }
}

// A tree's leaf and node are one small record each, and a finished
// traversal leaves nothing behind.
TEST(Lists, SmallListsCostOneSmallRecord) {
  Heap heap;
  std::size_t before = heap.Bytes();
  LOAList::CreateOAList(heap, 0, 0);
  EXPECT_LE(heap.Bytes() - before, 64u);
  before = heap.Bytes();
  LOAList* pair = LOAList::CreateOAList(heap, 1, 0);  // {x, f()}
  pair->RawSetInt(1, N(1));
  pair->RawSetInt(2, N(2));
  EXPECT_LE(heap.Bytes() - before, 96u);
  EXPECT_EQ(Walk(*pair), (std::vector<std::string>{"1=1", "2=2"}));
  pair->RawSet(LTrue, N(3));
  pair->RawSet(LTrue, LNil);
  EXPECT_EQ(Walk(*pair).size(), 2u);
  EXPECT_TRUE(pair->HasDict());
  pair->Next(LNil);  // a traversal left unfinished is dropped with the list
  heap.Collect();
  EXPECT_EQ(heap.Bytes(), 0u);
}

// The metalist lives in the part the list makes for its rare members: it
// is kept alive through the list, leaving it keeps the other members, and
// the part goes with the last of them.
TEST(Lists, MetalistInTheRarePart) {
  Heap heap;
  Rooted root(heap);
  LOAList* t = LOAList::CreateOAList(heap, 0, 0);
  root.set(LValue(t));
  const std::size_t bare = heap.Bytes();
  LOAList* mt = LOAList::NewOAList(heap);
  mt->RawSetString("tag", N(7));
  t->SetMetalist(LValue(mt));
  heap.Collect();
  ASSERT_EQ(t->Metalist().As<LOAList>(), mt);
  EXPECT_EQ(mt->RawGetString("tag").num(), 7);
  t->SetMetalist(LNil);
  EXPECT_TRUE(t->Metalist().IsNil());
  heap.Collect();
  EXPECT_EQ(heap.Bytes(), bare);
  t->SetMetalist(LNil);  // on a list without the part
  EXPECT_EQ(heap.Bytes(), bare);

  t->RawSet(LTrue, N(1));
  t->SetMetalist(LValue(t));
  t->SetMetalist(LNil);
  EXPECT_EQ(t->RawGet(LTrue).num(), 1);
  t->SetMetalist(LValue(t));
  EXPECT_EQ(t->Metalist().As<LOAList>(), t);
  EXPECT_EQ(t->RawGet(LTrue).num(), 1);
}

TEST(Lists, TraversalOrderAndEnd) {
  Heap heap;
  LOAList* t = LOAList::NewOAList(heap);
  t->RawSetInt(1, N(10));
  t->RawSetInt(2, N(20));
  t->RawSetString("a", N(1));
  t->RawSetString("b", N(2));
  t->RawSet(LTrue, N(3));
  const auto walk = Walk(*t);
  ASSERT_EQ(walk.size(), 5u);
  EXPECT_EQ(walk[0], "1=10");
  EXPECT_EQ(walk[1], "2=20");
  EXPECT_EQ(walk[2], "true=3");
  EXPECT_EQ(std::set<std::string>(walk.begin() + 3, walk.end()), (std::set<std::string>{"a=1", "b=2"}));

  EXPECT_EQ(Walk(*LOAList::NewOAList(heap)).size(), 0u);
  LOAList* keys = LOAList::CreateOAList(heap, 0, 0);
  keys->RawSet(N(0), N(1));
  keys->RawSet(N(100000000), N(2));
  const auto walked = Walk(*keys);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()),
            (std::set<std::string>{"0=1", "100000000=2"}));
  EXPECT_EQ(walked.size(), 2u);
}

TEST(Lists, WholeListWalks) {
  Heap heap;
  LOAList* t = LOAList::NewOAList(heap);
  Rooted root(heap, LValue(t));
  t->Append(N(1));
  t->Append(LNil);
  t->Append(N(3));
  t->RawSetString("s", N(4));
  t->RawSet(LFalse, N(5));
  std::vector<std::string> seen;
  t->ForEach([&](const LValue& k, const LValue& v) { seen.push_back(k.String() + "=" + v.String()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"1=1", "3=3", "s=4", "false=5"}));

  // The walk survives stores into the maps and collections on the way:
  // removed entries that were not reached yet are skipped.
  for (int i = 0; i < 200; ++i) t->RawSetString("k" + std::to_string(i), N(i));
  std::size_t visits = 0;
  t->ForEachStrDict([&](const LValue& k, const LValue&) {
    ++visits;
    for (int i = 0; i < 200; ++i) t->RawSetString("k" + std::to_string(i), LNil);
    t->RawSetString("s", LNil);
    for (int i = 0; i < 100; ++i) t->RawSetString("new" + std::to_string(i), N(i));
    heap.Collect();
    (void)k.String();
  });
  EXPECT_EQ(visits, 1u);
  std::size_t dict = 0, array = 0;
  t->ForEachDict([&](const LValue&, const LValue&) { ++dict; });
  t->ForEachArray([&](const LValue&, const LValue&) { ++array; });
  EXPECT_EQ(dict, 1u);
  EXPECT_EQ(array, 2u);
}

TEST(Lists, ClearingDuringTraversalVisitsEveryKeyOnce) {
  Heap heap;
  LOAList* t = LOAList::NewOAList(heap);
  for (int i = 1; i <= 50; ++i) t->Append(N(i));
  for (int i = 0; i < 50; ++i) t->RawSetString("k" + std::to_string(i), N(i));
  for (int i = 0; i < 50; ++i) t->RawSet(N(-i - 0.5), N(i));
  std::set<std::string> seen;
  LValue k = LNil;
  for (;;) {
    auto [key, value] = t->Next(k);
    if (key.IsNil()) break;
    EXPECT_TRUE(seen.insert(key.String()).second) << key.String();
    t->RawSet(key, LNil);
    k = key;
  }
  EXPECT_EQ(seen.size(), 150u);
  EXPECT_EQ(t->Len(), 0);
  EXPECT_EQ(Walk(*t).size(), 0u);
}

// A model of a list: the array part as a vector of slots (0 for nil) and
// the maps as one std::map from a key's text to its value.
struct Model {
  std::vector<int> slots;
  std::map<std::string, int> map;

  static std::string Key(const LValue& k) { return std::string(String(k.Type())) + ":" + k.String(); }
  static bool IsPosition(const LValue& k) {
    auto [n, isnum] = k.assertFloat64();
    return isnum && n >= 1 && n < MaxArrayIndex && n == static_cast<double>(static_cast<std::int64_t>(n));
  }
  std::int64_t Len() const {
    std::size_t n = slots.size();
    while (n > 0 && slots[n - 1] == 0) --n;
    return static_cast<std::int64_t>(n);
  }
  void SetSlot(std::int64_t p, int v) {
    if (static_cast<std::size_t>(p) > slots.size()) slots.resize(static_cast<std::size_t>(p), 0);
    slots[static_cast<std::size_t>(p - 1)] = v;
  }
  void SetKey(const LValue& k, int v) {
    if (v == 0) {
      map.erase(Key(k));
    } else {
      map[Key(k)] = v;
    }
  }
  // The value a traversal must show for a key, 0 when none.
  int Get(const LValue& k) const {
    if (IsPosition(k)) {
      const auto p = static_cast<std::size_t>(k.num());
      return p <= slots.size() ? slots[p - 1] : 0;
    }
    auto it = map.find(Key(k));
    return it == map.end() ? 0 : it->second;
  }
  std::size_t Entries() const {
    std::size_t n = map.size();
    for (int v : slots) n += v != 0;
    return n;
  }
};

LValue Val(int v) { return v == 0 ? LNil : N(v); }

// A list with a hole at every third position, emptied from its end through
// the length: at every step the length skips the holes below the last value,
// and the slots stay (only their values go).
TEST(Lists, LengthSkipsHolesAsTheEndEmpties) {
  constexpr std::int64_t kSlots = 100000;
  Heap heap;
  LOAList* t = LOAList::NewOAList(heap);
  for (std::int64_t i = 1; i <= kSlots; ++i) t->RawSetInt(i, i % 3 == 0 ? LNil : N(static_cast<double>(i)));
  std::int64_t want = kSlots % 3 == 0 ? kSlots - 1 : kSlots;
  int pops = 0;
  while (want > 0) {
    ASSERT_EQ(t->Len(), want);
    t->RawSetInt(want, LNil);
    want -= (want - 1) % 3 == 0 ? 2 : 1;
    ++pops;
  }
  EXPECT_EQ(t->Len(), 0);
  EXPECT_EQ(pops, kSlots - kSlots / 3);
  EXPECT_EQ(t->SlotCount(), static_cast<std::size_t>(kSlots));
  t->RawSetInt(7, N(7));
  EXPECT_EQ(t->Len(), 7);
}

TEST(Lists, BehaveLikeTheirModel) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    Heap heap;
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    LOAList* t = LOAList::NewOAList(heap);
    Model m;
    std::vector<LValue> keys = {N(0),       N(-0.0), N(-1),  N(2.5),  N(MaxArrayIndex), N(1e100), LTrue,
                                LFalse,     LValue(LOAList::NewOAList(heap)), LValue(LOAList::NewOAList(heap))};
    for (const char* s : {"", "a", "b", "c", "dd", "e", "f"}) keys.push_back(LStringValue(heap, s));
    auto value = [&] { return pick(4) == 0 ? 0 : 1 + pick(1000); };

    for (int step = 0; step < 20000; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      const int op = pick(100);
      if (op < 25) {
        const std::int64_t p = 1 + pick(40);
        const int v = value();
        if (static_cast<std::size_t>(p) <= t->SlotCount() && pick(3) == 0) {
          t->SetSlot(static_cast<std::size_t>(p - 1), Val(v));  // as the sorts store
        } else {
          t->RawSet(N(static_cast<double>(p)), Val(v));
        }
        m.SetSlot(p, v);
      } else if (op < 55) {
        const LValue& k = keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
        const int v = value();
        t->RawSet(k, Val(v));
        m.SetKey(k, v);
      } else if (op < 62) {
        const int v = value();
        t->Append(Val(v));
        m.slots.push_back(v);
      } else if (op < 70 && m.slots.size() < 60) {
        const std::int64_t pos = 1 + pick(static_cast<int>(m.slots.size()) + 1);
        const int v = value();
        t->Insert(pos, Val(v));
        if (static_cast<std::size_t>(pos) > m.slots.size()) {
          m.SetSlot(pos, v);
        } else {
          m.slots.insert(m.slots.begin() + (pos - 1), v);
        }
      } else if (op < 78) {
        const std::int64_t pos = pick(static_cast<int>(m.slots.size()) + 3) - 1;
        const LValue got = t->Remove(pos);
        int want = 0;
        const auto count = static_cast<std::int64_t>(m.slots.size());
        if (count > 0 && (pos < 1 || pos == count)) {
          want = m.slots.back();
          m.slots.pop_back();
        } else if (count > 0 && pos < count) {
          want = m.slots[static_cast<std::size_t>(pos - 1)];
          m.slots.erase(m.slots.begin() + (pos - 1));
        }
        ASSERT_EQ(got.String(), Val(want).String()) << pos;
      } else if (op < 96) {
        for (const LValue& k : keys) ASSERT_EQ(t->RawGet(k).String(), Val(m.Get(k)).String()) << k.String();
        for (std::int64_t p = 0; p <= 45; ++p) ASSERT_EQ(t->RawGetInt(p).String(), Val(m.Get(N(p))).String());
        ASSERT_EQ(t->Len(), m.Len());
        ASSERT_EQ(t->SlotCount(), m.slots.size());
      } else {
        // A traversal that deletes and adds as it goes: every entry present
        // at the start and never deleted is visited exactly once, values are
        // current, and map keys added on the way are not visited.
        const Model before = m;
        std::set<std::string> visited, deleted, added;
        LValue k = LNil;
        for (;;) {
          auto [key, v] = t->Next(k);
          if (key.IsNil()) break;
          const std::string name = Model::Key(key);
          ASSERT_TRUE(visited.insert(name).second) << name;
          ASSERT_FALSE(added.count(name)) << name;
          ASSERT_EQ(v.String(), Val(m.Get(key)).String()) << name;
          ASSERT_NE(before.Get(key), 0) << name;
          const int act = pick(4);
          if (act == 0) {
            t->RawSet(key, LNil);
            if (Model::IsPosition(key)) {
              m.SetSlot(static_cast<std::int64_t>(key.num()), 0);
            } else {
              m.SetKey(key, 0);
            }
            deleted.insert(name);
          } else if (act == 1) {
            const LValue& other = keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
            const std::string oname = Model::Key(other);
            if (m.Get(other) != 0 && !visited.count(oname)) {
              t->RawSet(other, LNil);
              m.SetKey(other, 0);
              deleted.insert(oname);
            } else if (m.Get(other) == 0 && !before.Get(other)) {
              t->RawSet(other, N(1));
              m.SetKey(other, 1);
              added.insert(oname);
            }
          }
          k = key;
        }
        for (const auto& [name, v] : before.map) {
          if (!deleted.count(name)) {
            EXPECT_TRUE(visited.count(name)) << name;
          }
        }
        for (std::size_t i = 0; i < before.slots.size(); ++i) {
          const std::string name = Model::Key(N(static_cast<double>(i + 1)));
          if (before.slots[i] != 0 && !deleted.count(name)) {
            EXPECT_TRUE(visited.count(name)) << name;
          }
        }
        ASSERT_LE(visited.size(), before.Entries());
      }
    }
  }
}

}  // namespace
}  // namespace oa
