/*
 * Serves gzip-compressed embedded files by path. The constructor enters each file in a flat table,
 * where Asset looks it up, and in a tree of path parts, which AssetDir walks to list a directory.
 * Both keep pointers into the caller's array, so that array must outlive the package. Contents are
 * decompressed anew on each Asset call.
 */
#include "common/translate/assetpkg.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace translate {
namespace {

std::string slashes(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// Empty parts are kept: "a/" gives "a" and "", and an empty path gives one empty part. AssetDir
// relies on this to refuse doubled or trailing slashes.
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = p.find('/', start);
    // For the last part slash is npos, so the length is larger than what remains and substr stops
    // at the end of the text.
    parts.emplace_back(p.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

core::Error notFound(std::string_view path) { return core::Error::New("Asset " + std::string(path) + " not found"); }

}  // namespace

core::Result<std::string> GunzipAsset(std::string_view name, const unsigned char* gz, std::size_t size) {
  auto fail = [&](std::string_view why) {
    return core::Error::New("Read \"" + std::string(name) + "\": " + std::string(why));
  };
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip wrapper is required, not zlib or raw deflate.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot initialise decompressor");
  zs.next_in = const_cast<unsigned char*>(gz);
  zs.avail_in = static_cast<uInt>(size);
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // A full buffer may mean more output is waiting even with all input consumed, so the loop goes
  // on then. 40000 bytes of content arrive as 16384, 16384 and 7232. Truncated or empty input ends
  // the loop without Z_STREAM_END and is reported below as an unexpected EOF.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  std::string why = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_DATA_ERROR) return fail(why == "incorrect header check" ? "gzip: invalid header" : "gzip: " + why);
  return fail("unexpected EOF");
}

AssetPackage::AssetPackage(std::span<const core::EmbeddedFile> files) {
  for (const auto& f : files) {
    if (f.path == nullptr) continue;
    // Lookups turn backslashes into slashes but this key is stored as given, so embedded paths
    // must use forward slashes. For a repeated path the later entry wins, here and in the tree.
    table_[f.path] = &f;
    Node* node = &root_;
    for (const auto& part : splitPath(f.path)) {
      auto& child = node->children[part];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    // Only the last node gets a file: for "a/b.txt" the node "a" keeps none, which is how AssetDir
    // tells directories from files.
    node->file = &f;
  }
}

core::Result<std::string> AssetPackage::Asset(std::string_view path) const {
  auto it = table_.find(slashes(path));
  if (it == table_.end()) return notFound(path);
  const core::EmbeddedFile* f = it->second;
  auto bytes = GunzipAsset(f->path, f->gz, f->gz_size);
  if (!bytes) {
    return core::Error::Wrap("Asset " + std::string(path) + " can't read by error: " + bytes.error().text(),
                             bytes.error());
  }
  return bytes;
}

// For assets the program cannot run without: a failure ends the process with status 2 instead of
// returning.
std::string AssetPackage::MustAsset(std::string_view path) const {
  auto bytes = Asset(path);
  if (!bytes) {
    std::fprintf(stderr, "asset: Asset(%.*s): %s\n", static_cast<int>(path.size()), path.data(),
                 bytes.error().text().c_str());
    std::exit(2);
  }
  return std::move(bytes).value();
}

core::Result<std::vector<std::string>> AssetPackage::AssetDir(std::string_view path) const {
  const Node* node = &root_;
  // An empty path lists the root; splitting it would give one empty part, which the loop refuses.
  if (!path.empty()) {
    for (const auto& part : splitPath(slashes(path))) {
      auto it = node->children.find(part);
      if (part.empty() || it == node->children.end()) return notFound(path);
      node = it->second.get();
    }
  }
  if (node->file != nullptr) return notFound(path);
  std::vector<std::string> names;
  for (const auto& [name, child] : node->children) names.push_back(name);
  return names;
}

}  // namespace translate
