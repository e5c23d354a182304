/*
 * Keeps one process-wide settings object behind a mutex and connects the interpreter's logging to
 * the auxiliary logger. CurrentSettings hands out a copy, while ChangeSettings lets a callback
 * edit the object under the same lock. StartUp binds the log calls, looks up the paths for the
 * built-in system name and stores both in one change.
 */
#include "oa/lib/oacfg.h"

#include <initializer_list>
#include <mutex>

#include "buildinfo.h"
#include "common/logging/logging.h"
#include "oa/comp/oalog.h"
#include "xl/xllogr.h"

namespace oa {

namespace {

std::mutex settingsMu;

// Callers hold settingsMu for as long as they use the returned reference. VERDATE is filled in on
// the first call.
Settings& settings() {
  static Settings s = [] {
    Settings init;
    init.VERDATE = core::BuildDate();
    return init;
  }();
  return s;
}

// The parameter table of alternating names and values; a last name without
// a value is dropped.
logging::P params(std::initializer_list<std::string_view> kv) {
  logging::P p;
  const std::string_view* at = kv.begin();
  // Three items, such as "os", "linux", "x", store the pair at i = 0 and stop at i = 2. A repeated
  // name keeps its last value.
  for (std::size_t i = 0; i + 1 < kv.size(); i += 2) p.insert_or_assign(std::string(at[i]), logging::Value(at[i + 1]));
  return p;
}

// The interpreter's calls as the auxiliary logger's: the same filters (info
// dropped while quiet, debug while debug is off), then the logger's own.
void auxInfo(std::string_view id, std::initializer_list<std::string_view> kv) {
  if (!xl::detail::quiet()) xl::detail::lgm(logging::Level::info, id, params(kv));
}
void auxWarn(std::string_view id, std::initializer_list<std::string_view> kv) {
  xl::detail::lgm(logging::Level::warn, id, params(kv));
}
void auxError(std::string_view id, std::initializer_list<std::string_view> kv) {
  xl::detail::lgm(logging::Level::error, id, params(kv));
}
void auxDebug(std::string_view id, std::initializer_list<std::string_view> kv) {
  if (xl::detail::debug()) xl::detail::lgm(logging::Level::debug, id, params(kv));
}

}  // namespace

Settings CurrentSettings() {
  std::lock_guard<std::mutex> lock(settingsMu);
  return settings();
}

// The callback runs with the mutex held, so it must not call CurrentSettings or ChangeSettings:
// std::mutex is not recursive.
void ChangeSettings(const std::function<void(Settings&)>& change) {
  std::lock_guard<std::mutex> lock(settingsMu);
  change(settings());
}

std::optional<SearchPath> searchPathFor(std::string_view os) {
  SearchPath sp;
  if (os == "linux") {
    sp.LDir = "/usr/local/share/oa";
    sp.PathDefault = "./?.oa;" + sp.LDir + "/?.oa;" + sp.LDir + "/?/init.oa";
  } else if (os == "windows") {
    sp.LDir = "!\\oa";
    sp.PathDefault = ".\\?.oa;" + sp.LDir + "\\?.oa;" + sp.LDir + "\\?\\init.oa";
  } else {
    return std::nullopt;
  }
  return sp;
}

void StartUp() {
  interpLog = LogCalls{auxInfo, auxWarn, auxError, auxDebug};
  const std::optional<SearchPath> sp = searchPathFor(OaOS);
  // On an unsupported system the stored paths keep their earlier values.
  if (!sp) {
    Lge("osNotSupported", {"os", OaOS});
    return;
  }
  ChangeSettings([&sp](Settings& s) {
    s.OaLDir = sp->LDir;
    s.OaPathDefault = sp->PathDefault;
  });
  Lgd("detectedOs", {"os", OaOS, "libdir", sp->LDir, "path", sp->PathDefault});
}

}  // namespace oa
