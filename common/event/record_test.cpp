#include "common/event/record.h"

#include <gtest/gtest.h>

namespace event {
namespace {

struct Inner {
  std::string a;
  std::int64_t n = 0;
};

// "name" and "NAME" fold equal: the second is only ever read the general way.
struct Outer : Inner {
  std::string name;
  std::string upper;
};

const Members<Inner>& innerMembers() {
  static const Members<Inner> m = {Text<Inner>("a", "A", &Inner::a), Int<Inner>("n", "N", &Inner::n)};
  return m;
}

const Members<Outer>& outerMembers() {
  static const Members<Outer> m = {Base<Outer>("Inner", innerMembers()), Text<Outer>("name", "Name", &Outer::name),
                                   Text<Outer>("NAME", "NAME", &Outer::upper)};
  return m;
}

TEST(Record, ScanMembersTakesOnlyWhatTheValueReadersWouldReadAlike) {
  struct Case {
    std::string text;
    std::string a;
    std::int64_t n;
    std::string name;
  } read[] = {
      {R"({"a":"x","n":3,"name":"y"})", "x", 3, "y"},
      {R"({"name":"y","a":"x"})", "x", 0, "y"},
      {R"({"zz":1,"nn":[1,{"a":2}],"aa":"x","n":4})", "", 4, ""},
      {"null", "", 0, ""},
  };
  for (const Case& c : read) {
    core::JsonCursor cur(c.text);
    Outer out;
    ASSERT_TRUE(ScanMembers(cur, outerMembers(), out)) << c.text;
    EXPECT_EQ(out.a, c.a) << c.text;
    EXPECT_EQ(out.n, c.n) << c.text;
    EXPECT_EQ(out.name, c.name) << c.text;
  }

  const std::string rejected[] = {
      // "NAME" folds to "name", met first in the table, whatever the order.
      R"({"name":"y","NAME":"z"})",
      R"({"NAME":"z","name":"y"})",
      R"({"Name":"y"})",
      R"({"A":"x"})",  // the fold reaches into the base's members
      R"({"N":1,"n":2})",
      R"({"a":"x","a":"y"})",
      R"({"name":"y","n":1,"name":"y"})",
      R"({"n":"x"})",
      R"({"a":1})",
      "[]",
  };
  for (const std::string& text : rejected) {
    core::JsonCursor cur(text);
    Outer out;
    EXPECT_FALSE(ScanMembers(cur, outerMembers(), out)) << text;
  }
}

}  // namespace
}  // namespace event
