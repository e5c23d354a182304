/*
 * Tests the state record in both directions: what is encoded must decode to an equal record, and
 * the stored bytes must be a map that other CBOR code can read. Malformed, mistyped and oversized
 * inputs must each be refused with their own error text. A saved set of inputs is replayed from
 * the source tree, which is found through an environment variable.
 */
#include "xp/xppubinfo.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace xp {
namespace {

using nlohmann::json;

// Builds records that EncodePubInfo cannot produce, such as ones with missing, extra or mistyped
// fields.
std::string cbor(const json& j) {
  std::string out;
  json::to_cbor(j, out);
  return out;
}

TEST(PubInfo, RoundTrips) {
  // The rows cover both ends of the 64-bit range, an embedded zero byte, bytes that are not UTF-8
  // and a long text that still stays below the size limit.
  const TPubInfo cases[] = {
      {9116, 20914, "NetworkInterfaceMetrics", "amqp", "zol-event-pub", "-exchange zol.metric"},
      {},
      {-1, INT64_MAX, "t", "", "", ""},
      {INT64_MIN, 0, "x", "http", "zol-event-pub", "-http https://h/p?a=b -oauth  \t-type log"},
      {1, 2, std::string("a\0b", 3), "\xff\xfe", "π", std::string(40000, 'w')},
  };
  for (const auto& c : cases) {
    auto back = DecodePubInfo(EncodePubInfo(c));
    // The error text is read only when the assertion fails, so a good result is never asked for
    // its error.
    ASSERT_TRUE(back) << c.TaskName << ": " << back.error().text();
    EXPECT_EQ(*back, c) << c.TaskName;
  }
}

TEST(PubInfo, RecordIsAMapOfNamedFieldsInOrder) {
  const std::string bytes = EncodePubInfo({7, 8, "T", "amqp", "zol-event-pub", "-exchange zol.log"});
  json rec = json::from_cbor(bytes);
  EXPECT_EQ(rec, json({{"Tid", 7}, {"Pid", 8}, {"TaskName", "T"}, {"PubType", "amqp"},
                       {"PubPgm", "zol-event-pub"}, {"PubParm", "-exchange zol.log"}}));
  // 0xa6 opens a map of six pairs and 0x63 a text of three bytes, so the record starts with the
  // key "Tid".
  EXPECT_EQ(bytes.substr(0, 5), "\xa6\x63Tid");
  // A reader takes fields by name, in any order, and skips other fields.
  auto r = DecodePubInfo(cbor({{"PubParm", "-exchange zol.log"}, {"Extra", {{"a", {1, 2, {{"b", nullptr}}}}}},
                               {"Tid", 3}, {"Future", 1.5}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (TPubInfo{.Tid = 3, .PubParm = "-exchange zol.log"}));
}

TEST(PubInfo, BadRecordsAreRefused) {
  const std::string good = EncodePubInfo({9116, 20914, "Net", "amqp", "zol-event-pub", "-exchange zol.metric"});
  json deep = json::array();
  // Wraps the empty array 20 times, 21 levels in all, which passes the limit of 16 although the
  // field holding it is skipped.
  for (int i = 0; i < 20; ++i) deep = json::array({deep});
  // Two rows look alike but fail differently. A run of 0x81 opens an array at the top and is
  // refused as no record; a run of 0xa1 opens a map whose first key is another map, which the
  // decoder rejects since keys must be texts.
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // the start of the error text
  } cases[] = {
      {"empty", "", "empty state record"},
      {"cut off", good.substr(0, good.size() - 3), "malformed state record: parse error at byte"},
      {"trailing bytes", good + "\x01", "malformed state record: parse error at byte"},
      {"two records", good + good, "malformed state record: parse error at byte"},
      {"JSON text", R"({"PubParm":"-exchange zol.metric"})", "malformed state record: parse error"},
      {"array", cbor(json::array({1, 2})), "state record is not a record"},
      {"text", cbor("-exchange zol.metric"), "state record is not a record"},
      {"no PubParm", cbor({{"Tid", 1}, {"TaskName", "x"}}), "state record has no PubParm"},
      {"Tid as text", cbor({{"Tid", "1"}, {"PubParm", ""}}), "state record field Tid is not an integer"},
      {"Pid too large", cbor({{"Pid", UINT64_MAX}, {"PubParm", ""}}), "state record field Pid is not an integer"},
      {"Tid as float", cbor({{"Tid", 1.5}, {"PubParm", ""}}), "state record field Tid is not an integer"},
      {"PubParm as number", cbor({{"PubParm", 5}}), "state record field PubParm is not a text"},
      {"PubParm as map", cbor({{"PubParm", {{"a", 1}}}}), "state record field PubParm is not a text"},
      {"deep nesting", cbor({{"PubParm", ""}, {"x", deep}}), "malformed state record: nesting deeper than 16"},
      {"endless nesting", std::string(60000, '\x81'), "state record is not a record"},
      {"nested maps", std::string(1, '\xa1') + std::string(60000, '\xa1'), "malformed state record: parse error"},
      {"tagged", "\xc6" + good, "malformed state record: parse error at byte 1"},
      {"oversized", cbor({{"PubParm", std::string(kMaxPubInfoBytes, 'x')}}), "state record larger than 65536"},
  };
  for (const auto& c : cases) {
    auto r = DecodePubInfo(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // Only the start is compared, because the rest of a parse error is the JSON library's wording.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
  }
}

// Inputs the fuzzer found worth keeping: each reads or is refused, and what
// reads writes back the same (this test also runs under the address
// sanitizer).
TEST(PubInfo, FuzzCorpusReplays) {
  const char* src = std::getenv("ZOL_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "run through ctest";
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(src) / "xp/fuzz/corpus/xp_pubinfo_fuzz")) {
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files.emplace_back(f.path().string(), bytes.str());
  }
  // An empty directory would let the loop below pass without testing anything.
  EXPECT_FALSE(files.empty());
  for (const auto& [path, bytes] : files) {
    auto r = DecodePubInfo(bytes);
    // A refused input is a valid outcome; only inputs that read must survive the round trip.
    if (!r) continue;
    auto again = DecodePubInfo(EncodePubInfo(*r));
    ASSERT_TRUE(again) << path;
    EXPECT_EQ(*again, *r) << path;
  }
}

}  // namespace
}  // namespace xp
