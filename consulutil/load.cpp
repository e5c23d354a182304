/*
 * Writes key=value text below the base, taken from a file, from -values or from both. load
 * collects the items in one map, checks their keys and only then writes, so unreadable input or a
 * bad key leaves the store as it was. With -replace the write goes through replaceTree, which also
 * deletes old keys the items do not name; without it the items go straight to KVLoad.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "common/consul/consul.h"
#include "common/core/options.h"
#include "common/core/text.h"
#include "common/core/uniquefd.h"
#include "common/translate/translate.h"
#include "consulutil/commands.h"

namespace consulutil {
namespace {

// A load file is configuration text; anything larger is refused rather
// than stored in part.
constexpr std::size_t kMaxLoadFileBytes = 16 * 1024 * 1024;

core::Result<std::string> readLoadFile(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::OSError("open", path, errno);
  std::string text;
  char buf[64 * 1024];
  core::Error failed;
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is a reason to try again, not
    // a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = core::OSError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // The size is checked before the append, so the text never grows past the limit. A file of
    // exactly 16 MiB is accepted, one byte more is refused.
    if (text.size() + static_cast<std::size_t>(n) > kMaxLoadFileBytes) {
      failed = core::Error::New(translate::T2("fileTooLarge", path, kMaxLoadFileBytes));
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (failed) return failed;
  return text;
}

// Replaces the tree below the base by the items. The new values are written
// first and the old keys they do not name are deleted afterwards, so a
// failure part-way leaves every old key readable.
core::Result<void> replaceTree(const consul::APIClient& client, std::string_view base,
                               const std::map<std::string, std::string>& items) {
  std::string prefix(base);
  while (prefix.starts_with('/')) prefix.erase(0, 1);
  // The base "/" ends up empty here and is refused, because every key in the store would then
  // count as old and be open to deletion.
  if (prefix.empty()) return core::Error::New(translate::T("replaceAtRoot"));
  // Consul matches prefixes as plain text: without the closing slash "app" would also list
  // "apple/x", and the loop below would delete it.
  if (!prefix.ends_with('/')) prefix += '/';

  auto old = client.KVKeys(prefix, "");
  if (!old) return old.error();
  std::map<std::string, std::string> stored;  // full key -> value, as the load writes them
  for (const auto& [key, value] : items) {
    std::string_view k = key;
    if (k.starts_with('/')) k.remove_prefix(1);
    // These keys must have the same full form as the listed ones, or a key just written would look
    // stale and be deleted. With the prefix "app/" both "a" and "/a" become "app/a", and an empty
    // key becomes "app/" itself.
    stored[prefix + std::string(k)] = value;
  }
  // The base is empty because the keys in stored already carry the prefix.
  if (auto written = consul::KVLoad(stored, ""); !written) return written.error();
  for (const auto& key : *old) {
    if (stored.contains(key)) continue;
    auto gone = client.KVDeleteKey(key);
    // The first failed delete ends the run: the new values are in place by then, and the stale
    // keys not yet reached remain.
    if (!gone) return core::Error::New(translate::T2("staleKeyNotDeleted", key, gone.error().text()));
  }
  return core::Ok();
}

}  // namespace

void addItems(std::map<std::string, std::string>& items, std::string_view text, std::string_view sep) {
  while (true) {
    // An empty separator must not reach find: it would match at position 0, nothing would be
    // removed from the text, and the loop would not end.
    std::size_t end = sep.empty() ? std::string_view::npos : text.find(sep);
    std::string_view piece = text.substr(0, end);
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string key = core::TrimSpace(piece.substr(0, eq));
      // The key is trimmed before the test, so an indented "  # a=1" is skipped as well.
      if (!key.starts_with('#')) items[key] = core::TrimSpace(piece.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    // A separator at the very end leaves an empty text; the next pass finds no "=" in it and
    // stops.
    text.remove_prefix(end + sep.size());
  }
}

core::Result<void> load(const Context& c, const std::vector<std::string>& args) {
  core::FlagSet set("load");
  bool replace = false;
  std::string file, values, sep = "\n";
  set.BoolVar(&replace, "replace", false, translate::T("argLoadReplace"));
  set.StringVar(&file, "file", "", translate::T("argLoadFile"));
  set.StringVar(&values, "values", "", translate::T("argLoadValues"));
  set.StringVar(&sep, "sep", sep, translate::T("argLoadSep"));
  set.SetUsage([&set] {
    std::cout << translate::T("usageLoad") << "\n" << std::flush;
    set.PrintDefaults();
  });
  if (!set.Parse(args)) return ErrUsage();
  if (set.NArg() > 0) return core::Error::New(translate::T2("invalidArguments", set.Args()));
  if (file.empty() && values.empty()) return core::Error::New(translate::T("fileOrValueRequired"));
  if (c.base.empty()) return core::Error::New(translate::T("baseRequired"));
  const std::string base = cutLeadingSlash(c.base);

  // Everything is read before anything in Consul changes.
  std::map<std::string, std::string> items;
  if (!file.empty()) {
    auto text = readLoadFile(file);
    if (!text) return text.error();
    addItems(items, *text, sep);
  }
  // The values come after the file so that they win for a repeated key. Both texts are cut by the
  // same separator.
  if (!values.empty()) addItems(items, values, sep);
  for (const auto& [key, value] : items) {
    // A bad key is found before the first write, so it changes nothing.
    std::string_view k = key;
    if (k.starts_with('/')) k.remove_prefix(1);
    // Main has made the base end in "/", so joining is enough: "app/" and the item "/a" are
    // checked as "app/a".
    if (auto ok = consul::CheckKey(base + std::string(k)); !ok) return ok.error();
  }

  if (replace) {
    if (auto ok = replaceTree(c.client, base, items); !ok) return ok.error();
  } else if (auto ok = consul::KVLoad(items, base); !ok) {
    return ok.error();
  }
  if (c.verbose) {
    for (const auto& [key, value] : items) c.out << key << "=" << value << "\n";
  }
  return core::Ok();
}

}  // namespace consulutil
