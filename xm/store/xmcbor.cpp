#include "xm/store/xmcbor.h"

#include <cstddef>
#include <string>
#include <vector>

#include "common/core/error.h"

namespace xm {

namespace {

using nlohmann::json;

// Builds the value event by event, refusing what would make the decoder
// recurse too deep or allocate for entries the input cannot hold.
class BoundedBuilder {
 public:
  BoundedBuilder(std::size_t inputSize, int maxDepth) : inputSize_(inputSize), maxDepth_(maxDepth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t n) { return open(json::object(), n); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t n) { return open(json::array(), n); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text names its own reader; keep the reason only.
    std::string what = e.what();
    std::size_t colon = what.rfind(": ");
    fail("cbor: " + (colon == std::string::npos ? what : what.substr(colon + 2)) + " at offset " +
         std::to_string(pos));
    return false;
  }

  const core::Error& error() const { return err_; }
  json take() { return std::move(root_); }

 private:
  bool fail(std::string text) {
    if (!err_) err_ = core::Error::New(std::move(text));
    return false;
  }
  // Places a value into the open container (or as the root); the place of
  // the value within the tree, which stays valid while it is open.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& v, std::size_t declared) {
    if (stack_.size() >= static_cast<std::size_t>(maxDepth_))
      return fail("cbor: nesting deeper than " + std::to_string(maxDepth_) + " levels");
    // Every entry takes at least one byte.
    if (declared != static_cast<std::size_t>(-1) && declared > inputSize_)
      return fail("cbor: " + std::to_string(declared) + " entries declared in " + std::to_string(inputSize_) +
                  " bytes");
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t inputSize_;
  int maxDepth_;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
  core::Error err_;
};

}  // namespace

core::Result<nlohmann::json> ReadCbor(std::string_view bytes, int maxDepth) {
  if (bytes.empty()) return core::Error::New("cbor: empty input");
  BoundedBuilder b(bytes.size(), maxDepth);
  bool ok = false;
  try {
    ok = json::sax_parse(bytes.begin(), bytes.end(), &b, json::input_format_t::cbor, /*strict=*/false);
  } catch (const std::exception& e) {
    // The decoder reports through the builder; this only guards its limits.
    return core::Error::New(std::string("cbor: ") + e.what());
  }
  if (!ok) return b.error() ? b.error() : core::Error::New("cbor: malformed input");
  return b.take();
}

}  // namespace xm
