/*
 * Checks the path functions against tables of literal inputs and results, with no files involved.
 * Clean gets the largest table, since Join and Dir build on it; the other tests concentrate on
 * empty elements, roots and trailing slashes.
 */
#include "common/core/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(PathTest, Clean) {
  // In "abc/def/../../../ghi/jkl/../../../mno" the first two ".." remove def and abc and the third
  // is kept. After ghi and jkl are removed, another is kept, which gives "../../mno".
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  // The input is added to the message because the expectation alone would not show which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
}

TEST(PathTest, Join) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("", ""), "");
  // The joined "a/../../b" loses a to the first ".." and keeps the second.
  EXPECT_EQ(Join("a", "../../b"), "../b");
  EXPECT_EQ(Join("/var/state", "task", "x.bin"), "/var/state/task/x.bin");
  EXPECT_EQ(Join(std::vector<std::string>{"a", "", "c"}), "a/c");
  // Join gives "" for no elements, unlike Clean, which gives "." for an empty path.
  EXPECT_EQ(Join(std::vector<std::string>{}), "");
}

TEST(PathTest, BaseDirExt) {
  struct Row {
    const char* in;
    const char* base;
    const char* dir;
    const char* ext;
  };
  // For "x/" both base and dir are "x": Base strips the trailing slash first, while Dir cuts after
  // it and cleans "x/". Ext meets that slash before any dot, so "a.dir/" has no extension.
  const Row rows[] = {
      {"", ".", ".", ""},
      {".", ".", ".", "."},
      {"/.", ".", "/", "."},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"/foo", "foo", "/", ""},
      {"x/", "x", "x", ""},
      {"abc", "abc", ".", ""},
      {"abc/def", "def", "abc", ""},
      {"abc////def", "def", "abc", ""},
      {"a/b/.x", ".x", "a/b", ".x"},
      {"a/b/c.", "c.", "a/b", "."},
      {"a/b/c.tar.gz", "c.tar.gz", "a/b", ".gz"},
      {"a.dir/b", "b", "a.dir", ""},
      {"a.dir/", "a.dir", "a.dir", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Base(r.in), r.base) << "Base(\"" << r.in << "\")";
    EXPECT_EQ(Dir(r.in), r.dir) << "Dir(\"" << r.in << "\")";
    EXPECT_EQ(Ext(r.in), r.ext) << "Ext(\"" << r.in << "\")";
  }
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  // Split leaves the trailing slash on the first half, where Dir would remove it.
  EXPECT_EQ(Split("a/b/c"), (std::pair<std::string, std::string>{"a/b/", "c"}));
  EXPECT_EQ(Split("c"), (std::pair<std::string, std::string>{"", "c"}));
}

}  // namespace
}  // namespace core
