#include "common/core/jsonform.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/core/json.h"

namespace core {
namespace {

// What the compact writer writes of what the reader reads from `text`;
// empty when the text does not read.
std::string WrittenAgain(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return "";
  auto out = JsonText(*v);
  return out ? *out : "";
}

bool TakesWhole(std::string_view text) {
  JsonForm f(text);
  return f.Value() && f.End();
}

// Every text taken is one the writer writes again byte for byte; each near
// miss is one it writes otherwise (or that does not read), so taking it
// would change what is passed on.
TEST(JsonForm, TakesExactlyWhatTheWriterWritesAgain) {
  const std::string taken[] = {
      R"("plain text")", R"("")", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", R"("a\"b\\c\nd\re\tf")",
      R"("\u0000\u001f\u0008\u000c")", R"("\u003c\u003e\u0026")", R"("\u2028\u2029")", "\"\x7F\"",
      "0", "-12", "18446744073709551615", "-9223372036854775808", "0.875", "-0.5", "123456789.25",
      "0.000001", "0.30000000000000004", "1e+21", "1.5e-7", "-2.5e+300", "100000000000000000000",
      "true", "false", "null", "{}", "[]", R"({"a":1,"b":[true,{"c":null}],"d":"x"})", R"([[],{},[1,"2"]])",
      "{\"A\":1,\"_\":2,\"a\":3,\"\xC3\xA9\":4}",  // names in the order of their bytes
  };
  for (const std::string& text : taken) {
    EXPECT_TRUE(TakesWhole(text)) << text;
    EXPECT_EQ(WrittenAgain(text), text) << text;
  }
  const std::string nearMisses[] = {
      R"("\u003C")", R"("\/")", R"("\b")", R"("\u0041")", R"("\u00e9")", "\"<\"", "\"&\"", "\"a\tb\"",
      "\"\xE2\x80\xA8\"", "\"\xFF\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"caf\xC3\"",
      "-0", "01", "1.0", "1.50", "1E+21", "1e21", "1e+021", "1e-07", "0.0000001", "1000000.0",
      "100000000000000000000000", "-9223372036854775809", "18446744073709551616", ".5", "+1",
      R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"a\u0062":1})", "[1, 2]", R"({"a" :1})", " 1", "1 ",
      "[", R"({"a":})", "nul", "truex",
  };
  for (const std::string& text : nearMisses) {
    EXPECT_FALSE(TakesWhole(text)) << text;
    EXPECT_NE(WrittenAgain(text), text) << text;
  }
}

// Fractions of up to 15 significant digits are taken without writing the
// double again: no two of them read as the same double, so each is the
// shortest text of its own. Held against the writer over many of them.
TEST(JsonForm, ShortFractionsAreTheWritersOwn) {
  std::mt19937_64 rng(42);
  int taken = 0;
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 15);
    std::string d;
    for (int k = 0; k < digits; ++k) d.push_back(static_cast<char>('0' + rng() % 10));
    const int point = static_cast<int>(rng() % (digits + 6)) - 6;  // where the point goes
    std::string text = rng() % 2 ? "-" : "";
    if (point <= 0) {
      text += "0." + std::string(static_cast<std::size_t>(-point), '0') + d;
    } else if (point < digits) {
      if (d[0] == '0') d[0] = '1';  // no zero in front
      text += d.substr(0, static_cast<std::size_t>(point)) + "." + d.substr(static_cast<std::size_t>(point));
    } else {
      continue;
    }
    JsonForm f(text);
    const bool took = f.Value() && f.End();
    taken += took;
    auto v = ParseJson(text);
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(took, *JsonText(*v) == text) << text;
  }
  EXPECT_GT(taken, 100000);
}

TEST(JsonForm, NestingBeyondTheLimitIsLeftToTheReader) {
  std::string deep = std::string(kMaxJsonFormDepth, '[') + std::string(kMaxJsonFormDepth, ']');
  EXPECT_TRUE(TakesWhole(deep));
  EXPECT_FALSE(TakesWhole("[" + deep + "]"));
}

TEST(JsonForm, RecordPiecesAndMaps) {
  const std::string text = R"({"n":-7,"s":"a\u0026b","m":{"k1":"v","k2":"w"}})";
  JsonForm f(text);
  std::int64_t n = 0;
  std::string_view raw;
  bool escaped = false;
  std::vector<std::string> names;
  ASSERT_TRUE(f.Expect(R"({"n":)") && f.Int(n));
  EXPECT_EQ(n, -7);
  ASSERT_TRUE(f.Expect(R"(,"s":)") && f.String(raw, escaped));
  EXPECT_EQ(raw, R"(a\u0026b)");
  EXPECT_TRUE(escaped);
  ASSERT_TRUE(f.Expect(R"(,"m":)") && f.TextMap([&](std::string_view k, std::string_view v) {
    names.emplace_back(std::string(k) + "=" + std::string(v));
    return true;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"k1=v", "k2=w"}));
  EXPECT_TRUE(f.Expect('}') && f.End());

  // A map as it is written holds something, texts only, names ascending;
  // the caller may refuse a name.
  auto map = [](std::string_view m, bool (*entry)(std::string_view, std::string_view)) {
    JsonForm g(m);
    return g.TextMap(entry) && g.End();
  };
  auto any = [](std::string_view, std::string_view) { return true; };
  EXPECT_FALSE(map("{}", any));
  EXPECT_FALSE(map(R"({"a":1})", any));
  EXPECT_FALSE(map(R"({"b":"1","a":"2"})", any));
  EXPECT_FALSE(map(R"({"a":"1","a":"2"})", any));
  EXPECT_FALSE(map(R"({"a":"1"})", [](std::string_view k, std::string_view) { return k != "a"; }));
  // Integers of a record member fit 64 bits signed and are written plainly.
  for (const char* bad : {"-0", "01", "9223372036854775808", "1.0", "+1", "-"}) {
    JsonForm g(bad);
    std::int64_t v = 0;
    EXPECT_FALSE(g.Int(v) && g.End()) << bad;
  }
}

// A value in the written form goes into a writer as it stands, or laid out
// as the writer lays out what the reader made of it.
TEST(JsonForm, WrittenValuesInBothLayouts) {
  const std::string text = R"({"a":[],"b":{},"c":[1,{"d":"e"}],"f":0.5})";
  ASSERT_TRUE(TakesWhole(text));
  auto value = ParseJson(text);
  ASSERT_TRUE(value);
  for (bool indent : {false, true}) {
    JsonWriter w(indent);
    w.BeginArray().Written(text).Int(1).EndArray();
    JsonWriter want(indent);
    want.BeginArray().Value(*value).Int(1).EndArray();
    EXPECT_EQ(*w.Finish(), *want.Finish()) << indent;
  }
}

}  // namespace
}  // namespace core
