/*
 * Renders events and payloads as text and holds the tables in which callers find a formatter by
 * name. Each table is a local static built on first use, after the colour settings have been read,
 * and an initializer at program start builds them all. An event formatter writes the envelope
 * itself and takes the payload's text from the payload, or, for flat JSON, from the log table's
 * flatjson entry. Formatters return plain strings, so a failure shows as a JSON error object or as
 * the input bytes unchanged.
 */
#include "common/event/format/format.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "common/core/json.h"
#include "common/core/text.h"
#include "common/core/timefmt.h"
#include "common/event/decode.h"
#include "common/event/format/internal.h"
#include "common/event/parse/parse.h"

namespace event::format {

// The log and notification tables copy this flag into their formatters when they are built, so a
// later store does not reach those entries.
std::atomic<bool> ColorDefault{true};
// Layouts spell out a reference time: 2006-01-02 15:04:05 marks the places of year to second, and
// .000 asks for three digits of fraction.
std::string LineTimeStampFormat = "2006-01-02 15:04:05.000";
std::string TermTimeStampFormat = "2006-01-02 15:04:05.000";

namespace {

// The environment's colour settings, read once before any formatter is made.
void StartColors() {
  // Each table builder calls this too, because another file's static initializer may ask for a
  // table before kStarted is set; the flag keeps the reading to one time.
  static std::once_flag once;
  std::call_once(once, [] {
    const char* v = std::getenv("KIV_COLOR_ENABLE");
    // Only the word false, in any letter case, turns colour off; "no" or an unset variable leaves
    // it on.
    if (v != nullptr && core::ToLower(v) == "false") ColorDefault.store(false);
    (void)ColorSuppressed();
  });
}

// Made at program start, so that the environment and the terminal are
// looked at before the program's own code can change them.
const bool kStarted = [] {
  StartColors();
  (void)EventFormatters();
  (void)RawFormatters();
  (void)LedgerFormatters();
  (void)LogFormatters();
  (void)MetricFormatters();
  (void)NotificationFormatters();
  return true;
}();

}  // namespace

// The answer is worked out on the first call and kept, so a later change of TERM or of where
// standard output goes has no effect.
bool ColorSuppressed() {
  static const bool suppressed = [] {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return true;
    return isatty(STDOUT_FILENO) == 0;
  }();
  return suppressed;
}

// Suppression is checked here, so it wins over a formatter whose own colour flag is on. The
// closing reset keeps the colour from running into the text that follows.
std::string Colorize(int code, std::string_view text) {
  if (ColorSuppressed()) return std::string(text);
  std::string out = "\x1b[" + std::to_string(code) + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

const LogColors& LogDefaultColors() {
  static const LogColors colors = {
      {log::Level::trace, 97}, {log::Level::debug, 37}, {log::Level::info, 32}, {log::Level::warn, 93},
      {log::Level::error, 31}, {log::Level::fatal, 91}, {log::Level::none, 37},
  };
  return colors;
}

const NotificationColors& NotificationDefaultColors() {
  static const NotificationColors colors = {
      {notification::Level::info, 32}, {notification::Level::warn, 93}, {notification::Level::alert, 31}};
  return colors;
}

// --- Shared helpers ---------------------------------------------------------

std::string JSONErrorForm(std::string_view text) {
  // Escaped: an error text may hold quotes or line ends and must not make
  // the JSON invalid.
  std::string out = "{ \"error\": ";
  core::AppendJsonString(out, text);
  out += " }";
  return out;
}

// Formatters have no way to return an error, so a failed marshalling, such as of a NaN metric
// value, becomes the JSON error form.
std::string PayloadJSON(const ZOLEventPayload& p, bool pretty) {
  auto text = p.MarshalJSON(pretty);
  if (!text) return JSONErrorForm(text.error().text());
  return *text;
}

// --- Event and raw formatters ----------------------------------------------

std::string RawFormat::Format(const ZOLEvent& e) const {
  // The layout is that of Go's %v for a pointer to a struct: values without names, parted by
  // blanks. Nothing is quoted, so it is for reading and not for parsing.
  std::string out = "&{" + std::to_string(e.Version) + " " + e.ID + " " + e.Type + " " + e.PayloadType + " " +
                    e.TimeStamp + " " + e.User + " map[";
  bool first = true;
  for (const auto& [k, v] : e.Headers) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  out += "] ";
  out += e.Payload ? e.Payload->String() : "<nil>";
  return out + "}";
}

core::Result<void> AppendCompactEnvelope(std::string& out, const ZOLEvent& e, core::JsonWriter& payload) {
  payload.Reset();
  if (e.Payload) {
    // The payload goes into its own writer first, so the error returns here come before anything
    // is added to `out`.
    if (auto r = e.Payload->WriteJSON(payload); !r) return r.error();
    if (core::Error err = payload.error()) return err;
    // A payload that wrote no value is left to the general writer, which
    // words that error.
    if (payload.text().empty()) {
      auto whole = e.MarshalJSON(false);
      if (!whole) return whole.error();
      out.append(*whole);
      return core::Ok();
    }
  }
  // Names and order have to stay those of MarshalJSON; a member added there must be added here as
  // well.
  out.append(R"({"version":)");
  // An integer of up to 64 bits takes at most 20 characters with its sign, so to_chars cannot run
  // out of room.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, e.Version).ptr);
  out.append(R"(,"id":)");
  core::AppendJsonString(out, e.ID);
  out.append(R"(,"type":)");
  core::AppendJsonString(out, e.Type);
  out.append(R"(,"payloadType":)");
  core::AppendJsonString(out, e.PayloadType);
  out.append(R"(,"timeStamp":)");
  core::AppendJsonString(out, e.TimeStamp);
  out.append(R"(,"user":)");
  core::AppendJsonString(out, e.User);
  out.append(R"(,"headers":{)");
  bool first = true;
  for (const auto& [k, v] : e.Headers) {
    if (!first) out += ',';
    first = false;
    core::AppendJsonString(out, k);
    out += ':';
    core::AppendJsonString(out, v);
  }
  out.append(R"(},"payload":)");
  out.append(e.Payload ? std::string_view(payload.text()) : std::string_view("null"));
  out += '}';
  return core::Ok();
}

std::string JSONFormat::Format(const ZOLEvent& e) const {
  if (!Pretty) {
    std::string text;
    core::JsonWriter payload;
    if (auto r = AppendCompactEnvelope(text, e, payload); !r) return JSONErrorForm(r.error().text());
    return text;
  }
  auto text = e.MarshalJSON(Pretty);
  if (!text) return JSONErrorForm(text.error().text());
  return *text;
}

std::string JSONFormat::FormatRaw(std::string_view bytes) const {
  // Compact mode does not read the bytes at all: {"b": 1} keeps its blank.
  if (!Pretty) return std::string(bytes);
  auto text = core::ReformatJson(bytes, true);
  if (!text) return std::string(bytes);
  return *text;
}

std::string FlatJSONFormat::Format(const ZOLEvent& e) const {
  nlohmann::json flat = nlohmann::json::object();
  // The event prefix keeps these apart from the payload's own version and timeStamp, which join
  // the same object below.
  flat["eventVersion"] = e.Version;
  flat["eventType"] = e.Type;
  flat["eventId"] = e.ID;
  flat["eventTimeStamp"] = e.TimeStamp;
  flat["eventUser"] = e.User;
  for (const auto& [k, v] : e.Headers) flat["header_" + k] = v;

  std::string inner;
  // A missing payload makes the cast give null and so takes the error branch, as does a type name
  // that does not fit the class.
  const auto* lp = dynamic_cast<const log::Payload*>(e.Payload.get());
  if (e.Type == "log" && lp != nullptr) {
    if (const LogFormatter* f = Lookup(LogFormatters(), "flatjson")) inner = f->Format(*lp);
  } else {
    inner = nlohmann::json({{"error", e.Type + " does not support flat paylaod format"}}).dump();
  }
  // Payload members are merged last and replace an envelope member of the same name; text that is
  // not a JSON object adds nothing.
  if (auto members = core::ParseJson(inner); members && members->is_object()) {
    for (auto& [k, v] : members->items()) {
      if (v.is_number()) {
        flat[k] = v.get<double>();
      } else {
        flat[k] = v;
      }
    }
  }
  auto text = core::JsonText(flat, Pretty);
  if (!text) {
    auto err = core::JsonText(nlohmann::json({{"error", text.error().text()}}), false);
    return err ? *err : JSONErrorForm(text.error().text());
  }
  return *text;
}

std::string FlatJSONFormat::FormatRaw(std::string_view bytes) const {
  auto e = parse::Event(bytes);
  if (!e) return std::string(bytes);
  return Format(*e);
}

// --- Ledger and metric formatters ------------------------------------------

std::string LedgerJSON::Format(const ledger::Payload& p) const { return PayloadJSON(p, Pretty); }

std::string MetricJSON::Format(const metric::Payload& p) const { return PayloadJSON(p, Pretty); }

// A metric "user" of 5 for cpu on host1 gives cpu__host1__user=5. Both lists are optional and are
// tested before they are walked; with neither the text is empty.
std::string MetricProperty::Format(const metric::Payload& p) const {
  std::string out;
  if (!p.Measurements) return out;
  for (const auto& m : *p.Measurements) {
    if (!m.Metrics) continue;
    for (const auto& x : *m.Metrics) {
      if (!out.empty()) out += '\n';
      out += m.ResourceType + "__" + m.ResourceID + "__" + x.Name + "=" + ValueText(x.Value);
    }
  }
  return out;
}

std::string MetricLine::Format(const metric::Payload& p) const {
  std::string when = Time(p.TimeStamp).first.Format(kMillisLayout);
  std::string out;
  if (p.Measurements) {
    for (const auto& m : *p.Measurements) {
      if (!m.Metrics) continue;
      for (const auto& x : *m.Metrics) {
        std::string unit = x.Unit == "none" ? "" : x.Unit == "percent" ? "%" : x.Unit;
        // The blank before the unit is written even when the unit is empty.
        out += when + " [" + m.ResourceType + ":" + m.ResourceID + "] " + x.Name + "=" + ValueText(x.Value) + " " +
               unit + "\n";
      }
    }
  }
  // Takes off the last line end and, with it, the blank an empty unit left on the last line;
  // earlier lines keep theirs.
  return core::TrimSpace(out);
}

// --- Registries -------------------------------------------------------------

const Registry<EventFormatter>& EventFormatters() {
  static const Registry<EventFormatter> r = [] {
    StartColors();
    return Registry<EventFormatter>{
        {"raw", std::make_shared<RawFormat>()},
        {"json", std::make_shared<JSONFormat>(false)},
        {"pretty", std::make_shared<JSONFormat>(true)},
        {"flatjson", std::make_shared<FlatJSONFormat>(true)},
    };
  }();
  return r;
}

const Registry<RawFormatter>& RawFormatters() {
  static const Registry<RawFormatter> r = [] {
    StartColors();
    return Registry<RawFormatter>{
        {"raw", std::make_shared<RawFormat>()},
        {"json", std::make_shared<JSONFormat>(false)},
        {"pretty", std::make_shared<JSONFormat>(true)},
        {"flatjson", std::make_shared<FlatJSONFormat>(true)},
    };
  }();
  return r;
}

const Registry<LedgerFormatter>& LedgerFormatters() {
  static const Registry<LedgerFormatter> r = [] {
    StartColors();
    return Registry<LedgerFormatter>{
        {"json", std::make_shared<LedgerJSON>(false)},
        {"pretty", std::make_shared<LedgerJSON>(true)},
    };
  }();
  return r;
}

const Registry<MetricFormatter>& MetricFormatters() {
  static const Registry<MetricFormatter> r = [] {
    StartColors();
    return Registry<MetricFormatter>{
        {"json", std::make_shared<MetricJSON>(false)},
        {"pretty", std::make_shared<MetricJSON>(true)},
        {"property", std::make_shared<MetricProperty>()},
        {"line", std::make_shared<MetricLine>()},
    };
  }();
  return r;
}

const Registry<LogFormatter>& LogFormatters() {
  // The entries are shared objects: SetColor on one changes the output for every later user of the
  // table.
  static const Registry<LogFormatter> r = [] {
    StartColors();
    bool color = ColorDefault.load();
    const char* tmpl = std::getenv("KIV_LOG_TEMPLATE_FORMAT");
    // A variable that is set but empty counts as unset. The error NewLogTemplate returns is not
    // kept, since a bad template still gives a formatter, whose output reports it.
    std::string_view text = tmpl != nullptr && *tmpl != '\0' ? std::string_view(tmpl) : kDefaultLogTemplate;
    return Registry<LogFormatter>{
        {"json", std::make_shared<LogJSON>(false)},
        {"pretty", std::make_shared<LogJSON>(true)},
        {"flatjson", std::make_shared<LogFlatJSON>(true)},
        {"line", std::make_shared<LogLine>(false)},
        {"file", std::make_shared<LogFile>(false)},
        {"term", std::make_shared<LogTerm>(color)},
        {"logfmt", std::make_shared<Logfmt>(color)},
        {"plain", std::make_shared<LogPlain>(color)},
        {"message", std::make_shared<LogMessage>(color)},
        {"template", NewLogTemplate(text).first},
    };
  }();
  return r;
}

const Registry<NotificationFormatter>& NotificationFormatters() {
  static const Registry<NotificationFormatter> r = [] {
    StartColors();
    // Read after StartColors, which may have turned the default off.
    bool color = ColorDefault.load();
    return Registry<NotificationFormatter>{
        {"json", std::make_shared<NotificationJSON>(false)},
        {"pretty", std::make_shared<NotificationJSON>(true)},
        {"block", std::make_shared<NotificationBlock>(color)},
        {"line", std::make_shared<NotificationLine>(color)},
        {"message", std::make_shared<NotificationMessage>(false)},
    };
  }();
  return r;
}

}  // namespace event::format
