#include "common/core/valuestream.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/json.h"
#include "common/core/jsonform.h"

namespace core {
namespace {

// How drain takes each value: Read, or ReadView with the text then read
// by ParseJson (which must accept what ReadView gave), or ReadView with a
// reader that takes the texts in the writer's exact form itself.
enum class Via { kRead, kView, kTaken };

// What a reader sees, one entry per step: "v <compact value>", "err
// <error>", and last "end" or "closer".
std::vector<std::string> drain(ByteSource& in, StreamLimits limits = {}, Via via = Via::kRead) {
  ValueStream s(in, limits);
  std::vector<std::string> seen;
  for (;;) {
    auto next = s.Peek();
    if (!next) {
      seen.push_back("source " + next.error().text());
      continue;
    }
    if (*next == Lookahead::kEnd) {
      seen.push_back("end");
      return seen;
    }
    if (*next == Lookahead::kCloser) {
      seen.push_back("closer");
      return seen;
    }
    if (via != Via::kRead) {
      auto t = via == Via::kView ? s.ReadView() : s.ReadView([](std::string_view rest) -> std::size_t {
        // Only objects and arrays: where a number ends depends on what
        // follows it.
        JsonForm f(rest);
        return (f.At('{') || f.At('[')) && f.Value() ? f.pos() : 0;
      });
      if (!t) {
        seen.push_back("err " + t.error().text());
        continue;
      }
      auto v = ParseJson(*t);
      seen.push_back(v ? "v " + *JsonText(*v) : "view gave a bad value: " + v.error().text());
      continue;
    }
    auto v = s.Read();
    seen.push_back(v ? "v " + *JsonText(*v) : "err " + v.error().text());
  }
}

std::vector<std::string> drain(std::string_view text, StreamLimits limits = {}, Via via = Via::kRead) {
  TextSource in{std::string(text)};
  return drain(in, limits, via);
}

using Steps = std::vector<std::string>;

TEST(ValueStream, ReadsValuesWhicheverWayTheyAreWritten) {
  struct Case {
    std::string in;
    Steps want;
  } cases[] = {
      {"", {"end"}},
      {" \n\t\r\n ", {"end"}},
      // Members sorted, texts unchanged.
      {R"({"b":1,"a":[1,2.5,"x}",true,null]})" "\n" R"({"c":{"z":-0,"y":"\"{"}})",
       {R"(v {"a":[1,2.5,"x}",true,null],"b":1})", R"(v {"c":{"y":"\"{","z":0}})", "end"}},
      {R"({"a":1}{"a":2}  [3]"four" 5 true null)",
       {R"(v {"a":1})", R"(v {"a":2})", "v [3]", R"(v "four")", "v 5", "v true", "v null", "end"}},
      // Integers that fit 64 bits keep their digits; others are doubles
      // in their shortest form.
      {"12345678901234567890 -9223372036854775808 9007199254740993 1e21 0.1 1.50 "
       "{\"n\":100000000000000000000000}",
       {"v 12345678901234567890", "v -9223372036854775808", "v 9007199254740993", "v 1e+21", "v 0.1", "v 1.5",
        R"(v {"n":1e+23})", "end"}},
      // A closer where a value would begin ends the input there.
      {R"({"a":1} ] {"a":2})", {R"(v {"a":1})", "closer"}},
      {R"(})", {"closer"}},
      // A Latin-1 byte in one value costs neither it nor those after it.
      {"{\"out\":\"caf\xe9\"} {\"n\":2}", {"v {\"out\":\"caf\xEF\xBF\xBD\"}", R"(v {"n":2})", "end"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drain(c.in), c.want) << c.in;
    // Read a few bytes at a time, values span many reads: the same values.
    EXPECT_EQ(drain(c.in, {.readChunk = 3}), c.want) << c.in;
    EXPECT_EQ(drain(c.in, {.readChunk = 3}, Via::kView), c.want) << c.in;
    EXPECT_EQ(drain(c.in, {.readChunk = 3}, Via::kTaken), c.want) << c.in;
  }
}

// Escapes, quotes and brackets inside texts end a value's scan nowhere,
// wherever a read happens to cut them.
TEST(ValueStream, ValueEndsAreFoundWhereverTheReadsSplitTheText) {
  const std::string in = R"({"a\\":"\\\"}]{[","b":["\"",{"c":"\\"}]}"x\\\"y"[[]]"\\")";
  const Steps want = {R"(v {"a\\":"\\\"}]{[","b":["\"",{"c":"\\"}]})", R"(v "x\\\"y")", "v [[]]",
                      R"(v "\\")", "end"};
  for (std::size_t chunk = 1; chunk <= 9; ++chunk) {
    EXPECT_EQ(drain(in, {.readChunk = chunk}, Via::kView), want) << "reads of " << chunk;
  }
  EXPECT_EQ(drain(in, {}, Via::kView), want);
  // An escape at every place against the bytes taken sixteen at a time.
  for (std::size_t pad = 0; pad <= 33; ++pad) {
    const std::string value = R"(["pad)" + std::string(pad, 'x') + R"(\"}\\"])";
    for (std::size_t chunk : {std::size_t(7), std::size_t(16), kStreamReadChunk}) {
      EXPECT_EQ(drain(value + value, {.readChunk = chunk}, Via::kView), (Steps{"v " + value, "v " + value, "end"}))
          << value << " in reads of " << chunk;
    }
  }
}

TEST(ValueStream, ReadErrorDropsWhatWasBuffered) {
  // Beyond a double without an exponent.
  const std::string huge = "1" + std::string(400, '0');
  struct Case {
    std::string in;
    StreamLimits limits;
    Steps want;
  } cases[] = {
      // Read in one piece: the value after the stray letter is lost with
      // the buffer.
      {R"({"a":1} x {"a":2})", {},
       {R"(v {"a":1})", "err json: invalid character 'x' looking for beginning of value at offset 0", "end"}},
      // Read a few bytes at a time, only what was taken with the error goes.
      {R"({"a":1} x          {"a":2})", {.readChunk = 4},
       {R"(v {"a":1})", "err json: invalid character 'x' looking for beginning of value at offset 0",
        R"(v {"a":2})", "end"}},
      {R"({"a":1} {"a":)", {}, {R"(v {"a":1})", "err json: unexpected end of input", "end"}},
      {R"({"a":1,})", {}, {"err json: invalid character '}' looking for beginning of object key string at offset 7", "end"}},
      {R"(, {"a":1})", {}, {"err json: invalid character ',' looking for beginning of value at offset 0", "end"}},
      {"\"open", {}, {"err json: unexpected end of input", "end"}},
      // Well formed, but the value reader refuses it: the same drop.
      {R"({"a":1} {"n":1e999} {"a":2})", {},
       {R"(v {"a":1})", "err json: number overflow parsing '1e999'", "end"}},
      {R"(["\udc00"]          {"a":2})", {.readChunk = 12},
       {"err json: invalid string: lone low surrogate in \\u escape at offset 8", R"(v {"a":2})", "end"}},
      {"[" + huge + "]", {}, {"err json: number overflow parsing '" + huge + "'", "end"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drain(c.in, c.limits), c.want) << c.in;
    EXPECT_EQ(drain(c.in, c.limits, Via::kView), c.want) << c.in;
    EXPECT_EQ(drain(c.in, c.limits, Via::kTaken), c.want) << c.in;
  }
}

// Each value's text as it stands, and a bad value costs only itself once
// its end is known.
TEST(ValueStream, ReadTextKeepsTheBytesAndGoesOnAfterABadValue) {
  struct Case {
    std::string in;
    Steps want;
  } cases[] = {
      {"\n {\"b\": 1 ,\"a\":12345678901234567}\t[ 1,2 ]\"x\" 7\n", {"{\"b\": 1 ,\"a\":12345678901234567}", "[ 1,2 ]", "\"x\"", "7"}},
      {R"({"a":1,} {"a":2} x {"a":3})",
       {"err json: invalid character '}' looking for beginning of object key string at offset 7", R"({"a":2})",
        "err json: invalid character 'x' looking for beginning of value at offset 0", R"({"a":3})"}},
      {R"(] {"a":1})", {"err json: invalid character ']' looking for beginning of value at offset 0", R"({"a":1})"}},
      // Refused as Read refuses it, though the syntax is good.
      {R"({"n":1e999} {"s":"\ud800x"} {"a":1})",
       {"err json: number overflow parsing '1e999'",
        "err json: invalid string: high surrogate not followed by a low one at offset 12", R"({"a":1})"}},
      // A value cut off by the end of the input ends it.
      {R"({"a":1} {"a":)", {R"({"a":1})", "err json: unexpected end of input"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t(3), kStreamReadChunk}) {
      TextSource in{c.in};
      ValueStream s(in, {.readChunk = chunk});
      Steps seen;
      for (;;) {
        auto t = s.ReadText();
        if (!t && t.error().Is(ErrEndOfInput())) break;
        seen.push_back(t ? *t : "err " + t.error().text());
      }
      EXPECT_EQ(seen, c.want) << c.in << " in reads of " << chunk;
    }
  }
}

TEST(ValueStream, OversizedValueIsOneErrorAndLeavesNoFragments) {
  const std::string tooLong = "json: value longer than 16 bytes";
  struct Case {
    std::string in;
    StreamLimits limits;
    Steps want;
  } cases[] = {
      {R"({"a":"0123456789"})", {.maxValueBytes = 18}, {R"(v {"a":"0123456789"})", "end"}},
      // Skipped to its end; with the value ending a read, what follows is kept.
      {R"({"a":"0123456789012345"}{"b":1})", {.maxValueBytes = 16, .readChunk = 8},
       {"err " + tooLong, R"(v {"b":1})", "end"}},
      // The elements of an oversized list never come out as values.
      {R"([{"a":1},{"a":2},{"a":3},{"a":4}])", {.maxValueBytes = 16, .readChunk = 4}, {"err " + tooLong, "end"}},
      {R"("0123456789012345678")", {.maxValueBytes = 16, .readChunk = 5}, {"err " + tooLong, "end"}},
      {R"([1,2,3,4,5,6,7,8,9,10)", {.maxValueBytes = 16, .readChunk = 5}, {"err " + tooLong, "end"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drain(c.in, c.limits), c.want) << c.in;
    EXPECT_EQ(drain(c.in, c.limits, Via::kView), c.want) << c.in;
    EXPECT_EQ(drain(c.in, c.limits, Via::kTaken), c.want) << c.in;
  }

  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  EXPECT_EQ(drain(deep), (Steps{"err json: nesting deeper than 10000 levels", "end"}));
  EXPECT_EQ(drain(deep, {}, Via::kView), (Steps{"err json: nesting deeper than 10000 levels", "end"}));
}

// Gives its text, then fails.
class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (done_) return OSError("read", "", EIO);
    done_ = true;
    std::size_t k = std::min(n, text_.size());
    text_.copy(buf, k);
    return k;
  }

 private:
  std::string text_;
  bool done_ = false;
};

TEST(ValueStream, FailingSourceIsReportedOnceThenEnds) {
  FailingSource between(R"({"a":1} )");
  EXPECT_EQ(drain(between), (Steps{R"(v {"a":1})", "source read: input/output error", "end"}));
  FailingSource inside(R"({"a":1} {"b")");
  EXPECT_EQ(drain(inside), (Steps{R"(v {"a":1})", "err read: input/output error", "end"}));
}

TEST(ValueStream, ReadsADescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "{\"a\":1}\n[2]\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  FdSource in(fds[0]);
  EXPECT_EQ(drain(in), (Steps{R"(v {"a":1})", "v [2]", "end"}));
  ::close(fds[0]);
}

}  // namespace
}  // namespace core
