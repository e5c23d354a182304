// Test helper: in-memory asset packages built from texts.
#pragma once

#include <zlib.h>

#include <deque>
#include <string>
#include <vector>

#include "common/core/embedded.h"

namespace translate::testing {

inline std::string Gzip(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Owns the paths and compressed bytes its EmbeddedFile entries point to.
class FakeAssets {
 public:
  // Adds a file given as its text; raw = true stores the bytes uncompressed
  // (a broken stream).
  FakeAssets& Add(std::string path, const std::string& text, bool raw = false) {
    paths_.push_back(std::move(path));
    data_.push_back(raw ? text : Gzip(text));
    files_.push_back({paths_.back().c_str(), reinterpret_cast<const unsigned char*>(data_.back().data()),
                      data_.back().size(), 0644, 0});
    return *this;
  }
  const std::vector<core::EmbeddedFile>& files() const { return files_; }

 private:
  std::deque<std::string> paths_;
  std::deque<std::string> data_;
  std::vector<core::EmbeddedFile> files_;
};

}  // namespace translate::testing
