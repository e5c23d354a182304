/*
 * Checks JSON writing and reading against exact texts: escaped strings, shortest doubles, compact
 * and indented layouts, parsed values, typed field access and the wording of errors. The appending
 * functions are tried first, then JsonWriter, then the parser, whose results are often turned back
 * into text with JsonText so that one string comparison covers a whole value. A result is either a
 * value, reached with `*`, or an error, and many error texts are compared letter for letter, so
 * rewording a message or counting offsets differently means editing the tables here. Tests share
 * no state; each builds its own writers and values.
 */
#include "common/core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core {
namespace {

// AppendJsonString adds to the end of its target and writes the quotes itself, so starting from an
// empty string leaves just the encoded literal: `a` gives three bytes.
std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a long plain run, then a quote\"", R"("a long plain run, then a quote\"")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"\u00e9\u4e16\U0001F600", "\"\u00e9\u4e16\U0001F600\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},               // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},     // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

// The scan takes texts in blocks and overlapping words by length, so each
// kind of byte is tried at every place of texts around the block sizes.
TEST(JsonString, MarkedByteAtEveryPlace) {
  struct Kind {
    std::string byte, want;
  };
  // The two-byte sequence must pass through unchanged, also when it straddles a block edge, while
  // the lone bytes 0xff and 0x80 must each be replaced. The others are ASCII bytes that need an
  // escape.
  const Kind kinds[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
      {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},   {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\\ufffd"}, {"\x80", "\\ufffd"},
  };
  // Lengths 0 to 40 with every insertion point give 861 positions, each tried with the ten kinds.
  for (std::size_t len = 0; len <= 40; ++len) {
    const std::string plain(len, 'a');
    // The unmarked text is asserted first: if plain runs already come out wrong, the test ends
    // here instead of reporting every position below.
    ASSERT_EQ(Str(plain), "\"" + plain + "\"");
    // `at` may equal `len`, which puts the marked byte after the last plain one; for length 0 that
    // is the only place.
    for (std::size_t at = 0; at <= len; ++at) {
      for (const auto& k : kinds) {
        // The byte is inserted, not substituted, so the text is one byte longer than `len`, or two
        // for the two-byte sequence.
        const std::string in = plain.substr(0, at) + k.byte + plain.substr(at);
        EXPECT_EQ(Str(in), "\"" + plain.substr(0, at) + k.want + plain.substr(at) + "\"")
            << "length " << in.size() << ", at " << at << ": " << k.want;
      }
    }
  }
  // Plain bytes either side of the marked ranges stay as they are.
  EXPECT_EQ(Str(" !#%'=?[]\x7f !#%'=?[]\x7f~"), "\" !#%'=?[]\x7f !#%'=?[]\x7f~\"");
  // Two marked bytes in one block, and escapes after a valid sequence.
  EXPECT_EQ(Str("0123456789\"abc\\def<"), R"("0123456789\"abc\\def\u003c")");
  // Only non-ASCII bytes come before the newline, so the scan has to step over valid sequences one
  // after another and still notice the control byte behind them.
  EXPECT_EQ(Str("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n"), "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\\n\"");
}

TEST(JsonDouble, ShortestForm) {
  struct Case {
    double v;
    const char* want;
  };
  // The rows pin where the notation changes: 1e20 is written out in full but 1e21 takes an
  // exponent, and 1e-6 is written out but 1e-7 is not. Exponents carry a sign when positive and no
  // padding zeros. The last literal is 2^53 + 1, which no double holds, so it is already
  // 9007199254740992 before the call. Negative zero keeps its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012.0, "123456789012"},
      {1e20, "100000000000000000000"},
      {123456789e12, "123456789000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {-4.5e-10, "-4.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    // A fresh string per case, since the function appends and would otherwise join the numbers.
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.v));
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, RecordInDeclaredOrderCompactAndIndented) {
  // One call sequence serves both layouts, so the two expected texts can differ in white space
  // only. EXPECT is used because gtest's ASSERT macros return void and would not compile in a
  // lambda that returns a string.
  auto write = [](bool indent) {
    JsonWriter w(indent);
    // The map is given as b, a and comes out as a, b because std::map sorts its keys, while the
    // other members keep the order of the calls. The Uint argument is 2^64 - 1, beyond any signed
    // 64-bit value.
    w.BeginObject()
        .Member("version", 2)
        .Member("id", "x<y")
        .Member("headers", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}})
        .Key("empty")
        .BeginObject()
        .EndObject()
        .Key("list")
        .BeginArray()
        .Int(-1)
        .Uint(18446744073709551615ull)
        .Double(0.5)
        .Bool(true)
        .Null()
        .BeginArray()
        .EndArray()
        .EndArray()
        .EndObject();
    auto r = w.Finish();
    EXPECT_TRUE(r) << r.error().text();
    // A failed EXPECT does not stop the lambda, so the empty string avoids dereferencing a result
    // that holds an error.
    return r ? *r : std::string();
  };
  EXPECT_EQ(write(false),
            R"({"version":2,"id":"x\u003cy","headers":{"a":"1","b":"2"},"empty":{},)"
            R"("list":[-1,18446744073709551615,0.5,true,null,[]]})");
  // The raw string spans lines, so its line breaks and leading spaces are part of the expected
  // text; re-indenting this block would break the test. Empty containers stay closed on one line.
  EXPECT_EQ(write(true), R"({
  "version": 2,
  "id": "x\u003cy",
  "headers": {
    "a": "1",
    "b": "2"
  },
  "empty": {},
  "list": [
    -1,
    18446744073709551615,
    0.5,
    true,
    null,
    []
  ]
})");
}

TEST(JsonWriter, RefusesNonFiniteAndMisuse) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    // The refusal does not interrupt the chain: EndArray can still be called, and the error is
    // picked up at Finish.
    w.BeginArray().Double(v).EndArray();
    auto r = w.Finish();
    ASSERT_FALSE(r);
    // `rfind(prefix, 0) == 0` tests that the text starts with the prefix; how the value itself is
    // worded is left open.
    EXPECT_EQ(r.error().text().rfind("json: unsupported value: ", 0), 0u) << r.error().text();
  }
  {
    JsonWriter w;
    w.BeginObject().Int(1).EndObject();  // value without a key
    EXPECT_FALSE(w.Finish());
  }
  {
    JsonWriter w;
    w.BeginArray();
    EXPECT_EQ(w.Finish().error().text(), "json: unterminated object or array");
  }
  {
    // One writer goes through three states. Finishing it empty is an error that does not stick,
    // since the next Finish reports the two values written afterwards instead. Reset is needed
    // before the 7, which would otherwise be a third top-level value.
    JsonWriter w;
    EXPECT_EQ(w.Finish().error().text(), "json: no value written");
    w.Int(1).Int(2);
    EXPECT_EQ(w.Finish().error().text(), "json: more than one top-level value");
    w.Reset();
    w.Int(7);
    EXPECT_EQ(*w.Finish(), "7");
  }
}

// A name written once ahead must come out as Key() writes it, in both
// layouts, as first or later member, escaped or not; misuse fails alike.
TEST(JsonWriter, KnownKeysWriteWhatKeyWrites) {
  // The name needs several treatments at once: `<`, quotes and a newline to escape, and an invalid
  // byte to replace.
  const std::string oddName = "a<\"b\"\n\xff";
  // The keys are built once and used under both layouts, so nothing about indentation may be fixed
  // in them.
  const JsonKey version("version"), odd(oddName), inner("inner");
  for (bool indent : {false, true}) {
    JsonWriter plain(indent), known(indent);
    // These two chains and the two for `known` must stay in step call for call. `version` appears
    // as first member, as first member of a nested object and as a later one, which covers the
    // cases with and without a comma in front. Names repeat within the outer object, and the
    // writer accepts that.
    plain.BeginObject().Member("version", 2).Member(oddName, "x>y").Key("inner").BeginObject().Member("version", "v");
    plain.EndObject().Key(oddName).Null().Key("version").BeginArray().EndArray().EndObject();
    known.BeginObject().Member(version, 2).Member(odd, "x>y").Key(inner).BeginObject().Member(version, "v");
    known.EndObject().Key(odd).Null().Key(version).BeginArray().EndArray().EndObject();
    auto want = plain.Finish();
    ASSERT_TRUE(want) << want.error().text();
    auto got = known.Finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *want) << "indent " << indent;
  }
  // One message covers three misuses: a key at top level, a key inside an array, and a key
  // straight after another key.
  const std::string misuse = "json: Key outside an object or after a key lacking its value";
  {
    JsonWriter w;
    w.Key(version);
    EXPECT_EQ(w.Finish().error().text(), misuse);
  }
  {
    JsonWriter w;
    w.BeginArray().Member(version, "x").EndArray();
    EXPECT_EQ(w.Finish().error().text(), misuse);
  }
  {
    JsonWriter w;
    w.BeginObject().Key(version).Member(odd, std::int64_t{1}).EndObject();
    EXPECT_EQ(w.Finish().error().text(), misuse);
    // After the error nothing more is written: the second key, its value and the closing brace
    // leave no trace in the text.
    EXPECT_EQ(w.text(), R"({"version":)");
  }
}

TEST(JsonWriter, DynamicValuesSortedOrKeptInOrder) {
  // The library's own parser makes the input, so this test does not depend on ParseJson.
  // nlohmann::json sorts object members by name, whereas ordered_json keeps them as inserted.
  auto v = nlohmann::json::parse(R"({"z":1,"a":{"y":[1.5,"s"],"b":null},"m":18446744073709551615,"n":-3,"f":2.0})");
  EXPECT_EQ(*JsonText(v), R"({"a":{"b":null,"y":[1.5,"s"]},"f":2,"m":18446744073709551615,"n":-3,"z":1})");
  auto o = nlohmann::ordered_json::parse(R"({"z":1,"a":2})");
  EXPECT_EQ(*JsonText(o), R"({"z":1,"a":2})");
  EXPECT_EQ(*JsonText(nlohmann::json::object(), true), "{}");
  EXPECT_EQ(*JsonText(nlohmann::json::array(), true), "[]");
  // Binary values and NaN have no JSON form, so the result is an error, not a substitute such as
  // null.
  EXPECT_FALSE(JsonText(nlohmann::json::binary({1, 2})));
  EXPECT_FALSE(JsonText(nlohmann::json(std::nan(""))));
}

TEST(JsonWriter, RawKeepsTokensAndFollowsLayout) {
  const std::string raw = " {\"b\" : [ 1.50 , \"<x>\" ], \"a\":{ } ,\"c\":[]} ";
  {
    JsonWriter w;
    w.BeginObject().Key("p").Raw(raw).EndObject();
    EXPECT_EQ(*w.Finish(), R"({"p":{"b":[1.50,"<x>"],"a":{},"c":[]}})");
  }
  {
    JsonWriter w(true);
    // The raw object sits one level deep, so its members start at four spaces and the array's
    // elements at six.
    w.BeginObject().Key("p").Raw(raw).EndObject();
    EXPECT_EQ(*w.Finish(), "{\n  \"p\": {\n    \"b\": [\n      1.50,\n      \"<x>\"\n    ],\n"
                           "    \"a\": {},\n    \"c\": []\n  }\n}");
  }
  {
    // Another width applies to written and raw values alike.
    JsonWriter w(true, 3);
    w.BeginObject().Key("p").Raw(raw).Key("q").BeginArray().Int(1).EndArray().EndObject();
    EXPECT_EQ(*w.Finish(), "{\n   \"p\": {\n      \"b\": [\n         1.50,\n         \"<x>\"\n      ],\n"
                           "      \"a\": {},\n      \"c\": []\n   },\n   \"q\": [\n      1\n   ]\n}");
  }
  {
    JsonWriter w;
    // The raw text is cut off after a colon. Its parse error is kept whole behind the writer's
    // prefix, which is why `json:` appears twice.
    w.BeginArray().Raw("{\"a\":").EndArray();
    auto r = w.Finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "json: invalid raw value: json: unexpected end of input");
  }
  EXPECT_EQ(*ReformatJson("[1, {\"k\": true}]", true), "[\n  1,\n  {\n    \"k\": true\n  }\n]");
}

TEST(ParseJson, AcceptsOneValueOnly) {
  EXPECT_TRUE(ParseJson(" \n{\"a\": [1, 2.5, \"x\", null, true]}\t"));
  struct Case {
    const char* in;
    const char* want;
  };
  // Offsets count bytes from 0. Text that merely stops early, such as `tru` or `1.`, is reported
  // as end of input; only a wrong byte gets an offset. In `[01]` the number ends after the 0, so
  // the 1 is blamed as a stray character after an element, at offset 2.
  const Case cases[] = {
      {"", "json: unexpected end of input"},
      {"   ", "json: unexpected end of input"},
      {"{\"a\":1", "json: unexpected end of input"},
      {"[1,2", "json: unexpected end of input"},
      {"\"abc", "json: unexpected end of input"},
      {"{} {}", "json: invalid character '{' after top-level value at offset 3"},
      {"1 x", "json: invalid character 'x' after top-level value at offset 2"},
      {"[1,]", "json: invalid character ']' looking for beginning of value at offset 3"},
      {"{1:2}", "json: invalid character '1' looking for beginning of object key string at offset 1"},
      {"[01]", "json: invalid character '1' after array element at offset 2"},
      {"tru", "json: unexpected end of input"},
      {"nul!", "json: invalid character '!' in literal null at offset 3"},
      {"\"a\nb\"", "json: invalid character byte 0x0a in string literal at offset 2"},
      {"\"\\x\"", "json: invalid character 'x' in string escape code at offset 2"},
      {"-", "json: unexpected end of input"},
      {"1.", "json: unexpected end of input"},
      {"1.e5", "json: invalid character 'e' after decimal point in numeric literal at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

// Invalid UTF-8 reads as U+FFFD per bad byte, in values and names alike, so
// that what the writer accepts the reader accepts too.
TEST(ParseJson, InvalidUtf8ReadsAsReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"\xff\"", r},
      {"\"caf\xe9 ok\"", "caf" + r + " ok"},                       // Latin-1
      {"\"\xed\xa0\x80|\xc0\xaf\"", r + r + r + "|" + r + r},    // surrogate, overlong
      {"\"\xe2\x82\"", r + r},                                    // cut short
      {"\"\xc3(\"", r + "("},
      {"\"\xc3\xa9\\n\xf0\"", "\xc3\xa9\n" + r},
  };
  for (const auto& c : cases) {
    // The array around the string makes the reader carry on after it, so a sequence cut short by
    // the closing quote must not swallow that quote.
    auto v = ParseJson("[" + c.in + "]");
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ((*v)[0].get<std::string>(), c.want) << c.in;
    // The writer's form of the same bytes reads back to the same text.
    if (c.in.find('\\') != std::string::npos) continue;
    // Inputs with a backslash were skipped because they hold a JSON escape, not the text itself:
    // the writer would escape the backslash again and the texts would differ.
    std::string written;
    // Dropping the first and last byte removes the quotes, which AppendJsonString adds itself.
    AppendJsonString(written, c.in.substr(1, c.in.size() - 2));
    auto again = ParseJson(written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(again->get<std::string>(), c.want) << c.in;
  }
  // With the bad byte replaced, the member is found under `k` followed by U+FFFD.
  auto named = ParseJson("{\"k\x80\":1}");
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_TRUE(named->contains("k" + r));
}

TEST(ParseJson, BuildsTheValueTheTextHolds) {
  // Kinds and texts as written: non-negative integers unsigned, negative
  // ones signed, escapes decoded, the last of two same-named members kept.
  auto v = ParseJson(R"({"u":7,"i":-7,"z":-0,"f":2.5e+3,"tiny":1e-400,"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00",)"
                     "\"raw\":\"\xc3\xa9\","
                     R"("d":1,"d":[true,false,null,{},[]]})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["i"].get<std::int64_t>(), -7);
  EXPECT_FALSE((*v)["i"].is_number_unsigned());
  EXPECT_TRUE((*v)["z"].is_number_integer());
  EXPECT_EQ((*v)["f"].get<double>(), 2500.0);
  // 1e-400 is too small for a double and reads as 0, while 1e400 below is refused.
  EXPECT_EQ((*v)["tiny"].get<double>(), 0.0);
  EXPECT_EQ((*v)["s"].get<std::string>(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)["raw"].get<std::string>(), "\xc3\xa9");
  EXPECT_EQ(*JsonText((*v)["d"]), "[true,false,null,{},[]]");
  auto ordered = ParseOrderedJson(R"({"b":1,"a":{"y":2,"x":3},"b":4})");
  ASSERT_TRUE(ordered);
  // A repeated name takes the last value but keeps its first place: `b` is 4 and still stands
  // before `a`.
  EXPECT_EQ(*JsonText(*ordered), R"({"b":4,"a":{"y":2,"x":3}})");

  // Unpaired surrogate escapes are errors, unlike malformed raw bytes, which are replaced. The
  // second case has a high surrogate followed by an escape that is no low one.
  for (const char* bad : {R"("\ud800")", R"("\ud800\u0041")", R"("\udc00")", "1e400", "[-1e400]"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text().rfind("json: ", 0), 0u) << r.error().text();
  }
}

TEST(ParseJson, DepthIsBounded) {
  // Exactly kMaxJsonDepth levels are still accepted, so the limit is inclusive.
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(ok));
  // The brackets are never closed, yet the error must be about depth: reading has to stop at the
  // limit and not run on to the end of the input.
  std::string deep(200000, '[');
  auto r = ParseJson(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: nesting deeper than 10000 levels");
}

TEST(ForEachJsonElement, HandsOutEachElementAsParseJsonReadsIt) {
  struct Case {
    std::string text;
    bool array;
    std::vector<std::string> elements;  // compact re-encodings; empty: an error is expected when `err` is set
    std::string err = {};
  } cases[] = {
      {" [ 1 , {\"b\":[2,\"\xff\"],\"a\":null} ,\"x\" ] ", true, {"1", "{\"a\":null,\"b\":[2,\"\xEF\xBF\xBD\"]}", R"("x")"}},
      {"[]", true, {}},
      {" [\n] ", true, {}},
      {"null", false, {}},
      {R"({"a":[1]})", false, {}},
      {"[1,2", false, {}, "json: unexpected end of input"},
      {"[1,2]x", false, {}, "json: invalid character 'x' after top-level value at offset 5"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    // Returning an empty Error asks for the next element. Each one is encoded again, so `seen`
    // holds compact texts with sorted names.
    auto r = ForEachJsonElement(c.text, [&](nlohmann::json&& v) {
      seen.push_back(*JsonText(v));
      return Error();
    });
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.err);
      // In `[1,2` two elements are complete before the fault, yet none may arrive: the text has to
      // be checked as a whole before the first call.
      EXPECT_TRUE(seen.empty()) << "nothing handed out from invalid text";
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    // The result tells an array from any other value: `[]` and `null` both hand out nothing, but
    // give true and false.
    EXPECT_EQ(*r, c.array) << c.text;
    EXPECT_EQ(seen, c.elements) << c.text;
  }
  int calls = 0;
  // An error from the callback ends the walk and comes back unchanged. The element 3 is not handed
  // out, so the count stays at 2.
  auto stopped = ForEachJsonElement("[1,2,3]", [&](nlohmann::json&&) {
    return ++calls == 2 ? Error::New("enough") : Error();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "enough");
  EXPECT_EQ(calls, 2);
}

TEST(ParseJson, LargeIntegersAreNotSilentlyWrong) {
  auto v = ParseJson(R"({"i":-9223372036854775808,"u":18446744073709551615,"big":98765432109876543210})");
  ASSERT_TRUE(v);
  // The extremes of both 64-bit types must survive exactly; reading them through a double would
  // round 2^64 - 1 up to 2^64.
  EXPECT_EQ(*GetInt(*v, "i"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*GetUint(*v, "u"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(GetInt(*v, "u").error().text(),
            R"(json: cannot unmarshal number 18446744073709551615 into field "u" of type int64)");
  EXPECT_EQ(GetUint(*v, "i").error().text(),
            R"(json: cannot unmarshal number -9223372036854775808 into field "i" of type uint64)");
  // Beyond 64 bits: the nearest double, never a wrapped integer.
  EXPECT_EQ(*GetDouble(*v, "big"), 98765432109876543210.0);
  // The message shows the double's shortest digits padded with zeros, not the digits of the input,
  // because only the double is kept.
  EXPECT_EQ(GetInt(*v, "big").error().text(),
            R"(json: cannot unmarshal number 98765432109876540000 into field "big" of type int64)");
  EXPECT_EQ(*JsonText((*v)["big"]), "98765432109876540000");
}

TEST(JsonAccessors, KindsFallbacksAndErrors) {
  auto v = *ParseJson(R"({"s":"x","n":5,"f":2.5,"whole":4.0,"b":true,"z":null,"o":{"k":"v"},"a":[1],
                          "bad":{"k":1}})");
  EXPECT_EQ(*GetString(v, "s"), "x");
  // 4.0 is accepted as an integer since it has no fraction; 2.5 is refused in the table below.
  EXPECT_EQ(*GetInt(v, "whole"), 4);
  EXPECT_EQ(*GetDouble(v, "n"), 5.0);
  EXPECT_TRUE(*GetBool(v, "b"));
  EXPECT_EQ(*GetString(v, "missing", "dflt"), "dflt");
  // A null member counts as absent when a fallback is given. Without one it is an error, as the
  // GetBool case below shows.
  EXPECT_EQ(*GetInt(v, "z", 9), 9);
  EXPECT_EQ((*GetObject(v, "o"))->at("k"), "v");
  // The `true` makes the member optional: absence gives a null pointer instead of an error, so a
  // caller must test the pointer before using it.
  EXPECT_EQ(*GetObject(v, "none", true), nullptr);
  EXPECT_EQ((*GetArray(v, "a"))->size(), 1u);
  EXPECT_EQ((*GetStringMap(v, "o")).at("k"), "v");
  EXPECT_TRUE(GetStringMap(v, "none")->empty());

  struct Case {
    Error err;
    const char* want;
  };
  // A fallback does not hide a wrong kind: GetInt on the string `s` fails even with 1 given. A
  // successful result has an error with empty text. Nested names are joined with a dot, as in
  // `bad.k`, and JsonAsInt puts the path it is given into the message.
  const Case cases[] = {
      {GetInt(v, "s").error(), R"(json: cannot unmarshal string into field "s" of type int64)"},
      {GetInt(v, "f").error(), R"(json: cannot unmarshal number 2.5 into field "f" of type int64)"},
      {GetString(v, "n").error(), R"(json: cannot unmarshal number 5 into field "n" of type string)"},
      {GetBool(v, "z").error(), R"(json: cannot unmarshal null into field "z" of type bool)"},
      {GetDouble(v, "o").error(), R"(json: cannot unmarshal object into field "o" of type float64)"},
      {GetString(v, "missing").error(), R"(json: missing field "missing")"},
      {GetString(v, "s", "d").error(), ""},
      {GetInt(v, "s", 1).error(), R"(json: cannot unmarshal string into field "s" of type int64)"},
      {GetArray(v, "o").error(), R"(json: cannot unmarshal object into field "o" of type array)"},
      {GetStringMap(v, "bad").error(), R"(json: cannot unmarshal number 1 into field "bad.k" of type string)"},
      {GetString(v["a"], "k").error(), R"(json: cannot read field "k" of array value (not an object))"},
      {JsonAsInt(v["b"], "list[0]").error(), R"(json: cannot unmarshal bool into field "list[0]" of type int64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.want);
}

}  // namespace
}  // namespace core
