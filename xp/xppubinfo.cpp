/*
 * Writes a state record as a CBOR map and reads one back, refusing bytes that are not exactly one
 * well-formed record. DecodePubInfo bounds the size and starts the decoder, whose events move the
 * handler's depth and current field; the handler's result method then turns the outcome into a
 * record or an error. A key event selects a field and the value event after it uses that field up,
 * so the two must stay in step. The first refusal sets the error text and ends the decoding.
 */
#include "xp/xppubinfo.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/core/error.h"

namespace xp {

namespace {

using nlohmann::json;

// The record itself is level 1, so a skipped field may nest 15 levels more; opening a 17th level
// is refused.
constexpr int kMaxDepth = 16;

enum class Field { kNone, kTid, kPid, kTaskName, kPubType, kPubPgm, kPubParm };

// Keys match by exact case: "tid" gives kNone, which makes the reader skip its value.
Field fieldOf(std::string_view key) {
  if (key == "Tid") return Field::kTid;
  if (key == "Pid") return Field::kPid;
  if (key == "TaskName") return Field::kTaskName;
  if (key == "PubType") return Field::kPubType;
  if (key == "PubPgm") return Field::kPubPgm;
  if (key == "PubParm") return Field::kPubParm;
  return Field::kNone;
}

bool isInteger(Field f) { return f == Field::kTid || f == Field::kPid; }

const char* nameOf(Field f) {
  switch (f) {
    case Field::kTid: return "Tid";
    case Field::kPid: return "Pid";
    case Field::kTaskName: return "TaskName";
    case Field::kPubType: return "PubType";
    case Field::kPubPgm: return "PubPgm";
    case Field::kPubParm: return "PubParm";
    case Field::kNone: break;
  }
  return "";
}

// Builds the record straight from the decoder's events, so no value of the
// input is held beyond the fields and nesting stays bounded: the decoder
// stops at the first event this handler refuses.
class Reader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return scalar(false, false); }
  bool boolean(bool) { return scalar(false, false); }
  bool number_float(number_float_t, const string_t&) { return scalar(false, false); }
  bool binary(binary_t&) { return scalar(false, false); }
  bool number_integer(number_integer_t v) {
    if (!scalar(true, false)) return false;
    // scalar() also lets values of skipped fields through, so mine() has to be asked again before
    // storing.
    if (mine()) integer() = v;
    return took();
  }
  bool number_unsigned(number_unsigned_t v) {
    // Non-negative integers arrive here, so the range is checked before the cast:
    // 9223372036854775808 for Pid fails as not an integer, while the same number in a skipped
    // field passes.
    const bool fits = v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
    if (!scalar(fits, false)) return false;
    if (mine()) integer() = static_cast<std::int64_t>(v);
    return took();
  }
  bool string(string_t& v) {
    if (!scalar(false, true)) return false;
    if (mine()) {
      text() = std::move(v);
      // An empty text counts as present; only a record without the key is refused.
      if (field_ == Field::kPubParm) hasParm_ = true;
    }
    return took();
  }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return depth_ == 0 ? notRecord() : open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    // Keys of nested maps are ignored, so a "Tid" inside a skipped field cannot set the record's
    // Tid.
    if (depth_ == 1) field_ = fieldOf(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (err_.empty()) {
      std::string what = ex.what();
      // Cuts the library's prefix: "[json.exception.parse_error.110] parse error at byte 5"
      // becomes "parse error at byte 5".
      if (auto at = what.find("] "); what.starts_with("[json.exception.") && at != std::string::npos) {
        what.erase(0, at + 2);
      }
      err_ = "malformed state record: " + what;
    }
    return false;
  }

  core::Result<TPubInfo> result(bool ok) {
    // The handler's own reason is the precise one, so it goes before the general messages.
    if (!err_.empty()) return core::Error::New(err_);
    if (!ok || !seenRecord_) return core::Error::New("malformed state record");
    if (!hasParm_) return core::Error::New("state record has no PubParm");
    return std::move(info_);
  }

 private:
  // A field of the record whose value is being read.
  bool mine() const { return depth_ == 1 && field_ != Field::kNone; }

  bool notRecord() {
    err_ = "state record is not a record";
    return false;
  }
  // A scalar value: refused outside a record and where it does not fit the
  // field it is given to; skipped in fields of other names.
  bool scalar(bool integer, bool text) {
    if (depth_ == 0) return notRecord();
    if (!mine()) return true;
    if (isInteger(field_) ? !integer : !text) return wrongType();
    return true;
  }
  bool wrongType() {
    err_ = std::string("state record field ") + nameOf(field_) +
           (isInteger(field_) ? " is not an integer" : " is not a text");
    return false;
  }
  bool took() {
    if (depth_ == 1) field_ = Field::kNone;
    return true;
  }
  bool open() {
    // No known field takes a map or an array; only the value of a skipped field may open one.
    if (depth_ == 1 && field_ != Field::kNone) return wrongType();
    if (depth_ >= kMaxDepth) {
      err_ = "malformed state record: nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    if (depth_ == 0) seenRecord_ = true;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) field_ = Field::kNone;
    return true;
  }

  // Whatever is not Tid lands in Pid, so this may be called only while mine() holds for an integer
  // field.
  std::int64_t& integer() { return field_ == Field::kTid ? info_.Tid : info_.Pid; }
  std::string& text() {
    switch (field_) {
      case Field::kTaskName: return info_.TaskName;
      case Field::kPubType: return info_.PubType;
      case Field::kPubPgm: return info_.PubPgm;
      default: return info_.PubParm;
    }
  }

  TPubInfo info_;
  int depth_ = 0;
  Field field_ = Field::kNone;
  bool seenRecord_ = false;
  bool hasParm_ = false;
  std::string err_;
};

}  // namespace

std::string EncodePubInfo(const TPubInfo& info) {
  // ordered_json keeps the order of insertion; plain json would sort the keys and put Pid before
  // Tid.
  nlohmann::ordered_json rec;
  rec["Tid"] = info.Tid;
  rec["Pid"] = info.Pid;
  rec["TaskName"] = info.TaskName;
  rec["PubType"] = info.PubType;
  rec["PubPgm"] = info.PubPgm;
  rec["PubParm"] = info.PubParm;
  std::string out;
  nlohmann::ordered_json::to_cbor(rec, out);
  return out;
}

core::Result<TPubInfo> DecodePubInfo(std::string_view bytes) {
  if (bytes.empty()) return core::Error::New("empty state record");
  if (bytes.size() > kMaxPubInfoBytes) {
    return core::Error::New("state record larger than " + std::to_string(kMaxPubInfoBytes) + " bytes");
  }
  Reader reader;
  // Strict decoding makes bytes left over after the record an error.
  bool ok = json::sax_parse(bytes.begin(), bytes.end(), &reader, json::input_format_t::cbor, /*strict=*/true);
  return reader.result(ok);
}

}  // namespace xp
